/*
 * Runs cloud inference end to end: a fake cloud sends an "inference_request" over the WebSocket
 * link, the handler passes it to LocalInferenceServices, which talks to a fake llama server, and
 * the replies return as "inference_result" messages. A test calls start() first, then usually
 * configure() to pick the model, then send() and finished() to exchange messages. The scenario
 * last written decides how the fake llama answers a chat. Results are read from up to three
 * places: the replies the cloud received, the requests the fake llama recorded, and the inference
 * log.
 */
#include "edge-core/ws/inference.h"

#include "common/async/runtime.h"
#include "common/http/http_client.h"
#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "edge-core/llama/local_inference.h"
#include "edge-core/logs/edge_log.h"
#include "edge-core/tests/ws_recording_host.h"
#include "edge-core/ws/link_state.h"
#include "edge-core/ws/ws_client.h"
#include "edge-core/ws/ws_link.h"
#include "testing/eventually.h"
#include "testing/fake_cloud.h"
#include "testing/fake_llama.h"
#include "testing/temp_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace zarn::edge {
namespace {

using namespace std::chrono_literals;
using common::json::Value;
using test::RecordingHost;
using zarn::test::eventually;
using zarn::test::FakeCloud;
using zarn::test::FakeLlama;
using zarn::test::ScopedEnvironment;

constexpr char const* token = "inference-token";

// The tool calls arrive out of order, index 1 before index 0, so that the completion can show they
// are sorted by index. The last chunk has no choices and carries the token counts, 9 and 4, that
// end up in the log.
std::string const chat_scenario = R"({"chat": {"done": true, "lines": [
    "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"hm\"}}]}",
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}",
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"b\",\"function\":{\"name\":\"g\",\"arguments\":\"{}\"}}]}}]}",
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"a\",\"function\":{\"name\":\"f\",\"arguments\":\"[1]\"}}]}}]}",
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":4}}"
]}})";

// One delta followed by a pause of 1500 ms holds the inference slot long enough for other requests
// to queue up behind it, and well past the 300 ms wait limit used in the last test.
std::string const slow_scenario = R"({"chat": {"done": true, "lines": [
    "data: {\"choices\":[{\"delta\":{\"content\":\"slow\"}}]}", {"delay_ms": 1500}
]}})";

class CloudInferenceTest : public testing::Test {
protected:
    // Builds the chain from the back: the model side first, then the fake cloud and the handlers,
    // and the link last, so that an arriving request finds its services in place.
    void start(InferenceSlotLimits limits = {})
    {
        fake.point_environment(environment);
        fake.write_scenario(chat_scenario);
        local = std::make_shared<LocalInferenceServices>(limits);
        auto client = common::http::HttpClient::create();
        ASSERT_TRUE(client) << client.error();
        local->launch
            = default_llama_launch_settings(std::make_shared<common::http::HttpClient const>(std::move(*client)));
        local->launch.timings.health_poll_interval = 20ms;
        auto const& row = local->catalog.at(0);
        // Installs the file of the first catalogue row alone, which is the default model of
        // configure(). Other models therefore count as not downloaded.
        zarn::test::install_sparse_model(data.path() / "models" / row.file, row.size, row.sha256);

        auto cloud = FakeCloud::start();
        ASSERT_TRUE(cloud) << cloud.error();
        cloud_ = std::move(*cloud);
        auto ws_client = WsClient::create();
        ASSERT_TRUE(ws_client) << ws_client.error();
        auto handlers = std::make_shared<WsHandlerTable>();
        handlers->handle_inference_request = inference_request_handler(
            std::make_shared<InferenceRequestServices const>(InferenceRequestServices { .local = local,
                .blocking_executor = runtime_.blocking_executor(),
                .transfer_executor = runtime_.transfer_executor() }));
        auto services = std::make_shared<WsLinkServices>();
        services->executor = runtime_.executor();
        services->client = *ws_client;
        services->handlers = handlers;
        ws_link_connect(
            state_, services, WsHandlerContext { .data_dir = data.path(), .host = host_ }, cloud_->url(), token);
        ASSERT_TRUE(cloud_->wait_until([](auto const& connections) { return !connections.empty(); }, 10s));
        // A connection seen by the cloud does not yet mean that the link has reported itself open,
        // so this also waits for the status after "connecting".
        ASSERT_TRUE(eventually([&] { return host_->statuses().size() >= 2; }));
    }

    ~CloudInferenceTest() override
    {
        // runtime_ is declared before host_, state_ and cloud_ and would be destroyed after them.
        // The explicit shutdown stops the link's work while they still exist.
        ws_link_disconnect(*state_, {});
        runtime_.shutdown();
    }

