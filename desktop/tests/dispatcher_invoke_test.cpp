/*
 * Drives the dispatcher with calls like the shell's: a command name, a payload, a window label and
 * a responder go into invoke_handler, and the tests compare what the responder was told. The
 * responders of one test write to a shared Settlements list, which also keeps the settling thread.
 * Bodies are registered first and moved into the dispatcher when it is made. Synchronous commands
 * have settled when invoke_handler returns; asynchronous ones settle from the runtime's threads,
 * so their tests wait for a number of settlements.
 */
#include "desktop/dispatcher/dispatcher.h"

#include "common/async/runtime.h"
#include "common/async/sleep.h"
#include "common/json/json_reader.h"
#include "common/json/json_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zarn::desktop {
namespace {

using namespace std::chrono_literals;
using common::json::Value;
using platform::shell::InvokeCall;
using platform::shell::InvokePayload;

// Upper limit for a wait, reached when something is stuck; a passing test goes on as soon as the
// settlement arrives.
constexpr auto settle_timeout = 5s;

// value is the reply when is_resolved is true and the error otherwise. thread is where the call
// was settled, which tells an answer given in place from one given by a task.
struct Outcome {
    bool is_resolved = false;
    Value value;
    std::thread::id thread;
};

// Every settlement of the calls made through one test, in the order they happened.
class Settlements {
public:
    void add(Outcome outcome)
    {
        // Asynchronous calls settle on runtime threads while the test thread waits or reads, so
        // the list is used under the mutex.
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(outcome));
        changed_.notify_all();
    }

    // Waits until `count` settlements arrived (or the time-out) and returns them.
    std::vector<Outcome> wait_for(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        // The condition is tested before sleeping, so settlements that came earlier count as well.
        // A time-out is not reported: the shorter list is returned, which is why callers check its
        // size before they index it.
        changed_.wait_for(lock, settle_timeout, [&] { return outcomes_.size() >= count; });
        return outcomes_;
    }

    // Does not wait. It serves synchronous calls, which must have settled already, and the check
    // that nothing was settled.
    std::vector<Outcome> now()
    {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Outcome> outcomes_;
};

class RecordingResponder : public platform::shell::Responder {
public:
    explicit RecordingResponder(std::shared_ptr<Settlements> settlements)
        : settlements_(std::move(settlements))
    {
    }
    void resolve(Value reply) override { settlements_->add({ true, std::move(reply), std::this_thread::get_id() }); }
    void reject(Value error) override { settlements_->add({ false, std::move(error), std::this_thread::get_id() }); }

private:
    // Shared, because the call owns this responder and a task may settle it while the test's own
    // members are going away.
    std::shared_ptr<Settlements> settlements_;
};

class RecordingChannel : public platform::shell::Channel {
public:
    explicit RecordingChannel(std::uint64_t id)
        : id_(id)
    {
    }
    std::uint64_t id() const override { return id_; }
    bool send(Value message) override
    {
        // A body may send from a runtime thread, while the test reads the messages from its own.
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
        return true;
    }
    std::vector<Value> messages()
    {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::uint64_t id_;
    std::mutex mutex_;
    std::vector<Value> messages_;
};

// The page's channels: any id gets a channel, kept so that the test can look at what was sent.
class PageChannels : public platform::shell::ChannelSource {
public:
    std::shared_ptr<platform::shell::Channel> channel(std::uint64_t id) override
    {
        std::lock_guard lock(mutex_);
        // The first request for an id makes the channel and later ones get the same object, so
        // recorded() finds what a body sent.
        auto& slot = channels_[id];
        if (!slot)
            slot = std::make_shared<RecordingChannel>(id);
        return slot;
    }
    std::shared_ptr<RecordingChannel> recorded(std::uint64_t id)
    {
        std::lock_guard lock(mutex_);
        // An id that was not asked for through channel() gives a null pointer here, so tests check
        // the result before using it.
        return channels_[id];
    }

private:
    std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<RecordingChannel>> channels_;
};

Value parse_json(std::string_view text)
{
    auto value = common::json::parse(text);
    // Ends the test on a typing mistake in its JSON, before a wrong payload reaches the
    // dispatcher.
    if (!value)
        throw std::invalid_argument(std::string(text));
    return std::move(*value);
}

Value error_value(std::string_view text)
{
    // Errors reach the page as a JSON string, so expected texts are wrapped the same way before
    // comparing.
    return Value(std::string(text));
}

class DispatcherInvokeTest : public testing::Test {
protected:
    InvokeCall make_payload_call(std::string_view command, InvokePayload payload, std::string window = "main")
    {
        InvokeCall call;
        call.command = std::string(command);
        call.payload = std::move(payload);
        call.window_label = std::move(window);
        // Each call gets a responder of its own, since settling belongs to one call; the list
        // behind it and the channels are shared within the test.
        call.responder = std::make_unique<RecordingResponder>(settlements_);
        call.channels = channels_;
        return call;
    }

