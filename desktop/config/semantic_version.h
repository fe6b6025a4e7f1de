// A semantic version (major.minor.patch, an optional pre-release part after "-" and optional build
// metadata after "+") as the application reports itself. Plain value; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zarn::desktop::config {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Without the "-" and "+" that introduce them; empty when absent.
    std::string pre_release;
    std::string build_metadata;

    std::string to_string() const;
    bool operator==(SemanticVersion const&) const = default;
};

// Parses "1.2.3", "1.2.3-rc.1", "1.2.3+build.5". Numbers have no leading zeros; pre-release and
// build identifiers are non-empty runs of [0-9A-Za-z-] separated by dots, and a numeric
// pre-release identifier has no leading zero. Error: "invalid semantic version: {text}".
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// Precedence of two versions: numbers first; a version with a pre-release part comes before the
// same version without one; pre-release identifiers compare left to right (numeric ones as numbers
// and before alphanumeric ones, the rest by ASCII), a shorter list first when all its identifiers
// are equal. Build metadata plays no part, so "1.0.0+a" and "1.0.0+b" are equivalent.
std::strong_ordering compare_precedence(SemanticVersion const& left, SemanticVersion const& right);

}
