/*
 * Checks which cookbook requests are accepted, which error code a refused one gets, and the exact
 * JSON text of replies and of the kit request. Most tests start from start_message(), a request
 * that passes with the shared connection URL. run_cases() copies that message for each row, lets
 * the row change it, and compares the outcome of check_cookbook_request() with the expected code.
 * The message and the URL must agree: device id, host, port and path in one are matched against
 * the other, so a change to either constant affects many rows. The reply tests compare whole
 * strings, so member order counts there too.
 */
#include "edge-core/ws/cookbook/cookbook_request.h"

#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace zarn::edge::cookbook::test {
namespace {

using common::json::Value;

// 256 * 1024 is 262144 bytes; the size test builds a message of exactly this length and then one
// of 262145.
constexpr std::size_t max_bytes = 256 * 1024;
constexpr std::string_view connection = "wss://cloud.test:8443/edge/ws?device_id=dev-1&acp_manageable=true";
// Sixty-four lowercase hex characters, a form that passes for an install. It is built during
// static initialization, which is early enough because start_message() is called only from inside
// test bodies.
std::string const digest(64, 'c');

// There is no error path here, so the text handed in has to be valid JSON. Tests of bad input use
// well-formed JSON with the wrong content.
Value json(std::string_view text)
{
    return common::json::parse(text).value();
}

// Gives a fresh message that passes as "start" by default. With another operation name the "start"
// member is left out, which is the form "status" needs in order to pass.
Value start_message(std::string_view operation = "start")
{
    Value message = json(R"({
        "type": "cookbook_request", "request_id": "req-1", "protocol": 1, "operation": "start",
        "execution_id": "exec-1",
        "expected": {"api_url": "https://cloud.test:8443/edge/api", "user_id": "u-1", "tenant_id": "t_1",
                     "device_id": "dev-1"},
        "start": {"name": "demo", "version": "1.0.0", "archive_sha256": "", "action": "install",
                  "answers": {"port": 8080, "nested": {"free": ["form", {"any": true}]}}, "digest": ""}})");
    // Overwrites the placeholder in the literal; the value is not checked, so a caller may pass a
    // name that the checks refuse.
    message["operation"] = std::string(operation);
    // The literal holds empty strings for the two hashes, and the message passes only once both
    // are filled with 64 characters. A 63-character archive hash is refused in a later test.
    message["start"]["archive_sha256"] = std::string(64, 'a');
    message["start"]["digest"] = digest;
    // A non-null "start" beside another operation is refused as invalid_request, so the member is
    // removed altogether.
    if (operation != "start")
        message.erase("start");
    return message;
}

// Rows are filled in by position. To reach the expected code, a row must also spell out the
// connection URL, even when it is the default one.
struct Case {
    std::string label;
    std::function<void(Value&)> change;
    // Owns its text, so a row may be built from a temporary string and still be valid when the
    // loop reads it.
    std::string connection_url = std::string(connection);
    std::string expected; // the code, or "" for a request that passes
};

void run_cases(Value const& base, std::vector<Case> const& cases)
{
    // A failed row is reported and the loop goes on, since only EXPECT macros are used; the trace
    // label tells which row it was.
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.label);
        // A copy for each row, so that one row's change cannot leak into the next.
        Value message = base;
        // A nullptr in the row becomes an empty std::function, and calling that would throw. Such
        // rows test the base message as it is, often with another URL.
        if (test_case.change)
            test_case.change(message);
        // The change has already been applied, so the check sees the altered message together with
        // the row's own URL.
        auto checked = check_cookbook_request(message, test_case.connection_url, max_bytes);
        if (test_case.expected.empty())
            EXPECT_TRUE(checked) << checked.error();
        else
            EXPECT_EQ(checked ? std::string("(passed)") : checked.error(), test_case.expected);
    }
}

TEST(CookbookRequestId, OnlyAUsableRequestIdIsAnswered)
{
    // The id is read without the full check: the messages below lack most members, and the id
    // alone decides the result.
    EXPECT_EQ(cookbook_request_id(start_message()), "req-1");
    // In turn: not an object, no id, an empty id, a dot in the id, a number instead of text, and
    // 129 characters, one above the longest accepted id.
    std::vector<Value> const unanswered {
        json("[]"),
        json(R"({"type":"cookbook_request"})"),
        json(R"({"request_id":""})"),
        json(R"({"request_id":"a.b"})"),
        json(R"({"request_id":7})"),
        Value { { "request_id", std::string(129, 'r') } },
    };
    for (auto const& message : unanswered)
        EXPECT_EQ(cookbook_request_id(message), std::nullopt) << common::json::write(message);
    // The upper bound itself is accepted, and the object needs no other member for its id to be
    // returned.
    EXPECT_EQ(cookbook_request_id(Value { { "request_id", std::string(128, 'r') } }), std::string(128, 'r'));
}

