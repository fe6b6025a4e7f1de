/*
 * Checks how a command's payload is turned into typed arguments. The helper read() looks up the
 * command's table row, hands it to read_command_args together with the payload and a source that
 * knows two channels, and returns either the arguments or one error text. The tests compare those
 * texts word for word, then read good payloads back by key and type. The last test covers a body
 * that asks for a key or type its command does not declare.
 */
#include "desktop/dispatcher/command_args.h"

#include "common/json/json_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarn::desktop {
namespace {

using common::json::Value;
using platform::shell::InvokePayload;

// A channel that takes messages and drops them; the tests here look at its id alone.
class NullChannel : public platform::shell::Channel {
public:
    explicit NullChannel(std::uint64_t id)
        : id_(id)
    {
    }
    std::uint64_t id() const override { return id_; }
    bool send(Value) override { return true; }

private:
    std::uint64_t id_;
};

// Knows the channels 7 and 8 only.
class TwoChannels : public platform::shell::ChannelSource {
public:
    std::shared_ptr<platform::shell::Channel> channel(std::uint64_t id) override
    {
        if (id != 7 && id != 8)
            return nullptr;
        // A new object for each request, so tests compare ids and not pointers.
        return std::make_shared<NullChannel>(id);
    }
};

CommandSpec const& spec_of(std::string_view name)
{
    CommandSpec const* spec = find_command(name);
    // A mistyped command name in a test then ends that test with the name, instead of a null
    // pointer being followed.
    if (spec == nullptr)
        throw std::invalid_argument(std::string(name));
    return *spec;
}

InvokePayload json_payload(std::string_view text)
{
    auto value = common::json::parse(text);
    // Keeps a typing mistake in a test's JSON from being taken for a refusal by the code under
    // test.
    if (!value)
        throw std::invalid_argument(std::string(text));
    return InvokePayload(std::move(*value));
}

// The channel source lives just for this call. It keeps no channels itself, so a channel read from
// the result afterwards is held by the arguments.
std::expected<CommandArgs, std::string> read(std::string_view command, InvokePayload payload)
{
    TwoChannels channels;
    return read_command_args(spec_of(command), payload, channels);
}

struct RefusedCase {
    std::string_view command;
    std::string_view payload;
    std::string_view error;
};

TEST(DispatcherCommandArgsTest, RefusesWithTheKeyTheCommandAndTheReadersCause)
{
    // A key present with null gets another error than a missing key, and "Key" does not match
    // "key". For u64, -1 is an integer with an invalid value, while 1.5 and "50" have the wrong
    // type. 4294967296 is 2^32, one more than a u32 can hold. In the first headers row the entry
    // "Accept" is a string, so the error comes from "X-Count". An optional argument of the wrong
    // type, such as enableThinking or kind, is refused and not treated as absent.
    std::vector<RefusedCase> const cases {
        { "keychain_get", R"({})",
            "invalid args `key` for command `keychain_get`: command keychain_get missing required key key" },
        { "keychain_get", R"({"key":null,"other":1})",
            "invalid args `key` for command `keychain_get`: invalid type: null, expected a string" },
        { "keychain_get", R"({"Key":"brand_qzx_access"})",
            "invalid args `key` for command `keychain_get`: command keychain_get missing required key key" },
        // A payload that is JSON but no object has no members.
        { "keychain_get", R"(["key"])",
            "invalid args `key` for command `keychain_get`: command keychain_get missing required key key" },
        // The first failing argument ends the reading.
        { "keychain_set", R"({})",
            "invalid args `key` for command `keychain_set`: command keychain_set missing required key key" },
        { "keychain_set", R"({"key":"k","value":5})",
            "invalid args `value` for command `keychain_set`: invalid type: integer `5`, expected a string" },
        { "create_edge_agent", R"({"apiUrl":1,"token":2})",
            "invalid args `apiUrl` for command `create_edge_agent`: invalid type: integer `1`, expected a string" },
        { "create_edge_agent", R"({"apiUrl":"a","token":"t","deviceId":"d","name":"n","model":null,"thinking":"low"})",
            "invalid args `model` for command `create_edge_agent`: invalid type: null, expected a string" },
        { "set_authenticated", R"({"authed":"yes"})",
            "invalid args `authed` for command `set_authenticated`: invalid type: string \"yes\", expected a boolean" },
        { "recording_set_blocked", R"({"reason":false})",
            "invalid args `reason` for command `recording_set_blocked`: invalid type: boolean `false`, expected a string" },
        { "edge_logs", R"({"limit":-1})",
            "invalid args `limit` for command `edge_logs`: invalid value: integer `-1`, expected u64" },
        { "edge_logs", R"({"limit":1.5})",
            "invalid args `limit` for command `edge_logs`: invalid type: floating point `1.5`, expected u64" },
        { "edge_logs", R"({"limit":"50"})",
            "invalid args `limit` for command `edge_logs`: invalid type: string \"50\", expected u64" },
        { "edge_logs", R"({"limit":50,"kind":7})",
            "invalid args `kind` for command `edge_logs`: invalid type: integer `7`, expected a string" },
        { "upload_queue_purge", R"({"retentionDays":-3})",
            "invalid args `retentionDays` for command `upload_queue_purge`: invalid value: integer `-3`, expected u64" },
        { "inference_run", R"({"modelPath":"m","messages":[],"maxTokens":4294967296,"onToken":"__CHANNEL__:7"})",
            "invalid args `maxTokens` for command `inference_run`: invalid value: integer `4294967296`, expected u32" },
        { "inference_run", R"({"modelPath":"m","messages":{},"maxTokens":5,"onToken":"__CHANNEL__:7"})",
            "invalid args `messages` for command `inference_run`: invalid type: map, expected a sequence" },
        { "inference_run",
            R"({"modelPath":"m","messages":[],"maxTokens":5,"enableThinking":1,"onToken":"__CHANNEL__:7"})",
            "invalid args `enableThinking` for command `inference_run`: invalid type: integer `1`, expected a boolean" },
        { "mcp_sync_servers", R"({"servers":null})",
            "invalid args `servers` for command `mcp_sync_servers`: invalid type: null, expected a sequence" },
        { "brand_fetch_bytes", R"({"url":"https://a","headers":{"Accept":"x","X-Count":1}})",
            "invalid args `headers` for command `brand_fetch_bytes`: invalid type: integer `1`, expected a string" },
        { "brand_fetch_bytes", R"({"url":"https://a","headers":[]})",
            "invalid args `headers` for command `brand_fetch_bytes`: invalid type: sequence, expected a map" },
        { "mcp_call_tool", R"({"server":"s","name":"n"})",
            "invalid args `args` for command `mcp_call_tool`: command mcp_call_tool missing required key args" },
    };
    for (RefusedCase const& row : cases) {
        // Names the row in a failure message, since many rows share one command.
        SCOPED_TRACE(std::string(row.command) + " " + std::string(row.payload));
        auto args = read(row.command, json_payload(row.payload));
        // Fatal, because error() may not be read from a result that holds arguments; a failure
        // here also skips the remaining rows.
        ASSERT_FALSE(args.has_value());
        EXPECT_EQ(args.error(), row.error);
    }
}

TEST(DispatcherCommandArgsTest, OptionalArgumentsAreAbsentWhenMissingOrNull)
{
    // The third payload has a key that merely starts like the real one, and an unknown key
    // besides; neither is an error. The last payload is a bare null, which has no members, so the
    // optional argument counts as missing.
    for (std::string_view payload : { R"({})", R"({"fallback":null})", R"({"fallback_":"x","other":{}})", R"(null)" }) {
        SCOPED_TRACE(std::string(payload));
        auto args = read("device_id", json_payload(payload));
        ASSERT_TRUE(args.has_value()) << args.error();
        EXPECT_FALSE(args->has("fallback"));
        // A body can test for an optional argument through this null pointer without asking has()
        // first.
        EXPECT_EQ(args->find<std::string>("fallback"), nullptr);
    }
    auto given = read("device_id", json_payload(R"({"fallback":"  id-1 "})"));
    ASSERT_TRUE(given.has_value()) << given.error();
    // The spaces are kept: reading arguments does not trim, that is left to the command.
    EXPECT_EQ(given->get<std::string>("fallback"), "  id-1 ");
}

TEST(DispatcherCommandArgsTest, ReadsEachDeclaredTypeIntoItsValue)
{
    // The members stand in another order than the type checks below, "unused" is not declared, and
    // "tools" is null. Arguments are found by key, so the order does not matter, the extra member
    // is ignored, and the null optional one reads as absent.
    auto run = read("inference_run", json_payload(R"({"onToken":"__CHANNEL__:8","maxTokens":512,"tools":null,
        "messages":[{"role":"user","content":"hi"}],"modelPath":"/m.gguf","opts":{"ctxSize":4096},"unused":true})"));
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->get<std::string>("modelPath"), "/m.gguf");
    EXPECT_EQ(run->get<Value>("messages"), Value::parse(R"([{"role":"user","content":"hi"}])"));
    EXPECT_FALSE(run->has("tools"));
    EXPECT_EQ(run->get<std::uint32_t>("maxTokens"), 512u);
    EXPECT_EQ(run->get<Value>("opts"), Value::parse(R"({"ctxSize":4096})"));
    EXPECT_FALSE(run->has("enableThinking"));
    EXPECT_EQ(run->get<ChannelPtr>("onToken")->id(), 8u);