    // May be called again while the link runs: a request is judged by the model set at that time,
    // as the test of the refusals shows.
    void configure(std::string model = "qwen3.5-4b-q4")
    {
        local->config.set(EdgeInferenceConfig { std::move(model), {} });
    }

    void send(Value const& message) { ASSERT_TRUE(cloud_->send_text(common::json::write(message))); }

    static Value request(std::string const& id)
    {
        return Value { { "type", "inference_request" }, { "request_id", id },
            { "messages", Value::array({ Value { { "role", "user" }, { "content", "hello" } } }) } };
    }

    // The "inference_result" messages of `id` received so far.
    std::vector<Value> results(std::string const& id) const
    {
        std::vector<Value> found;
        // Goes through the received texts afresh on each call and keeps their order, so back() is
        // the newest reply. Texts that are not JSON objects are skipped.
        for (auto const& text : cloud_->received_without_pings()) {
            auto parsed = common::json::parse(text);
            if (parsed && parsed->is_object() && parsed->value("request_id", "") == id)
                found.push_back(std::move(*parsed));
        }
        return found;
    }

    // Waits for the last message of `id` (a completion or an error) and returns them all.
    std::vector<Value> finished(std::string const& id)
    {
        // A timeout is recorded as a failure of the test, and whatever has arrived by then is
        // still returned.
        EXPECT_TRUE(eventually([&] {
            auto const all = results(id);
            return !all.empty() && (all.back().contains("done") || all.back().contains("error"));
        })) << id;
        return results(id);
    }

    std::vector<Value> log_entries() const
    {
        std::vector<Value> entries;
        for (auto const& line : tail_edge_log(data.path(), std::string("inference"), 100))
            entries.push_back(line["entry"]);
        return entries;
    }

    FakeLlama fake;
    ScopedEnvironment environment;
    zarn::test::TempFolder data { "zarn-cloud-inference" };
    common::async::Runtime runtime_;
    std::shared_ptr<LocalInferenceServices> local;
    std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
    std::shared_ptr<LinkState> state_ = std::make_shared<LinkState>();
    std::unique_ptr<FakeCloud> cloud_;
};

TEST_F(CloudInferenceTest, StreamsDeltasThenTheCompletionAndRecordsIt)
{
    start();
    configure();
    Value message = request("r1");
    message["tools"] = Value::array({ Value { { "type", "function" } } });
    // Larger than the u32 maximum of 4294967295. Wrapping would turn it into 705032704, so the two
    // outcomes are easy to tell apart.
    message["max_tokens"] = 5'000'000'000ull;
    message["enable_thinking"] = true;
    message["conversation_id"] = "c-7";
    send(message);

    auto const replies = finished("r1");
    std::vector<std::string> texts;
    for (auto const& reply : replies)
        texts.push_back(common::json::write(reply));
    // The five scenario lines become three messages. Tool calls and token usage cause no message
    // of their own: the calls are collected and sent with the completion, a (index 0) before b
    // (index 1).
    EXPECT_EQ(texts,
        (std::vector<std::string> { R"({"action":"inference_result","request_id":"r1","thinking_delta":"hm"})",
            R"({"action":"inference_result","request_id":"r1","delta":"Hi"})",
            R"({"action":"inference_result","request_id":"r1","done":true,"tool_calls":[{"id":"a","name":"f","arguments":"[1]"},{"id":"b","name":"g","arguments":"{}"}]})" }));
    // The record may be made after the completion has reached the cloud, so wait for it before
    // reading the log.
    ASSERT_TRUE(eventually([&] { return host_->inference_logs().size() == 1; }));
    EXPECT_EQ(host_->inference_starts(), 1u);

    auto const entries = log_entries();
    ASSERT_EQ(entries.size(), 1u);
    Value entry = entries[0];
    // The duration differs from run to run: check its type, then overwrite it with 0 so that the
    // rest can be compared as text.
    EXPECT_TRUE(entry["durationMs"].is_number_integer());
    entry["durationMs"] = 0;
    // max_tokens above u32 clamps rather than wrapping.
    EXPECT_EQ(common::json::write(entry),
        R"({"source":"backend","model":"qwen3.5-4b-q4","messageCount":1,"toolCount":1,"maxTokens":4294967295,"ctxSize":16384,)"
        R"("durationMs":0,"conversationId":"c-7","status":"ok","toolsCalled":2,"promptTokens":9,"completionTokens":4})");
    EXPECT_EQ(host_->inference_logs().at(0)["status"], "ok");
    auto const requests = fake.records("request");
    ASSERT_EQ(requests.size(), 1u);
    // The clamped value has to reach the llama server too, not just the log.
    EXPECT_THAT(requests[0]["body"].get<std::string>(), testing::HasSubstr(R"("max_tokens":4294967295,)"));
}

