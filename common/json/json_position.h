// Where things are in a JSON text, for error texts that name a line and column.
//
// error_at gives the reader's own convention (json_reader.h): the line and 1-based column of the
// byte just before `offset`, column 0 when `offset` starts a line; columns count bytes. So the
// offset just past a value's last byte names that byte, as the reader names the byte it stopped at.
//
// value_end finds a value by its path (member names and array indices from the top) in a text
// that the reader has accepted, and gives the offset just past its last byte. A typed reading of
// an already parsed value uses it to place its error where the faulty value is written.
//
// Pure functions; any thread.
#pragma once

#include "common/json/json_reader.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::common::json {

ParseError error_at(std::string_view text, std::size_t offset, std::string message);

// `text` must be valid JSON; nullopt when the path leads nowhere (a missing member, an index
// past the end, a step into a value of the other kind). With duplicate members the last counts,
// as the reader keeps it.
std::optional<std::size_t> value_end(std::string_view text, std::vector<PathStep> const& path);

}