TEST(CookbookRequestChecks, RecordTypesProtocolAndTokens)
{
    // Each row breaks one thing in a valid message, so the code can be traced to that change. For
    // protocol, 0 and 2 fit the record and fail on value, giving unsupported_protocol, while 256,
    // -1, 1.5 and even 1.0 fail the record rule with invalid_request. Free content is tolerated
    // only inside "answers". Ids of 128 characters pass and 129 fail.
    run_cases(start_message(),
        {
            { "a valid start", nullptr, std::string(connection), "" },
            // the record and its types
            { "extra member at the top", [](Value& m) { m["extra"] = 1; }, std::string(connection), "invalid_request" },
            { "extra member in expected", [](Value& m) { m["expected"]["x"] = "y"; }, std::string(connection),
                "invalid_request" },
            { "extra member in start", [](Value& m) { m["start"]["x"] = "y"; }, std::string(connection),
                "invalid_request" },
            { "answers may hold anything", [](Value& m) { m["start"]["answers"]["unknown"] = json(R"({"deep":[1]})"); },
                std::string(connection), "" },
            { "missing expected", [](Value& m) { m.erase("expected"); }, std::string(connection), "invalid_request" },
            { "user_id a number", [](Value& m) { m["expected"]["user_id"] = 5; }, std::string(connection),
                "invalid_request" },
            { "digest a number", [](Value& m) { m["start"]["digest"] = 5; }, std::string(connection),
                "invalid_request" },
            // the protocol: a record rule first, then the value rule
            { "protocol 2", [](Value& m) { m["protocol"] = 2; }, std::string(connection), "unsupported_protocol" },
            { "protocol 0", [](Value& m) { m["protocol"] = 0; }, std::string(connection), "unsupported_protocol" },
            { "protocol 256", [](Value& m) { m["protocol"] = 256; }, std::string(connection), "invalid_request" },
            { "protocol -1", [](Value& m) { m["protocol"] = -1; }, std::string(connection), "invalid_request" },
            { "protocol 1.5", [](Value& m) { m["protocol"] = 1.5; }, std::string(connection), "invalid_request" },
            { "protocol 1.0", [](Value& m) { m["protocol"] = 1.0; }, std::string(connection), "invalid_request" },
            { "protocol as text", [](Value& m) { m["protocol"] = "1"; }, std::string(connection), "invalid_request" },
            { "another type", [](Value& m) { m["type"] = "cookbook"; }, std::string(connection),
                "unsupported_protocol" },
            // tokens
            { "execution id with a dot", [](Value& m) { m["execution_id"] = "a.b"; }, std::string(connection),
                "invalid_request" },
            { "empty tenant", [](Value& m) { m["expected"]["tenant_id"] = ""; }, std::string(connection),
                "invalid_request" },
            { "129-character user", [](Value& m) { m["expected"]["user_id"] = std::string(129, 'u'); },
                std::string(connection), "invalid_request" },
            { "128-character execution id", [](Value& m) { m["execution_id"] = std::string(128, 'e'); },
                std::string(connection), "" },
        });
}

TEST(CookbookRequestChecks, SizeOfTheCompactForm)
{
    // Fill "answers" so that the compact text is exactly the limit, then one byte more.
    Value message = start_message();
    // Starts from an empty pad, so that the size measured next already counts the member name,
    // quotes and braces.
    message["start"]["answers"] = json(R"({"pad":""})");
    // The letter p needs no escaping in JSON, so each one adds exactly one byte. If the base were
    // 500 bytes, 262144 - 500 = 261644 letters would reach the limit.
    std::size_t const base = common::json::write(message).size();
    message["start"]["answers"]["pad"] = std::string(max_bytes - base, 'p');
    // Stops the test if the arithmetic is off, because the two checks that follow mean nothing
    // unless the text sits exactly on the limit.
    ASSERT_EQ(common::json::write(message).size(), max_bytes);
    EXPECT_TRUE(check_cookbook_request(message, connection, max_bytes));
    message["start"]["answers"]["pad"] = std::string(max_bytes - base + 1, 'p');
    EXPECT_EQ(check_cookbook_request(message, connection, max_bytes).error(), "request_too_large");
    // Checked before anything else.
    message["protocol"] = "x";
    // A text protocol alone gives invalid_request, as a row in the test above shows. Getting
    // request_too_large here proves that size is decided first.
    EXPECT_EQ(check_cookbook_request(message, connection, max_bytes).error(), "request_too_large");
}

