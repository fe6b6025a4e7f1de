/*
 * Drives the edge transcription start and stop commands with a fake runtime in place of real
 * speech recognition. A command goes through the harness to the registered bodies, which launch
 * the runner from the shared services or pass a model through the queue in the services' slot. The
 * fake coroutine writes what it receives into a record shared with the test, which waits on that
 * record because the runtime runs apart from the command replies. The fixture must be started
 * before commands are called.
 */
#include "desktop/cloud/edge_transcription_commands.h"

#include "desktop/tests/cloud_commands_harness.h"

#include "common/json/json_value.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace zarn::desktop {
namespace {

using common::json::Value;
using namespace std::chrono_literals;

// What the fake speech runtimes saw: each start, each model id received, each end.
struct RuntimeRecord {
    // The runtime holds this while it touches the fields below. It is not recursive, so add() must
    // not be called with it held.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<std::shared_ptr<const edge::EdgeHost>> hosts;
    std::vector<std::filesystem::path> data_dirs;
    // When set, a runtime ends on its own right after it started.
    bool ends_at_once = false;

    void add(std::string event)
    {
        {
            std::lock_guard lock(mutex);
            events.push_back(std::move(event));
        }
        // Notifying after the lock is released lets a woken waiter take the mutex at once.
        changed.notify_all();
    }

    // Waits until `count` events were recorded; returns them.
    std::vector<std::string> wait_for(std::size_t count)
    {
        std::unique_lock lock(mutex);
        // The count is a minimum, so later events may be returned too. After five seconds the
        // failure is recorded and whatever arrived is still returned, so the caller's own
        // comparison can show it.
        EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return events.size() >= count; })) << "only " << events.size();
        return events;
    }
};

// The parameters are taken by value because the coroutine frame must own them: the runner that
// calls this returns while the coroutine may still be waiting for models.
boost::asio::awaitable<void> fake_runtime(std::shared_ptr<RuntimeRecord> record, std::filesystem::path data_dir,
    std::string model, std::shared_ptr<const edge::EdgeHost> host, TranscribeQueueReceiver models)
{
    bool ends_at_once = false;
    {
        // The block ends the lock before add() below locks the same mutex.
        std::lock_guard lock(record->mutex);
        record->hosts.push_back(host);
        record->data_dirs.push_back(data_dir);
        ends_at_once = record->ends_at_once;
    }
    // The host is told before "start" is recorded, so a test that has seen the "start" event can
    // read the shell's emitted events without another wait.
    host->transcribe_start();
    record->add("start " + model);
    if (ends_at_once) {
        record->add("end");
        co_return;
    }
    for (;;) {
        // An empty result means the queue has ended, which is how a stop command reaches the loop.
        auto next = co_await models.receive();
        if (!next)
            break;
        record->add("model " + *next);
    }
    record->add("end");
}

class CloudEdgeTranscriptionCommandsTest : public ::testing::Test {
protected:
    void start(std::optional<std::filesystem::path> data_home = std::nullopt, SttRuntimeRunner runner = nullptr)
    {
        if (!runner) {
            // The lambda captures the shared pointer, not the fixture, so a runtime still alive
            // during teardown has a valid record to write to.
            runner = [record = record_](std::filesystem::path dir, std::string model,
                         std::shared_ptr<const edge::EdgeHost> host, TranscribeQueueReceiver models) {
                return fake_runtime(record, std::move(dir), std::move(model), std::move(host), std::move(models));
            };
        }
        auto services = std::make_shared<EdgeTranscriptionServices>(EdgeTranscriptionServices {
            .shell = &harness_.shell(),
            .data_folders = harness_.folders(data_home),
            .run_stt_runtime = std::move(runner),
        });
        // Kept so that tests can look into the slot the command bodies use.
        services_ = services;
        harness_.start(
            [services](CommandBodies& bodies) { return register_edge_transcription_commands(bodies, services); });
    }

    void expect_null_reply(std::string command, Value arguments)
    {
        auto const reply = harness_.call(command, std::move(arguments));
        EXPECT_EQ(reply->reply().status, 200) << reply->reply().body_json;
        EXPECT_EQ(reply->body(), Value());
    }

    std::shared_ptr<RuntimeRecord> record_ = std::make_shared<RuntimeRecord>();
    test_support::CloudCommandsHarness harness_ { "zarn-edge-transcription" };
    std::shared_ptr<EdgeTranscriptionServices> services_;
};

