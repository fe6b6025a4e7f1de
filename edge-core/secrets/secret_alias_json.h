// The JSON form of the secret catalog's records: the strict reader of the catalog file (and of
// alias lists that the web interface sends in the same form) and the one writer both use.
//
// Reading, every record:
//   - is a JSON object, or a JSON array holding its members in declaration order (a tagged record
//     puts its tag value first); trailing members that have a default may be left out of an array;
//   - refuses a known member given twice ("duplicate field `{name}`"), a missing required member
//     ("missing field `{name}`"), a value of another kind, and null where no default allows it;
//   - skips unknown members in `Document` and `SecretAlias` (they vanish at the next write) and
//     refuses them ("unknown field `{name}`") in usages, authentications, bindings and actions;
//   - accepts only the exact tag and provider words ("unknown variant `{word}`" otherwise).
// The errors are the pull reader's ParseError values, with the place where reading stopped; the
// catalog file turns every one of them into its single "invalid" text.
//
// Writing is compact and byte-exact: every member of every record in declaration order, the
// optional texts of an alias as null when absent, "ca_pem" left out when absent.
//
// Pure functions; any thread.
#pragma once

#include "common/json/json_reader.h"
#include "edge-core/secrets/secret_alias.h"

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::edge::secrets {

// One whole JSON text holding a `Document`; nothing but white space may follow it.
std::expected<Document, common::json::ParseError> parse_secret_catalog_document(std::string_view text);

// One whole JSON text holding an array of `SecretAlias` records.
std::expected<std::vector<SecretAlias>, common::json::ParseError> parse_secret_alias_list(std::string_view text);

// Appends the member "aliases" and its array to the open JSON object `object_text` (a "," first
// unless the object is still empty, its text ending in "{"). Returns false when a text of the
// records was not well-formed UTF-8 and was therefore written in the lossy form, which would not
// read back as the same record; callers that store the result must refuse it then.
[[nodiscard]] bool serialize_secret_aliases(std::string& object_text, std::span<SecretAlias const> aliases);

// Appends the usage grants as a JSON array, in the form of the catalog file. Returns false when a
// text was not well-formed UTF-8 and was written in the lossy form.
[[nodiscard]] bool serialize_secret_usages(std::string& text, std::span<SecretUsage const> usages);

// The provider's word in the file ("one_password", "native").
std::string_view secret_provider_name(SecretProvider provider);

}