TEST(CookbookRequestChecks, TheConnectionProvesDeviceAndAddress)
{
    // The conversion from string_view to std::string is explicit, and the row's URL field needs a
    // std::string.
    auto const url = [](std::string_view text) { return std::string(text); };
    run_cases(start_message(),
        {
            { "wss with a port", nullptr, url(connection), "" },
            { "pairs in another order, encoded", nullptr,
                url("wss://cloud.test:8443/edge/ws?acp_manageable=true&x=1&device_id=dev%2D1"), "" },
            { "a user name", nullptr, url("wss://me@cloud.test:8443/edge/ws?device_id=dev-1&acp_manageable=true"),
                "invalid_connection" },
            { "a password", nullptr, url("wss://:pw@cloud.test:8443/edge/ws?device_id=dev-1&acp_manageable=true"),
                "invalid_connection" },
            { "does not parse", nullptr, url("wss://cloud test/ws?device_id=dev-1&acp_manageable=true"),
                "invalid_connection" },
            { "no device_id", nullptr, url("wss://cloud.test:8443/edge/ws?acp_manageable=true"),
                "device_not_manageable" },
            { "another device", nullptr, url("wss://cloud.test:8443/edge/ws?device_id=dev-2&acp_manageable=true"),
                "device_not_manageable" },
            { "no acp_manageable", nullptr, url("wss://cloud.test:8443/edge/ws?device_id=dev-1"),
                "device_not_manageable" },
            { "acp_manageable=1", nullptr, url("wss://cloud.test:8443/edge/ws?device_id=dev-1&acp_manageable=1"),
                "device_not_manageable" },
            { "https instead of wss", nullptr,
                url("https://cloud.test:8443/edge/ws?device_id=dev-1&acp_manageable=true"), "invalid_connection" },
            { "path not ending in /ws", nullptr,
                url("wss://cloud.test:8443/edge/socket?device_id=dev-1&acp_manageable=true"), "invalid_connection" },
            { "api_url with trailing slashes",
                [](Value& m) { m["expected"]["api_url"] = "https://cloud.test:8443/edge/api//"; }, url(connection),
                "" },
            { "api_url with another path", [](Value& m) { m["expected"]["api_url"] = "https://cloud.test:8443/api"; },
                url(connection), "identity_mismatch" },
            { "api_url with a query",
                [](Value& m) { m["expected"]["api_url"] = "https://cloud.test:8443/edge/api?x=1"; }, url(connection),
                "identity_mismatch" },
            { "api_url over http", [](Value& m) { m["expected"]["api_url"] = "http://cloud.test:8443/edge/api"; },
                url(connection), "identity_mismatch" },
            { "ws becomes http, default port left out",
                [](Value& m) { m["expected"]["api_url"] = "http://127.0.0.1/api"; },
                url("ws://127.0.0.1:80/ws?device_id=dev-1&acp_manageable=true"), "" },
        });
}

TEST(CookbookRequestChecks, OperationsAndStartRules)
{
    // The base has no "start" member. A null one counts as absent and passes, while switching the
    // operation to "start" without adding the part is refused.
    run_cases(start_message("status"),
        {
            { "status", nullptr, std::string(connection), "" },
            { "status with a null start", [](Value& m) { m["start"] = nullptr; }, std::string(connection), "" },
            { "capabilities with a start",
                [](Value& m) {
                    m["operation"] = "capabilities";
                    // Takes a complete, valid start part, so the only rule broken is that
                    // "capabilities" may not carry one.
                    m["start"] = start_message()["start"];
                },
                std::string(connection), "invalid_request" },
            { "capabilities refused like any operation", [](Value& m) { m["operation"] = "capabilities"; },
                "wss://cloud.test:8443/edge/ws?device_id=dev-1", "device_not_manageable" },
            { "an unknown operation", [](Value& m) { m["operation"] = "Status"; }, std::string(connection),
                "invalid_request" },
            { "start without a start part", [](Value& m) { m["operation"] = "start"; }, std::string(connection),
                "invalid_request" },
        });
    // Back to a full start message. The action decides how strict the digest is: an install needs
    // one, and a missing or null digest is refused. Dots are fine in a version such as 1.0.0 but
    // not in a name.
    run_cases(start_message(),
        {
            { "uppercase hash", [](Value& m) { m["start"]["archive_sha256"] = std::string(64, 'A'); },
                std::string(connection), "invalid_request" },
            { "short hash", [](Value& m) { m["start"]["archive_sha256"] = std::string(63, 'a'); },
                std::string(connection), "invalid_request" },
            { "answers an array", [](Value& m) { m["start"]["answers"] = json("[]"); }, std::string(connection),
                "invalid_request" },
            { "answers missing", [](Value& m) { m["start"].erase("answers"); }, std::string(connection),
                "invalid_request" },
            { "action with a capital", [](Value& m) { m["start"]["action"] = "Install"; }, std::string(connection),
                "invalid_request" },
            { "install without a digest", [](Value& m) { m["start"].erase("digest"); }, std::string(connection),
                "invalid_request" },
            { "install with a null digest", [](Value& m) { m["start"]["digest"] = nullptr; }, std::string(connection),
                "invalid_request" },
            { "preview with any digest",
                [](Value& m) {
                    // With "preview" the digest's form is not checked, so even text that is not
                    // hex passes.
                    m["start"]["action"] = "preview";
                    m["start"]["digest"] = "not hex";
                },
                std::string(connection), "" },
            { "preview with a null digest",
                [](Value& m) {
                    // The same null digest that fails for an install is accepted for a preview.
                    m["start"]["action"] = "preview";
                    m["start"]["digest"] = nullptr;
                },
                std::string(connection), "" },
            { "name with a dot", [](Value& m) { m["start"]["name"] = "de.mo"; }, std::string(connection),
                "invalid_request" },
            { "version with a slash", [](Value& m) { m["start"]["version"] = "1/2"; }, std::string(connection),
                "invalid_request" },
            { "65-character version", [](Value& m) { m["start"]["version"] = std::string(65, '1'); },
                std::string(connection), "invalid_request" },
        });
}