    // A required raw value may be null: it is a value, not an absence.
    auto call_tool = read("mcp_call_tool", json_payload(R"({"server":"s","name":"n","args":null})"));
    ASSERT_TRUE(call_tool.has_value()) << call_tool.error();
    EXPECT_TRUE(call_tool->get<Value>("args").is_null());

    auto logs = read("edge_logs", json_payload(R"({"limit":18446744073709551615,"kind":null})"));
    ASSERT_TRUE(logs.has_value()) << logs.error();
    // The largest u64, 2^64 - 1. It does not fit a signed 64-bit integer or a double exactly, so
    // the number must stay unsigned from the parser to the argument.
    EXPECT_EQ(logs->get<std::uint64_t>("limit"), 18446744073709551615u);
    EXPECT_FALSE(logs->has("kind"));

    auto fetch = read("brand_fetch_bytes", json_payload(R"({"url":"https://a","headers":{"b":"2","a":"1"}})"));
    ASSERT_TRUE(fetch.has_value()) << fetch.error();
    // The members come back in the order the page sent them, b before a; a value that sorted its
    // keys would print a first.
    EXPECT_EQ(fetch->get<Value>("headers").dump(), R"({"b":"2","a":"1"})");

    auto consent = read("edge_set_screenshot_consent", json_payload(R"({"enabled":false})"));
    ASSERT_TRUE(consent.has_value()) << consent.error();
    // A given false must arrive as a value and not be mistaken for an absent argument.
    EXPECT_FALSE(consent->get<bool>("enabled"));
}

TEST(DispatcherCommandArgsTest, ResolvesChannelReferencesOfTheCallingPage)
{
    struct ChannelCase {
        std::string_view reference; // JSON text of the onProgress member
        std::string_view error;     // empty: resolves to channel 7
    };
    // Leading zeros are accepted, so 007 is channel 7. Id 9 is well formed, but TwoChannels
    // answers null for it, which gives the error about the calling page. A missing number,
    // trailing text, a sign, a space and a lower-case prefix are errors of form.
    // 18446744073709551616 is 2^64, one past the largest u64, and is reported as an error of form
    // too. The last two rows fail earlier, as they are not strings.
    std::vector<ChannelCase> const cases {
        { R"("__CHANNEL__:7")", "" },
        { R"("__CHANNEL__:007")", "" },
        { R"("__CHANNEL__:9")", R"(invalid value: string "__CHANNEL__:9", expected a channel of the calling page)" },
        { R"("__CHANNEL__:")",
            R"(invalid value: string "__CHANNEL__:", expected a channel reference "__CHANNEL__:<id>")" },
        { R"("__CHANNEL__:7x")",
            R"(invalid value: string "__CHANNEL__:7x", expected a channel reference "__CHANNEL__:<id>")" },
        { R"("__CHANNEL__:-7")",
            R"(invalid value: string "__CHANNEL__:-7", expected a channel reference "__CHANNEL__:<id>")" },
        { R"("__CHANNEL__: 7")",
            R"(invalid value: string "__CHANNEL__: 7", expected a channel reference "__CHANNEL__:<id>")" },
        { R"("__CHANNEL__:18446744073709551616")",
            R"(invalid value: string "__CHANNEL__:18446744073709551616", expected a channel reference "__CHANNEL__:<id>")" },
        { R"("__channel__:7")",
            R"(invalid value: string "__channel__:7", expected a channel reference "__CHANNEL__:<id>")" },
        { R"(7)", "invalid type: integer `7`, expected a string" },
        { R"(null)", "invalid type: null, expected a string" },
    };
    for (ChannelCase const& row : cases) {
        SCOPED_TRACE(std::string(row.reference));
        // The reference is already JSON text with its quotes, so it is pasted in as it stands;
        // that way the rows can also hold a bare 7 or null.
        std::string payload = std::string(R"({"id":"parakeet","onProgress":)") + std::string(row.reference) + "}";
        auto args = read("download_transcription_model", json_payload(payload));
        if (row.error.empty()) {
            ASSERT_TRUE(args.has_value()) << args.error();
            EXPECT_EQ(args->get<ChannelPtr>("onProgress")->id(), 7u);
        } else {
            ASSERT_FALSE(args.has_value());
            EXPECT_EQ(args.error(),
                "invalid args `onProgress` for command `download_transcription_model`: " + std::string(row.error));
        }
    }
}

TEST(DispatcherCommandArgsTest, BytesPayloadFailsAtTheFirstArgumentUnlessThereIsNone)
{
    std::vector<std::uint8_t> const bytes { 0x00, 0xff, 0x10 };
    struct BytesCase {
        std::string_view command;
        std::string_view error; // empty: reading succeeds
    };
    // A bytes payload has no keys to look up, so the first declared argument fails, even an
    // optional one that could otherwise be absent. The last two commands declare no arguments, so
    // nothing is looked up and reading succeeds.
    std::vector<BytesCase> const cases {
        { "keychain_get",
            "invalid args `key` for command `keychain_get`: command keychain_get expected a value for key key but the "
            "IPC call used a bytes payload" },
        // Also when the first argument is optional.
        { "device_id",
            "invalid args `fallback` for command `device_id`: command device_id expected a value for key fallback but "
            "the IPC call used a bytes payload" },
        { "create_transcription_agent",
            "invalid args `apiUrl` for command `create_transcription_agent`: command create_transcription_agent "
            "expected a value for key apiUrl but the IPC call used a bytes payload" },
        { "device_info", "" },
        { "ws_disconnect", "" },
    };
    for (BytesCase const& row : cases) {
        SCOPED_TRACE(std::string(row.command));
        auto args = read(row.command, InvokePayload(bytes));
        if (row.error.empty()) {
            EXPECT_TRUE(args.has_value());
        } else {
            ASSERT_FALSE(args.has_value());
            EXPECT_EQ(args.error(), row.error);
        }
    }
}

// A body that asks for something the table does not give it has a bug; the dispatcher reports it.
TEST(DispatcherCommandArgsTest, AskingForAnUndeclaredShapeThrows)
{
    auto args = read("keychain_set", json_payload(R"({"key":"k","value":"v"})"));
    ASSERT_TRUE(args.has_value()) << args.error();
    // "key" was read as a string; asking for another type throws instead of converting. find does
    // the same on the next line, so its null result is not used to report a wrong type.
    EXPECT_THROW((void)args->get<bool>("key"), std::logic_error);
    EXPECT_THROW((void)args->find<Value>("value"), std::logic_error);
    // For a key that is not there, get throws while find returns null, as the next line shows. A
    // body should use find for optional arguments.
    EXPECT_THROW((void)args->get<std::string>("missing"), std::logic_error);
    EXPECT_EQ(args->find<std::string>("missing"), nullptr);
}

}
}
