/*
 * Parses a policy into an ordered list of directives, lets callers extend them, and writes the
 * list back as text. Names and sources are kept as plain words and are not checked, so unknown
 * directives survive the round trip; only blanks and empty directives are normalised.
 */
#include "desktop/assets/content_security_policy.h"

#include <algorithm>

namespace zarn::desktop::config {

namespace {

std::string_view name_of(std::pair<std::string, std::vector<std::string>> const& directive)
{
    return directive.first;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::vector<std::string> split_blanks(std::string_view text)
{
    std::vector<std::string> words;
    std::size_t position = 0;
    while (position < text.size()) {
        while (position < text.size() && is_blank(text[position]))
            ++position;
        auto start = position;
        while (position < text.size() && !is_blank(text[position]))
            ++position;
        if (position > start)
            words.emplace_back(text.substr(start, position - start));
    }
    return words;
}

}

ContentSecurityPolicy ContentSecurityPolicy::parse(std::string_view policy)
{
    ContentSecurityPolicy result;
    std::size_t start = 0;
    // The "<=" admits one last pass with an empty piece after a trailing ";", which yields no
    // words and is dropped. The search then ends because start becomes size + 1. An empty policy
    // gives no directives.
    while (start <= policy.size()) {
        auto end = policy.find(';', start);
        if (end == std::string_view::npos)
            end = policy.size();
        auto words = split_blanks(policy.substr(start, end - start));
        if (!words.empty()) {
            auto name = std::move(words.front());
            words.erase(words.begin());
            result.directives_.emplace_back(std::move(name), std::move(words));
        }
        start = end + 1;
    }
    return result;
}

void ContentSecurityPolicy::add_sources(std::string_view directive, std::span<const std::string> sources)
{
    // Finds the first directive of that name, which is also the one browsers apply when a name is
    // repeated.
    auto found = std::ranges::find(directives_, directive, name_of);
    if (found == directives_.end()) {
        directives_.emplace_back(std::string(directive), std::vector<std::string>());
        // Looked up again because emplace_back may have moved the elements and invalidated the old
        // iterator.
        found = std::prev(directives_.end());
    }
    auto& list = found->second;
    // A directive created here overrides default-src, so without "'self'" the page's own files
    // could be blocked. The quotes are part of the source.
    if (std::ranges::find(list, "'self'") == list.end())
        list.emplace_back("'self'");
    list.insert(list.end(), sources.begin(), sources.end());
}

std::string ContentSecurityPolicy::to_string() const
{
    std::string text;
    for (auto const& [name, sources] : directives_) {
        if (!text.empty())
            text += "; ";
        text += name;
        for (auto const& source : sources) {
            text += ' ';
            text += source;
        }
    }
    return text;
}

std::span<const std::string> ContentSecurityPolicy::sources(std::string_view directive) const
{
    auto found = std::ranges::find(directives_, directive, name_of);
    if (found == directives_.end())
        return {};
    // The span points into the directive's own list, so a later add_sources may invalidate it.
    return found->second;
}

}
