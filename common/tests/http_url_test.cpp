/*
 * Checks that an address whose host holds a control character is refused, both when parsed
 * directly and when reached through a redirect target. Raw and percent-encoded forms are covered,
 * so the check has to apply to the decoded host.
 */
#include "common/http/http_url.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn::common::http {
namespace {

TEST(HttpUrlParse, ControlCharactersInTheHostAreRefused)
{
    struct Case {
        std::string text;
        bool is_accepted;
    };
    Case const cases[] = {
        // Plain hosts, and escapes that decode to ordinary characters.
        { "https://api.example/a", true },
        { "http://127.0.0.1:8080/a", true },
        { "http://[::1]:8080/a", true },
        { "https://%61pi.example/a", true },
        // Every control character, written raw or percent-encoded, and DEL.
        { "https://api.example%7f/a", false },
        { "https://api%7F.example/a", false },
        { std::string("https://api\x7f.example/a"), false },
        { "https://api%0d.example/a", false },
        { "https://api%0a.example/a", false },
        { "https://api%00.example/a", false },
        { "https://api%09.example/a", false },
        { "https://api%01.example/a", false },
        { "https://api%1f.example/a", false },
        { "https://api%1F.example/a", false },
        { std::string("https://api\x01.example/a"), false },
        { std::string("https://api\x1f.example/a"), false },
        { std::string("https://api\0.example/a", 22), false },
    };
    for (auto const& c : cases) {
        // PrintToString escapes the control characters, which would otherwise go raw into the test
        // output.
        SCOPED_TRACE(testing::PrintToString(c.text));
        auto const parsed = parse_http_url(c.text);
        EXPECT_EQ(parsed.has_value(), c.is_accepted) << (parsed ? parsed->host : parsed.error());
        if (!parsed) {
            // Every refused row contains "example", so finding that word in the error means that
            // the address was copied into it.
            EXPECT_EQ(parsed.error().find("example"), std::string::npos) << "the error repeats the address";
        }
    }
}

TEST(HttpUrlParse, ARedirectToAHostWithAControlCharacterIsRefused)
{
    auto const base = parse_http_url("https://api.example/a");
    ASSERT_TRUE(base) << base.error();
    // The accepted neighbour differs only by the missing %7f, so the refusal below is due to that
    // character and not to the change of host.
    EXPECT_TRUE(resolve_http_url(*base, "https://blob.example/b"));
    EXPECT_FALSE(resolve_http_url(*base, "https://blob%7f.example/b"));
}

}
}