TEST_F(CloudInferenceTest, RefusalsBeforeTheChatLeaveNoRecord)
{
    start();
    send(request("unconfigured"));
    EXPECT_EQ(finished("unconfigured").back(),
        (Value { { "action", "inference_result" }, { "request_id", "unconfigured" },
            { "error", "edge inference not configured" } }));

    // This name and the next one get the same error: the answer does not tell an unknown model
    // from one whose file is missing.
    configure("not-in-the-catalogue");
    send(request("unknown"));
    EXPECT_EQ(finished("unknown").back()["error"], "edge model not downloaded");
    configure("gemma-4-e2b-q4");
    send(request("absent"));
    EXPECT_EQ(finished("absent").back()["error"], "edge model not downloaded");

    // Without a string request id there is no answer at all.
    Value numeric = request("x");
    numeric["request_id"] = 7;
    send(numeric);
    configure();
    // A normal request sent after the numeric one. Waiting for its completion gives the earlier
    // message time to be answered, so the missing reply means more than a late one.
    send(request("after"));
    finished("after");
    for (auto const& text : cloud_->received_without_pings())
        EXPECT_THAT(text, testing::Not(testing::HasSubstr(R"("request_id":7)")));
    // The single record belongs to "after": the three refusals and the ignored request wrote none,
    // and none of them reached the llama server.
    EXPECT_EQ(log_entries().size(), 1u);
    EXPECT_TRUE(fake.records("request").size() == 1u);
}

TEST_F(CloudInferenceTest, ContextOverflowCarriesItsCode)
{
    start();
    configure();
    // Replaces the scenario written by start(). The chat fails before any delta, so the error is
    // the one and only reply.
    fake.write_scenario(
        R"({"chat": {"status": 400, "body": "{\"error\":{\"code\":400,\"type\":\"exceed_context_size_error\"}}"}})");
    send(request("big"));
    auto const replies = finished("big");
    ASSERT_EQ(replies.size(), 1u);
    // The error text quotes the server's body in full, while error_code gives the cloud a fixed
    // word to test instead of searching that text.
    EXPECT_EQ(common::json::write(replies[0]),
        R"({"action":"inference_result","request_id":"big","error":"llama-server returned 400: {\"error\":{\"code\":400,\"type\":\"exceed_context_size_error\"}}","error_code":"context_overflow"})");
    ASSERT_TRUE(eventually([&] { return log_entries().size() == 1; }));
    EXPECT_EQ(log_entries()[0]["status"], "error");
    EXPECT_EQ(log_entries()[0]["error"], replies[0]["error"]);
}

TEST_F(CloudInferenceTest, OneRunsFourWaitTheSixthIsRefused)
{
    start();
    configure();
    fake.write_scenario(slow_scenario);
    send(request("q1"));
    // q1 must have reached the llama server before the scenario is replaced; otherwise it could
    // run the quick one and free the slot too early.
    ASSERT_TRUE(eventually([&] { return fake.records("request").size() == 1; }));
    fake.write_scenario(chat_scenario);
    for (auto const* id : { "q2", "q3", "q4", "q5" })
        send(request(id));
    // Sent does not mean queued. Waiting for a count of four makes sure that q6 meets a full
    // queue: one running plus four waiting.
    ASSERT_TRUE(eventually([&] { return local->inference_slot.waiting() == 4; }));
    send(request("q6"));
    EXPECT_EQ(finished("q6").back()["error"], "edge busy: inference queue full");
    // The refusal of q6 must not disturb the others: q1 finishes and the four waiting requests
    // then get their turn.
    for (auto const* id : { "q1", "q2", "q3", "q4", "q5" })
        EXPECT_TRUE(finished(id).back().contains("done")) << id;
    EXPECT_EQ(local->inference_slot.waiting(), 0u);
}

TEST_F(CloudInferenceTest, AWaitPastTheLimitTimesOut)
{
    // The slot is held for about 1500 ms and a waiter gives up after 300 ms, so "second" times out
    // long before "first" is done.
    start(InferenceSlotLimits { .max_waiting = 4, .wait_limit = 300ms });
    configure();
    fake.write_scenario(slow_scenario);
    send(request("first"));
    ASSERT_TRUE(eventually([&] { return fake.records("request").size() == 1; }));
    send(request("second"));
    EXPECT_EQ(finished("second").back()["error"], "edge busy: timed out waiting for the inference slot");
    // A waiter that gives up leaves the running request alone, and the count below shows that its
    // place in the queue is released.
    EXPECT_TRUE(finished("first").back().contains("done"));
    EXPECT_EQ(local->inference_slot.waiting(), 0u);
}

}
}