    InvokeCall make_call(std::string_view command, std::string_view json, std::string window = "main")
    {
        return make_payload_call(command, InvokePayload(parse_json(json)), std::move(window));
    }

    // Moves the registered bodies out of the fixture, so set_sync and set_async have to come
    // before this and a test makes one dispatcher.
    Dispatcher make_dispatcher() { return Dispatcher(DispatchContext { runtime_ }, std::move(bodies_)); }

    void set_sync(std::string_view command, SyncCommandBody body)
    {
        auto registered = bodies_.set_sync(command, std::move(body));
        // A fatal assertion leaves just this helper; the test goes on, already marked as failed.
        ASSERT_TRUE(registered.has_value()) << registered.error();
    }

    void set_async(std::string_view command, AsyncCommandBody body)
    {
        auto registered = bodies_.set_async(command, std::move(body));
        ASSERT_TRUE(registered.has_value()) << registered.error();
    }

    static common::async::RuntimeOptions two_workers()
    {
        common::async::RuntimeOptions options;
        options.worker_threads = 2;
        options.blocking_threads = 1;
        return options;
    }

    // Declared first and therefore destroyed last. The pointers below can go while a task still
    // runs, because each call holds its own share of the list and the channels.
    common::async::Runtime runtime_ { two_workers() };
    CommandBodies bodies_;
    std::shared_ptr<Settlements> settlements_ = std::make_shared<Settlements>();
    std::shared_ptr<PageChannels> channels_ = std::make_shared<PageChannels>();
};

// Records the request record an async command was called with.
boost::asio::awaitable<CommandResult> recording_req_body(std::vector<std::string>* ran, CommandRequest request)
{
    // Runs on a runtime thread. The test reads the vector after wait_for has seen this call
    // settle, so the two do not touch it at once.
    ran->push_back(common::json::write(request.args.get<Value>("req")));
    co_return Value();
}

TEST_F(DispatcherInvokeTest, ARecordThatRefusesRepeatedMembersIsAnArgumentError)
{
    // Gets one entry for each body that ran, so its size shows whether a refused call was kept
    // from its body.
    std::vector<std::string> ran;
    for (auto command : { "brand_http", "brand_http_bytes" })
        set_async(command, [&ran](CommandRequest request) { return recording_req_body(&ran, std::move(request)); });
    set_sync("update_tray", [&ran](CommandRequest& request) -> CommandResult {
        ran.push_back(common::json::write(request.args.get<Value>("model")));
        return Value();
    });
    set_sync("secrets_validate_browser_config", [&ran](CommandRequest& request) -> CommandResult {
        ran.push_back(common::json::write(request.args.get<Value>("config")));
        return Value();
    });
    set_sync("edge_inference_set_config", [&ran](CommandRequest& request) -> CommandResult {
        ran.push_back(request.args.get<std::string>("model"));
        return Value();
    });
    auto dispatcher = make_dispatcher();

    struct Case {
        std::string_view command;
        std::string_view body;
        // Empty when the call runs.
        std::string_view error;
    };
    // The check reaches into nested objects, as the nextMeeting row shows, and names the repeated
    // member without its path. Which arguments are checked depends on the command: the same kind
    // of repeat is refused in a tray model and accepted in a browser configuration.
    Case const cases[] = {
        { "update_tray", R"({"model":{"authenticated":true,"authenticated":false}})",
            "invalid args `model` for command `update_tray`: duplicate field `authenticated`" },
        { "update_tray", R"({"model":{"nextMeeting":{"title":"a","timeLabel":"9:00","title":"b"}}})",
            "invalid args `model` for command `update_tray`: duplicate field `title`" },
        { "update_tray", R"({"model":{"authenticated":true,"recording":false}})", "" },
        // The call's own members may repeat, as in every call; only the model's are checked.
        { "update_tray", R"({"model":{"recording":true},"other":1,"other":2})", "" },
        // Arguments that do not refuse repeats keep the last value.
        { "secrets_validate_browser_config", R"({"config":{"a":1,"a":2}})", "" },
        // The optional server options refuse repeats too, and may be absent or null.
        { "edge_inference_set_config",
            R"({"model":"m","opts":{"ctxSize":1,"flashAttn":"on","ctxSize":2,"kvCacheType":"f16"}})",
            "invalid args `opts` for command `edge_inference_set_config`: duplicate field `ctxSize`" },
        { "edge_inference_set_config", R"({"model":"m","opts":null})", "" },
        { "edge_inference_set_config", R"({"model":"m"})", "" },
        // A request whose method or address is given twice is refused, not read as its last copy.
        { "brand_http", R"({"req":{"method":"GET","url":"https://a.example/","method":"DELETE"}})",
            "invalid args `req` for command `brand_http`: duplicate field `method`" },
        { "brand_http_bytes", R"({"req":{"url":"https://a.example/","method":"GET","url":"https://b.example/"}})",
            "invalid args `req` for command `brand_http_bytes`: duplicate field `url`" },
        { "brand_http", R"({"req":{"method":"GET","url":"https://a.example/"}})", "" },
    };
    std::size_t settled = 0;
    for (auto const& each : cases) {
        SCOPED_TRACE(std::string(each.body));
        // Uses the shell's body reader and not parse_json: a parsed value holds one copy of a
        // repeated member, so the repeats have to be noted while the text is read. They travel
        // beside the payload, and the call needs both.
        auto body = platform::shell::read_invoke_body(each.command, "application/json", each.body);
        ASSERT_TRUE(body) << body.error();
        InvokeCall call = make_payload_call(each.command, std::move(body->payload));
        call.duplicate_members = std::move(body->duplicate_members);
        std::size_t const runs_before = ran.size();
        ASSERT_TRUE(dispatcher.invoke_handler(std::move(call)));
        // Waits for one more settlement in each row, so an asynchronous row is finished before the
        // next begins and outcomes.back() belongs to this row.
        auto const outcomes = settlements_->wait_for(++settled);
        ASSERT_EQ(outcomes.size(), settled);
        if (each.error.empty()) {
            EXPECT_TRUE(outcomes.back().is_resolved) << outcomes.back().value.dump();
            EXPECT_EQ(ran.size(), runs_before + 1);
        } else {
            EXPECT_FALSE(outcomes.back().is_resolved);
            EXPECT_EQ(outcomes.back().value, error_value(each.error));
            EXPECT_EQ(ran.size(), runs_before) << "the body ran";
        }
    }
}

TEST_F(DispatcherInvokeTest, UnknownNamesAreLeftToTheShellUntouched)
{
    auto dispatcher = make_dispatcher();
    for (std::string_view name : { "Keychain_get", "keychain_get ", "plugin:event|emit", "", "not_a_command" }) {
        SCOPED_TRACE(std::string(name));
        InvokeCall call = make_call(name, R"({"key":"brand_qzx_access"})");
        // The move is just a cast. For a name that is not in the table the handler returns false
        // and takes nothing out of the call, so the shell can go on with it; the checks below look
        // at each part.
        EXPECT_FALSE(dispatcher.invoke_handler(std::move(call)));
        EXPECT_EQ(call.command, name);
        ASSERT_TRUE(std::holds_alternative<Value>(call.payload));
        EXPECT_EQ(std::get<Value>(call.payload), parse_json(R"({"key":"brand_qzx_access"})"));
        EXPECT_NE(call.responder, nullptr);
        EXPECT_NE(call.channels, nullptr);
    }
    EXPECT_TRUE(settlements_->now().empty());
}

TEST_F(DispatcherInvokeTest, SyncCommandRunsAndSettlesOnTheCallingThreadBeforeReturning)
{
    std::thread::id body_thread;
    // Capturing locals by reference works here because the body runs inside invoke_handler, while
    // they still exist.
    set_sync("keychain_get", [&](CommandRequest& request) -> CommandResult {
        body_thread = std::this_thread::get_id();
        EXPECT_EQ(request.command, "keychain_get");
        EXPECT_EQ(request.window_label, "recorder-bar");
        // Compares addresses: the body must see the fixture's runtime itself.
        EXPECT_EQ(&request.context.runtime, &runtime_);
        EXPECT_EQ(request.channels, channels_);
        return Value("value of " + request.args.get<std::string>("key"));
    });
    auto dispatcher = make_dispatcher();

    EXPECT_TRUE(dispatcher.invoke_handler(make_call("keychain_get", R"({"key":"brand_qzx_access"})", "recorder-bar")));

    // Read without waiting, as a wait would hide a reply that came after invoke_handler had
    // returned.
    auto outcomes = settlements_->now();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].is_resolved);
    EXPECT_EQ(outcomes[0].value, Value("value of brand_qzx_access"));
    EXPECT_EQ(outcomes[0].thread, std::this_thread::get_id());
    EXPECT_EQ(body_thread, std::this_thread::get_id());
}

// Synchronous calls settle in place, so one settlement per row follows each invoke.
TEST_F(DispatcherInvokeTest, SyncArgumentEdgeCases)
{
    std::atomic<int> keychain_runs = 0;
    set_sync("keychain_get", [&](CommandRequest&) -> CommandResult {
        ++keychain_runs;
        return Value();
    });
    set_sync("device_id", [](CommandRequest& request) -> CommandResult {
        // find gives null for a missing and for a null fallback alike, so the first two device_id
        // rows get the same reply.
        auto const* fallback = request.args.find<std::string>("fallback");
        return Value(fallback ? "fallback " + *fallback : std::string("generated"));
    });
    auto dispatcher = make_dispatcher();

    struct Case {
        std::string_view command;
        std::string_view payload;
        bool is_resolved;
        Value value;
    };
    // The member "unread" is not declared by the command; it changes neither the error nor the
    // success.
    std::vector<Case> const cases {
        { "keychain_get", R"({})", false,
            error_value(
                "invalid args `key` for command `keychain_get`: command keychain_get missing required key key") },
        { "keychain_get", R"({"key":null,"unread":[1,2]})", false,
            error_value("invalid args `key` for command `keychain_get`: invalid type: null, expected a string") },
        { "keychain_get", R"({"key":"brand_qzx_access","unread":[1,2]})", true, Value() },
        { "device_id", R"({})", true, Value("generated") },
        { "device_id", R"({"fallback":null})", true, Value("generated") },
        { "device_id", R"({"fallback":"abc"})", true, Value("fallback abc") },
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        Case const& row = cases[index];
        SCOPED_TRACE(std::string(row.command) + " " + std::string(row.payload));
        EXPECT_TRUE(dispatcher.invoke_handler(make_call(row.command, row.payload)));
        auto outcomes = settlements_->now();
        // The exact count also rules out a call that settles twice or not at all.
        ASSERT_EQ(outcomes.size(), index + 1);
        EXPECT_EQ(outcomes.back().is_resolved, row.is_resolved);
        EXPECT_EQ(outcomes.back().value, row.value);
    }
    // Only the one well-formed keychain call reached the body.
    EXPECT_EQ(keychain_runs.load(), 1);
}

boost::asio::awaitable<CommandResult> connect_body(std::shared_ptr<std::atomic<int>> runs, CommandRequest request)
{
    ++*runs;
    co_return Value(request.args.get<std::string>("url"));
}

TEST_F(DispatcherInvokeTest, AsyncArgumentErrorIsReportedByTheTask)
{
    // Shared and not captured by reference, so the counter lives as long as a body that holds it.
    auto runs = std::make_shared<std::atomic<int>>(0);
    set_async("ws_connect", [runs](CommandRequest request) { return connect_body(runs, std::move(request)); });
    auto dispatcher = make_dispatcher();

    // The token is missing. The handler still returns true, because that says the name is known;
    // the argument error goes through the responder.
    EXPECT_TRUE(dispatcher.invoke_handler(make_call("ws_connect", R"({"url":"wss://cloud/ws"})")));

    auto outcomes = settlements_->wait_for(1);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].is_resolved);
    EXPECT_EQ(outcomes[0].value,
        error_value("invalid args `token` for command `ws_connect`: command ws_connect missing required key token"));
    // For an asynchronous command even the argument error is not settled in place but from a
    // runtime thread.
    EXPECT_NE(outcomes[0].thread, std::this_thread::get_id());
    EXPECT_EQ(runs->load(), 0);

    EXPECT_TRUE(dispatcher.invoke_handler(make_call("ws_connect", R"({"url":"wss://cloud/ws","token":"t"})")));
    outcomes = settlements_->wait_for(2);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(outcomes[1].is_resolved);
    EXPECT_EQ(outcomes[1].value, Value("wss://cloud/ws"));
    EXPECT_EQ(runs->load(), 1);
}

// Each call waits until both calls are inside the body: only concurrent runs can both finish.
boost::asio::awaitable<CommandResult> rendezvous_body(std::shared_ptr<std::atomic<int>> arrived)
{
    ++*arrived;
    // If the calls ran one after the other, the first would wait for a second that cannot start.
    // The deadline turns that into an error the test can print.
    auto deadline = std::chrono::steady_clock::now() + settle_timeout;
    while (arrived->load() < 2) {
        if (std::chrono::steady_clock::now() > deadline)
            co_return std::unexpected(std::string("the other call never arrived"));
        // Gives the worker thread back during the wait, so the other call can make progress on it.
        co_await common::async::sleep_for(1ms);
    }
    co_return Value(true);
}

TEST_F(DispatcherInvokeTest, AsyncCommandCalledTwiceRunsConcurrentlyAndSettlesBoth)
{
    auto arrived = std::make_shared<std::atomic<int>>(0);
    set_async("system_info", [arrived](CommandRequest) { return rendezvous_body(arrived); });
    auto dispatcher = make_dispatcher();

    // This must return without waiting for the body, since the body cannot finish before the next
    // line has made the second call.
    EXPECT_TRUE(dispatcher.invoke_handler(make_call("system_info", R"({})")));
    EXPECT_TRUE(dispatcher.invoke_handler(make_call("system_info", R"({})")));

    auto outcomes = settlements_->wait_for(2);
    ASSERT_EQ(outcomes.size(), 2u);
    for (Outcome const& outcome : outcomes) {
        EXPECT_TRUE(outcome.is_resolved) << outcome.value.dump();
        EXPECT_EQ(outcome.value, Value(true));
    }
}

boost::asio::awaitable<CommandResult> refusing_body(CommandRequest)
{
    co_return std::unexpected(std::string("open_path: refused: not an absolute path"));
}

TEST_F(DispatcherInvokeTest, BodyErrorsReachThePageUnchanged)
{
    set_sync("keychain_get", [](CommandRequest& request) -> CommandResult {
        return std::unexpected("keychain key not allowed: " + request.args.get<std::string>("key"));
    });
    set_async("open_path", refusing_body);
    auto dispatcher = make_dispatcher();

    EXPECT_TRUE(dispatcher.invoke_handler(make_call("keychain_get", R"({"key":"other"})")));
    // The synchronous call above has settled before this one is made, which fixes the order of the
    // two outcomes below.
    EXPECT_TRUE(dispatcher.invoke_handler(make_call("open_path", R"({"path":"relative"})")));

    auto outcomes = settlements_->wait_for(2);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_FALSE(outcomes[0].is_resolved);
    EXPECT_EQ(outcomes[0].value, error_value("keychain key not allowed: other"));
    EXPECT_FALSE(outcomes[1].is_resolved);
    EXPECT_EQ(outcomes[1].value, error_value("open_path: refused: not an absolute path"));
}

TEST_F(DispatcherInvokeTest, CommandsWithoutABodyAnswerThePlaceholderAfterReadingArguments)
{
    auto dispatcher = make_dispatcher();
    struct Case {
        std::string_view command;
        std::string_view payload;
        std::string_view error;
    };
    // No body is registered. Valid arguments lead to the placeholder, for both kinds of command,
    // while the last two rows show that arguments are read first and an error in them is what the
    // page gets.
    std::vector<Case> const cases {
        { "device_info", R"({})", "device_info: not available in this build yet" },
        { "system_info", R"({})", "system_info: not available in this build yet" },
        { "open_path", R"({"path":"/tmp"})", "open_path: not available in this build yet" },
        { "open_path", R"({})",
            "invalid args `path` for command `open_path`: command open_path missing required key path" },
        { "recording_add_note", R"({"text":3})",
            "invalid args `text` for command `recording_add_note`: invalid type: integer `3`, expected a string" },
    };
    // Asynchronous rows settle in any order; compare them as a set of texts.
    std::multiset<std::string> expected;
    for (Case const& row : cases) {
        EXPECT_TRUE(dispatcher.invoke_handler(make_call(row.command, row.payload)));
        expected.insert(std::string(row.error));
    }
    auto outcomes = settlements_->wait_for(cases.size());
    // A multiset keeps equal texts as separate entries, so a reply that came twice would make the
    // comparison fail.
    std::multiset<std::string> got;
    for (Outcome const& outcome : outcomes) {
        EXPECT_FALSE(outcome.is_resolved);
        // An error that is not a string is kept as its JSON text, so the comparison can show it
        // instead of get throwing.
        got.insert(outcome.value.is_string() ? outcome.value.get<std::string>() : outcome.value.dump());
    }
    EXPECT_EQ(got, expected);
}

boost::asio::awaitable<CommandResult> throwing_body(CommandRequest)
{
    // Suspends first, so the exception comes after the runtime has resumed the coroutine and not
    // while it is being started.
    co_await common::async::sleep_for(1ms);
    throw std::runtime_error("index out of range");
}

TEST_F(DispatcherInvokeTest, ThrowingBodiesRejectTheCallNamingTheCommand)
{
    set_sync("keychain_get", [](CommandRequest&) -> CommandResult { throw std::runtime_error("boom"); });
    // An int is no std::exception and has no text, so the expected message ends after "panicked".
    set_sync("keychain_delete", [](CommandRequest&) -> CommandResult { throw 42; });
    // A body reading its argument as the wrong type is a bug of the same kind.
    set_sync("keychain_set",
        [](CommandRequest& request) -> CommandResult { return Value(request.args.get<bool>("value")); });
    set_async("open_path", throwing_body);
    auto dispatcher = make_dispatcher();

    EXPECT_TRUE(dispatcher.invoke_handler(make_call("keychain_get", R"({"key":"k"})")));
    EXPECT_TRUE(dispatcher.invoke_handler(make_call("keychain_delete", R"({"key":"k"})")));
    EXPECT_TRUE(dispatcher.invoke_handler(make_call("keychain_set", R"({"key":"k","value":"v"})")));
    // None of the exceptions came out of invoke_handler: the three calls settled in place and in
    // order.
    auto sync_outcomes = settlements_->now();
    ASSERT_EQ(sync_outcomes.size(), 3u);
    EXPECT_EQ(sync_outcomes[0].value, error_value("command keychain_get panicked: boom"));
    EXPECT_EQ(sync_outcomes[1].value, error_value("command keychain_delete panicked"));
    EXPECT_EQ(sync_outcomes[2].value,
        error_value("command keychain_set panicked: argument `value` is absent or not declared with this type"));

    EXPECT_TRUE(dispatcher.invoke_handler(make_call("open_path", R"({"path":"/tmp"})")));
    // The count includes the three synchronous outcomes from above, so this call is the fourth, at
    // index 3.
    auto outcomes = settlements_->wait_for(4);
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_FALSE(outcomes[3].is_resolved);
    EXPECT_EQ(outcomes[3].value, error_value("command open_path panicked: index out of range"));
}

boost::asio::awaitable<CommandResult> download_body(CommandRequest request)
{
    // A reference is enough across the suspension below, because request is a by-value parameter
    // and lives in the coroutine's frame.
    auto const& progress = request.args.get<ChannelPtr>("onProgress");
    progress->send(parse_json(R"({"downloaded":1,"total":2,"done":false})"));
    co_await common::async::sleep_for(1ms);
    progress->send(parse_json(R"({"downloaded":2,"total":2,"done":true})"));
    co_return Value("/models/" + request.args.get<std::string>("id"));
}

TEST_F(DispatcherInvokeTest, ChannelArgumentsReachTheBodyAsThePagesChannel)
{
    set_async("download_model", download_body);
    auto dispatcher = make_dispatcher();

    EXPECT_TRUE(
        dispatcher.invoke_handler(make_call("download_model", R"({"id":"qwen","onProgress":"__CHANNEL__:41"})")));

    auto outcomes = settlements_->wait_for(1);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].is_resolved) << outcomes[0].value.dump();
    EXPECT_EQ(outcomes[0].value, Value("/models/qwen"));
    // 41 is the number after the prefix in the payload. The channel was made when the argument was
    // resolved, so a null pointer here would mean the reference was not looked up.
    auto channel = channels_->recorded(41);
    ASSERT_NE(channel, nullptr);
    std::vector<Value> const expected { parse_json(R"({"downloaded":1,"total":2,"done":false})"),
        parse_json(R"({"downloaded":2,"total":2,"done":true})") };
    EXPECT_EQ(channel->messages(), expected);
}

TEST_F(DispatcherInvokeTest, BytesPayloadRunsOnlyCommandsWithoutArguments)
{
    set_sync("device_info", [](CommandRequest&) -> CommandResult { return Value("info"); });
    // This reply would appear if a bytes payload got past the reading of the required key; the
    // command above has no arguments and runs.
    set_sync("keychain_get", [](CommandRequest&) -> CommandResult { return Value("never"); });
    auto dispatcher = make_dispatcher();
    std::vector<std::uint8_t> const bytes { 1, 2, 3 };

    EXPECT_TRUE(dispatcher.invoke_handler(make_payload_call("device_info", InvokePayload(bytes))));
    EXPECT_TRUE(dispatcher.invoke_handler(make_payload_call("keychain_get", InvokePayload(bytes))));

    auto outcomes = settlements_->now();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(outcomes[0].is_resolved);
    EXPECT_EQ(outcomes[0].value, Value("info"));
    EXPECT_FALSE(outcomes[1].is_resolved);
    EXPECT_EQ(outcomes[1].value,
        error_value("invalid args `key` for command `keychain_get`: command keychain_get expected a value for key key "
                    "but the IPC call used a bytes payload"));
}

// A task keeps its own copy of the body: a capturing coroutine lambda stays valid after the
// dispatcher that started it is gone.
TEST_F(DispatcherInvokeTest, TasksOutliveTheDispatcher)
{
    auto release = std::make_shared<std::atomic<bool>>(false);
    std::string const suffix = " done";
    // Captures live in the lambda object and not in the coroutine's frame, so release and suffix
    // are read from the stored body each time the coroutine resumes. Without a copy of that body
    // in the task they would dangle once the dispatcher is destroyed.
    set_async(
        "open_in_default_browser", [release, suffix](CommandRequest request) -> boost::asio::awaitable<CommandResult> {
            auto deadline = std::chrono::steady_clock::now() + settle_timeout;
            // Holds the task until the dispatcher is gone; the deadline lets it end even if
            // release is not set.
            while (!release->load() && std::chrono::steady_clock::now() < deadline)
                co_await common::async::sleep_for(1ms);
            co_return Value(request.args.get<std::string>("url") + suffix);
        });
    {
        // The inner scope destroys the dispatcher while the task is still waiting.
        auto dispatcher = make_dispatcher();
        EXPECT_TRUE(
            dispatcher.invoke_handler(make_call("open_in_default_browser", R"({"url":"https://example.org"})")));
    }
    // Set after the scope has ended, so the read of suffix happens with no dispatcher left.
    release->store(true);

    auto outcomes = settlements_->wait_for(1);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].is_resolved);
    EXPECT_EQ(outcomes[0].value, Value("https://example.org done"));
}

}
}
