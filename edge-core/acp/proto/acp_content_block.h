// Content blocks: the pieces of a prompt for an ACP agent (text, image, audio, resource link,
// embedded resource), read from JSON and written back byte for byte.
//
// Two writers give the same bytes: acp_content_block_write appends compact text directly (used
// for measuring and digests), acp_content_block_to_json builds a JSON value (the "prompt" array of
// "session/prompt") that the compact writer turns into exactly those bytes. Digests stored in the
// turn journal depend on these bytes: members in table order, "type" first, absent optional
// members left out, "priority" in the float form (1 → 1.0), "_meta" as it was read.
//
// Reading: required members are strict (texts of json_messages.h: "missing field `text`",
// "invalid type: integer `5`, expected a string", "unknown variant `x`, expected one of …",
// "data did not match any variant of untagged enum EmbeddedResourceResource"); optional members
// are forgiving (null or anything wrong reads as absent). Arrays are read by position as well.
//
// Pure functions and plain values; safe from any thread.
#pragma once

#include "common/json/json_value.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zarn::edge::acp {

enum class Role {
    Assistant,
    User,
};

struct Annotations {
    std::optional<std::vector<Role>> audience {};
    std::optional<std::string> last_modified {};
    std::optional<double> priority {};
    std::optional<common::json::Value> meta {};

    bool operator==(Annotations const&) const = default;
};

struct TextContent {
    std::optional<Annotations> annotations {};
    std::string text {};
    std::optional<common::json::Value> meta {};

    bool operator==(TextContent const&) const = default;
};

struct ImageContent {
    std::optional<Annotations> annotations {};
    std::string data {};
    std::string mime_type {};
    std::optional<std::string> uri {};
    std::optional<common::json::Value> meta {};

    bool operator==(ImageContent const&) const = default;
};

struct AudioContent {
    std::optional<Annotations> annotations {};
    std::string data {};
    std::string mime_type {};
    std::optional<common::json::Value> meta {};

    bool operator==(AudioContent const&) const = default;
};

struct ResourceLink {
    std::optional<Annotations> annotations {};
    std::optional<std::string> description {};
    std::optional<std::string> mime_type {};
    std::string name {};
    std::optional<std::int64_t> size {};
    std::optional<std::string> title {};
    std::string uri {};
    std::optional<common::json::Value> meta {};

    bool operator==(ResourceLink const&) const = default;
};

struct TextResourceContents {
    std::optional<std::string> mime_type {};
    std::string text {};
    std::string uri {};
    std::optional<common::json::Value> meta {};

    bool operator==(TextResourceContents const&) const = default;
};

struct BlobResourceContents {
    std::string blob {};
    std::optional<std::string> mime_type {};
    std::string uri {};
    std::optional<common::json::Value> meta {};

    bool operator==(BlobResourceContents const&) const = default;
};

using EmbeddedResourceResource = std::variant<TextResourceContents, BlobResourceContents>;

struct EmbeddedResource {
    std::optional<Annotations> annotations {};
    EmbeddedResourceResource resource {};
    std::optional<common::json::Value> meta {};

    bool operator==(EmbeddedResource const&) const = default;
};

// The variants in declaration order: text, image, audio, resource_link, resource.
using ContentBlock = std::variant<TextContent, ImageContent, AudioContent, ResourceLink, EmbeddedResource>;

std::expected<ContentBlock, std::string> acp_content_block_from_json(common::json::Value const& value);

void acp_content_block_write(ContentBlock const& block, std::string& out);
// "[" blocks joined by "," "]".
void acp_content_blocks_write(std::vector<ContentBlock> const& blocks, std::string& out);
common::json::Value acp_content_block_to_json(ContentBlock const& block);

}
