// A content security policy taken apart into its directives, so that the page server can add the
// sources one page needs (script hashes, nonces) and put it back together. Plain value; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::desktop::config {

class ContentSecurityPolicy {
public:
    // Splits at ";", trims each directive and splits it at blanks into a name and its sources.
    // Empty directives are dropped; order is kept.
    static ContentSecurityPolicy parse(std::string_view policy);

    // Adds "'self'" to `directive` unless it is there, then `sources` in order. A directive that the
    // policy lacks is added at the end.
    void add_sources(std::string_view directive, std::span<const std::string> sources);

    // The directives joined with "; ", each as its name and sources separated by one blank.
    std::string to_string() const;

    // The sources of `directive`; empty when the policy lacks it.
    std::span<const std::string> sources(std::string_view directive) const;

private:
    std::vector<std::pair<std::string, std::vector<std::string>>> directives_;
};

}
