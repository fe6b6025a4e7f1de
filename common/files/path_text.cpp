/*
 * Turns a path's native bytes into valid UTF-8 for messages.
 */
#include "common/files/path_text.h"

#include "common/text/utf8.h"

namespace zarn::common::files {

std::string path_text(std::filesystem::path const& path)
{
    return text::utf8_lossy(path.native());
}

}
