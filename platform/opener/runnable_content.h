// Whether a file's content would start a program when handed to the desktop's handlers.
//
// Judged by what the file is, never by its mode bits: on vfat, NTFS, exFAT and SMB mounts every
// file carries an execute bit, and a document there is still a document. What counts as a program:
//   - ELF content ("\x7f" "ELF") and "#!" scripts, whatever their name;
//   - a content type that GIO guesses from the name and the first bytes and that is a kind of
//     "application/x-executable" (shell, Python and Perl scripts, AppImages, …);
//   - desktop launchers: a name ending in ".desktop", a "[Desktop Entry]" header in the first bytes
//     (the shared MIME database's rule) or a guessed type of "application/x-desktop".
// GIO's g_content_type_can_be_executable() also says yes for every kind of "text/plain" (any text
// could be a script); that would refuse every text document, Markdown and source file, so text is
// judged by its "#!" line and its type instead.
//
// Pure function of its arguments (GIO's shared MIME database is read-only); safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace zarn::platform::opener {

enum class RunnableContent {
    None,
    Program,
    DesktopLauncher,
};

// How many bytes of a file's start the judgement needs at most.
inline constexpr std::size_t runnable_content_sniff_bytes = 4096;

// A name that the desktop treats as a launcher: it ends in ".desktop", in any letter case.
bool is_desktop_launcher_name(std::string_view name);

// `name`: the file's name or path (used for the name part of the guess); `head`: the file's first
// bytes, up to runnable_content_sniff_bytes (fewer for a short or unreadable file).
RunnableContent runnable_content(std::string_view name, std::string_view head);

}