TEST(CookbookRequestChecks, ArchiveAddressFollowsTheConnection)
{
    // Hides the outer Case inside this test; these rows hold the three addresses that must agree,
    // and no error code.
    struct Case {
        std::string connection_url;
        std::string api_url;
        std::string archive_url;
    };
    std::vector<Case> const cases {
        { std::string(connection), "https://cloud.test:8443/edge/api",
            "https://cloud.test:8443/edge/docs/cookbooks/demo-1.0.0.zip" },
        { "ws://127.0.0.1:9000/ws?device_id=dev-1&acp_manageable=true#frag", "http://127.0.0.1:9000/api",
            "http://127.0.0.1:9000/docs/cookbooks/demo-1.0.0.zip" },
        { "wss://CLOUD.test:443/a/b/ws?device_id=dev-1&acp_manageable=true", "https://cloud.test/a/b/api/",
            "https://cloud.test/a/b/docs/cookbooks/demo-1.0.0.zip" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.connection_url);
        Value message = start_message();
        // The API address has to move along with the connection, or the check would end in
        // identity_mismatch before an archive address could be compared.
        message["expected"]["api_url"] = test_case.api_url;
        auto checked = check_cookbook_request(message, test_case.connection_url, max_bytes);
        // Must be an ASSERT: the next line dereferences the result, which is undefined when it
        // holds an error. A failure here ends the test, so later rows are not run.
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(checked->archive_url, test_case.archive_url);
    }
}

TEST(CookbookReplies, ResultsCarryTheReceiptOrTheCodeTwice)
{
    // The receipt is embedded as a JSON object, not as quoted text, and no error members appear
    // beside it.
    EXPECT_EQ(cookbook_result_text("r-1", json(R"({"state":"running"})")),
        R"({"action":"cookbook_result","protocol":1,"request_id":"r-1","receipt":{"state":"running"}})");
    // The same code is written under both "error" and "error_code", and "receipt" is left out.
    EXPECT_EQ(cookbook_result_text("r-2", std::unexpected(std::string("unknown_execution"))),
        R"({"action":"cookbook_result","protocol":1,"request_id":"r-2","error":"unknown_execution","error_code":"unknown_execution"})");
}

TEST(CookbookReplies, KitRequestFileHasTheFixedShape)
{
    // The last field is the missing digest. Name, version and archive hash are set here but do not
    // show up in the expected text.
    KitStart start { "demo", "1.0.0", std::string(64, 'a'), "preview", json(R"({"b":1,"a":2})"), std::nullopt };
    KitIdentity identity { "https://c.test/api/", "u", "t", "d" };
    // A missing digest is written as null instead of being dropped. The answers keep their given
    // order, b before a, and api_url keeps its trailing slash, so the values are passed on as they
    // came.
    EXPECT_EQ(common::json::write(kit_request_value(start, identity)),
        R"({"action":"preview","answers":{"b":1,"a":2},"digest":null,"expected":{"api_url":"https://c.test/api/","user_id":"u","tenant_id":"t","device_id":"d"}})");
}

}
}