TEST_F(CloudEdgeTranscriptionCommandsTest, StartsOneRuntimeAndSendsLaterModelsIntoItsQueue)
{
    start();
    expect_null_reply("edge_transcription_start", Value { { "model", "parakeet-tdt-0.6b-v3" } });
    // The first model arrives as the runner's argument, so it shows up as "start" and not as
    // "model". Later ones come through the queue, even when the same model is named again: one
    // start plus two models gives the three events expected below.
    record_->wait_for(1);
    expect_null_reply("edge_transcription_start", Value { { "model", "parakeet-tdt-0.6b-v3" } });
    expect_null_reply("edge_transcription_start", Value { { "model", "canary-180m-flash" } });
    EXPECT_EQ(record_->wait_for(3),
        (std::vector<std::string> {
            "start parakeet-tdt-0.6b-v3", "model parakeet-tdt-0.6b-v3", "model canary-180m-flash" }));

    std::lock_guard lock(record_->mutex);
    ASSERT_EQ(record_->hosts.size(), 1u);
    EXPECT_EQ(record_->data_dirs[0], harness_.temp() / "data" / "dev.zarn.test");
    // The runtime's own host reports to the web interface.
    ASSERT_FALSE(harness_.shell().emitted().empty());
    EXPECT_EQ(harness_.shell().emitted()[0].event, "zarn://transcribe-start");
}

TEST_F(CloudEdgeTranscriptionCommandsTest, StopEndsTheRuntimeAndALaterStartMakesANewOne)
{
    start();
    // Stopping with no runtime is answered like a normal stop and records nothing.
    expect_null_reply("edge_transcription_stop", Value::object());
    EXPECT_TRUE(record_->events.empty());

    expect_null_reply("edge_transcription_start", Value { { "model", "a" } });
    record_->wait_for(1);
    expect_null_reply("edge_transcription_stop", Value::object());
    EXPECT_EQ(record_->wait_for(2), (std::vector<std::string> { "start a", "end" }));
    expect_null_reply("edge_transcription_stop", Value::object());

    expect_null_reply("edge_transcription_start", Value { { "model", "b" } });
    EXPECT_EQ(record_->wait_for(3).back(), "start b");
    std::lock_guard lock(record_->mutex);
    ASSERT_EQ(record_->hosts.size(), 2u);
    // The record still owns the first host, so its address cannot be reused and different pointers
    // do mean different hosts.
    EXPECT_NE(record_->hosts[0], record_->hosts[1]);
}

TEST_F(CloudEdgeTranscriptionCommandsTest, ARuntimeThatEndedOnItsOwnIsReplacedByTheNextStart)
{
    // Must be set before the first start command, since the runtime copies the flag as it begins.
    // It stays set, so the second runtime ends at once too and four events result.
    record_->ends_at_once = true;
    start();
    expect_null_reply("edge_transcription_start", Value { { "model", "a" } });
    record_->wait_for(2);
    // The task frame (and with it the queue's receiving end) is gone shortly after "end".
    for (int round = 0; round < 500; ++round) {
        // The slot's mutex guards the sender. Until the sender reports closed, a start could still
        // put "b" into the queue of the finished runtime, where nothing would read it. The 500
        // rounds of 1 ms bound the wait.
        std::lock_guard lock(services_->slot->mutex);
        if (services_->slot->sender->is_closed())
            break;
        std::this_thread::sleep_for(1ms);
    }
    expect_null_reply("edge_transcription_start", Value { { "model", "b" } });
    EXPECT_EQ(record_->wait_for(4), (std::vector<std::string> { "start a", "end", "start b", "end" }));
}

TEST_F(CloudEdgeTranscriptionCommandsTest, UnresolvableDataFolderLeavesTheSlotEmpty)
{
    // A plain file where a folder is needed makes folder creation fail with error 20, the Linux
    // code for "Not a directory".
    test::write_file(harness_.temp() / "not-a-folder", "x");
    start(harness_.temp() / "not-a-folder");
    auto const reply = harness_.call("edge_transcription_start", Value { { "model", "a" } });
    EXPECT_EQ(reply->reply().status, 400);
    EXPECT_EQ(reply->body(),
        "resolve app data dir: create folder " + (harness_.temp() / "not-a-folder").string()
            + ": Not a directory (os error 20)");
    std::lock_guard lock(services_->slot->mutex);
    // A sender left behind here would make a later start look as if a runtime were already
    // running.
    EXPECT_FALSE(services_->slot->sender);
}

}
}
