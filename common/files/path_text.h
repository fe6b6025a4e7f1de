// How a path is shown inside an error text or a log line. Linux paths are byte strings; the
// system's texts are UTF-8, so bytes that are not valid UTF-8 are shown in the lossy form of
// common/text/utf8.h (U+FFFD for each maximal ill-formed sequence) and never copied into a
// message as they are.
//
// Pure function; safe from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace zarn::common::files {

std::string path_text(std::filesystem::path const& path);

}
