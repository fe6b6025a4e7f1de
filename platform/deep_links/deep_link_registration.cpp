/*
 * Makes the program the user's handler for its URL schemes. register_deep_link_schemes() checks
 * the input, finds the applications folder, writes the desktop entry built by
 * deep_link_desktop_entry() and then runs xdg-mime once per scheme. The entry has to exist before
 * xdg-mime is told its name. The first failure ends the run and nothing is rolled back, so an
 * error from xdg-mime leaves the entry and the schemes already set in place.
 */
#include "platform/deep_links/deep_link_registration.h"

#include <system_error>

#include "common/files/atomic_write.h"
#include "common/process/run_to_completion.h"

namespace zarn::platform::shell {

namespace {

bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A value of the desktop entry format's "string" type: backslash, line breaks and tabs escaped.
std::string escape_value(std::string_view text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
        }
    }
    // A plain space at the start would be lost when the entry is read, because blanks after '='
    // are ignored. Spaces further on stay as they are.
    if (!out.empty() && out.front() == ' ')
        out.replace(0, 1, "\\s");
    return out;
}

std::optional<std::filesystem::path> applications_folder(common::files::EnvironmentLookup const& environment)
{
    // A variable that is unset, empty or relative counts as absent, so a relative XDG_DATA_HOME
    // falls through to HOME. An empty lookup function gives no folder at all.
    auto const absolute = [&](std::string_view name) -> std::optional<std::string> {
        auto value = environment ? environment(name) : std::nullopt;
        if (!value || value->empty() || !value->starts_with('/'))
            return std::nullopt;
        return value;
    };
    if (auto data = absolute("XDG_DATA_HOME"))
        return std::filesystem::path(*data) / "applications";
    if (auto home = absolute("HOME"))
        return std::filesystem::path(*home) / ".local" / "share" / "applications";
    return std::nullopt;
}

}

bool is_valid_url_scheme(std::string_view scheme)
{
    if (scheme.empty() || !is_ascii_letter(scheme.front()))
        return false;
    for (char c : scheme)
        if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}

std::string desktop_exec_argument(std::string_view argument)
{
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument needs quotes as well, or it would vanish from the command line.
    bool const needs_quotes = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
    std::string out;
    if (needs_quotes)
        out += '"';
    for (char c : argument) {
        // A single '%' starts a field code such as %u. It does not call for quotes by itself:
        // "50%" becomes 50%% without them.
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\'))
            out += '\\';
        out += c;
    }
    if (needs_quotes)
        out += '"';
    return out;
}

std::string deep_link_desktop_entry(DeepLinkRegistration const& registration)
{
    std::string mime_types;
    // Each scheme ends with its own semicolon: "a" and "b" give
    // "x-scheme-handler/a;x-scheme-handler/b;". The schemes go in unescaped, so the caller must
    // have checked them with is_valid_url_scheme().
    for (auto const& scheme : registration.schemes)
        mime_types += "x-scheme-handler/" + scheme + ";";
    // Exec is escaped twice, first as an argument and then as a string value: /opt/a$b becomes
    // "/opt/a\$b" and is written as "/opt/a\\$b". The %u is added after the argument step, which
    // would otherwise double its '%'.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name="
        + escape_value(registration.application_name) + "\n"
        + "Exec=" + escape_value(desktop_exec_argument(registration.executable.string()) + " %u") + "\n"
        + "Terminal=false\n"
          "NoDisplay=true\n"
          "MimeType="
        + mime_types + "\n"
        + (registration.window_class.empty() ? "" : "StartupWMClass=" + escape_value(registration.window_class) + "\n");
}

std::expected<std::filesystem::path, std::string> register_deep_link_schemes(
    DeepLinkRegistration const& registration, DeepLinkOptions const& options)
{
    // All schemes are checked before anything is written, so a bad one leaves the disk and the
    // user's defaults unchanged.
    for (auto const& scheme : registration.schemes)
        if (!is_valid_url_scheme(scheme))
            return std::unexpected("deep links: scheme '" + scheme + "' is not a URL scheme");
    // The identifier becomes part of a file name, and a '/' in it would lead to another folder.
    if (registration.identifier.empty() || registration.identifier.find('/') != std::string::npos)
        return std::unexpected("deep links: identifier '" + registration.identifier + "' cannot name a desktop entry");
    auto folder = applications_folder(options.environment);
    if (!folder)
        return std::unexpected(std::string("deep links: no home folder is known"));

    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error)
        return std::unexpected("deep links: create folder " + folder->string() + ": " + error.message());
    // Kept apart from the full path because xdg-mime is given the entry's bare file name.
    std::string const file_name = registration.identifier + "-handler.desktop";
    std::filesystem::path const entry = *folder / file_name;
    auto written = common::files::write_file_atomically(entry, deep_link_desktop_entry(registration));
    if (!written)
        return std::unexpected("deep links: write " + entry.string() + ": " + written.error());

    for (auto const& scheme : registration.schemes) {
        std::string const mime_type = "x-scheme-handler/" + scheme;
        auto run = common::process::run_to_completion(
            common::process::SpawnOptions {
                .program = options.xdg_mime_program,
                .arguments = { "default", file_name, mime_type },
                .stdin_mode = common::process::Stdio::Null,
            },
            common::process::RunLimits { .time_limit = options.xdg_mime_time_limit });
        if (!run) {
            // A program that cannot be started is recognised by the system's message text within
            // the error, so this depends on that wording.
            if (run.error().find("No such file or directory") != std::string::npos)
                return std::unexpected("deep links: xdg-mime is not available: " + run.error());
            return std::unexpected("deep links: xdg-mime default " + mime_type + " failed: " + run.error());
        }
        if (run->status != common::process::ExitStatus::exited(0)) {
            // The tool's own message becomes the reason, without its trailing line breaks so that
            // it fits at the end of one error line.
            std::string detail = run->stderr_bytes;
            while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
                detail.pop_back();
            return std::unexpected("deep links: xdg-mime default " + mime_type
                + " failed: " + (detail.empty() ? "it exited with an error" : detail));
        }
    }
    return entry;
}

}
