/*
 * Checks text or JSON values and hands back either the accepted value or an error text.
 * valid_profile_id returns the error text alone, so an empty optional there means success. The
 * functions share no state, and permission_policy_text leads back from a parsed policy to its
 * word.
 */
#include "edge-core/ws/acp/agent_fields.h"

#include "common/text/utf8.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

namespace zarn::edge::acp {

std::optional<std::string> valid_profile_id(std::string_view id)
{
    auto const is_alnum
        = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    // The empty test comes first because front() on an empty view is undefined. "-a" fails on its
    // first character, "a-" passes.
    bool const is_valid = !id.empty() && id.size() <= 64 && is_alnum(id.front())
        && std::all_of(id.begin(), id.end(), [&](char c) { return is_alnum(c) || c == '-' || c == '_'; });
    if (is_valid)
        return std::nullopt;
    return std::string("profile id must be 1-64 letters, digits, '-' or '_', starting with a letter or digit");
}

std::expected<std::string, std::string> check_agent_cwd(std::string_view text)
{
    if (!text.starts_with('/'))
        return std::unexpected(fmt::format("cwd must be an absolute path, got '{}'", text));
    std::string const path(text);
    struct stat info { };
    // stat stops at the first NUL, so "/tmp" followed by a NUL and more text would be checked as
    // "/tmp" alone; the search refuses it first.
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::unexpected(fmt::format("cwd '{}' is not a directory on this machine", text));
    return path;
}

std::expected<std::uint32_t, std::string> parse_parallelism(common::json::Value const& value)
{
    // A value above 32 bits also ends here: 5000000000 gets this text, while 33 gets the range
    // text below.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0xFFFF'FFFFull)
        return std::unexpected(std::string("parallelism must be a whole number"));
    auto const count = value.get<std::uint64_t>();
    if (count < 1 || count > 32)
        return std::unexpected(fmt::format("parallelism must be between {} and {}, got {}", 1, 32, count));
    return static_cast<std::uint32_t>(count);
}

std::expected<AgentPermissionPolicy, std::string> parse_permission_policy(std::string_view text)
{
    std::string word(common::text::trim_unicode_white_space(text));
    // " Reject " becomes "reject" and gives Deny; the error text below shows this trimmed, lowered
    // word, not the input.
    for (auto& c : word) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (word == "deny" || word == "reject")
        return AgentPermissionPolicy::Deny;
    if (word == "allow")
        return AgentPermissionPolicy::Allow;
    if (word == "ask")
        return AgentPermissionPolicy::Ask;
    return std::unexpected(fmt::format("unknown permission policy '{}' (expected deny | allow | ask)", word));
}

std::string_view permission_policy_text(AgentPermissionPolicy policy)
{
    switch (policy) {
    case AgentPermissionPolicy::Deny:
        return "deny";
    case AgentPermissionPolicy::Allow:
        return "allow";
    case AgentPermissionPolicy::Ask:
        return "ask";
    }
    // Reached only by a value outside the three enumerators, which then reads as a refusal.
    return "deny";
}

}
