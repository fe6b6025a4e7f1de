// How a path is shown inside an error text or a log line. Linux paths are byte strings; the
// system's texts are UTF-8, so bytes that are not valid UTF-8 are shown as U+FFFD replacement
// characters (one per maximal ill-formed sequence, the substitution Unicode recommends) and
// never copied into a message as they are.
//
// Pure function; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zarn::common::files {

std::string path_text(const std::filesystem::path& path);

// The same replacement for any byte string.
std::string utf8_lossy(std::string_view bytes);

}
