// The PulseAudio capture facility against a real, private server (testing/pulse_daemon.h).
#include "platform/audio/pulse_capture_facility.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/audio/pulse_connection.h"
#include "platform/tests/capture_conformance.h"
#include "testing/pulse_daemon.h"
#include "testing/suite_daemon.h"
#include "testing/temp_folder.h"

namespace zarn::platform::audio {
namespace {

using namespace std::chrono_literals;
using zarn::test::PulseDaemon;

// Appends a buffer of signed 16-bit little-endian samples.
void append_i16(std::vector<std::int16_t>& samples, std::span<const std::byte> data)
{
    // The low byte comes first: 0x34 0x12 gives 0x1234. The bound i + 1 drops a single byte left
    // over at the end instead of reading past the buffer.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
        samples.push_back(static_cast<std::int16_t>(
            std::to_integer<unsigned>(data[i]) | (std::to_integer<unsigned>(data[i + 1]) << 8)));
}

// The static daemon gives the tests of this suite one common server, while the facility is made
// anew for each test. A test therefore starts with a facility that has asked nothing yet, which
// the counting of connections further down relies on.
class AudioPulseFacility : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto started = daemon_.start("zarn-pulse");
        ASSERT_TRUE(started) << started.error();
    }

    static void TearDownTestSuite() { daemon_.stop(); }

    void SetUp() override
    {
        // Comes before the first use of the daemon, since without a server there is no address to
        // give the facility.
        if (!daemon_.get())
            GTEST_SKIP() << "no PulseAudio server";
        facility_ = make_pulse_capture_facility({}, daemon_->server());
    }

    static inline zarn::test::SuiteDaemon<PulseDaemon> daemon_;
    std::shared_ptr<CaptureFacility> facility_;
};

TEST_F(AudioPulseFacility, ListsSourcesWithoutMonitorsAndNamesTheDefaults)
{
    EXPECT_EQ(facility_->host_name(), "pulse");
    auto devices = facility_->input_devices();
    ASSERT_TRUE(devices) << devices.error();
    // The speakers' monitor exists on this server as well, yet the list has one entry: monitors
    // are left out of the inputs and reached through default_output_loopback().
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ(devices->front().id.value(), PulseDaemon::mic_source);
    EXPECT_EQ(devices->front().description.value_or(""), "Test_microphone");

    auto fallback = facility_->default_input_device();
    ASSERT_TRUE(fallback) << fallback.error();
    ASSERT_TRUE(fallback->has_value());
    EXPECT_EQ((*fallback)->id.value(), PulseDaemon::mic_source);

    auto loopback = facility_->default_output_loopback();
    ASSERT_TRUE(loopback) << loopback.error();
    EXPECT_EQ(loopback->id.value(), "zarn_speakers.monitor");
    EXPECT_EQ(loopback->native_rate, 48000u);
    EXPECT_EQ(loopback->native_channels, 2);
    EXPECT_EQ(loopback->native_format, SampleFormat::I16);

    auto configs = facility_->supported_configs(devices->front());
    ASSERT_TRUE(configs) << configs.error();
    // Looks through the whole list, so the test does not depend on the order of the ranges.
    bool has_16k_f32 = false;
    for (auto const& range : *configs)
        has_16k_f32 |= range.format == SampleFormat::F32 && range.min_rate == 16000 && range.channels == 1;
    EXPECT_TRUE(has_16k_f32);
}

TEST_F(AudioPulseFacility, DefaultFacilityFindsTheServerThroughTheEnvironment)
{
    // Must precede the making of the facility, which gets no address here and has to find the
    // server through the environment.
    daemon_->export_server();
    auto devices = make_pulse_capture_facility()->input_devices();
    ASSERT_TRUE(devices) << devices.error();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ(devices->front().id.value(), PulseDaemon::mic_source);
}

TEST_F(AudioPulseFacility, RecordsWhatIsPlayedIntoTheMicrophoneAtTheRequestedRate)
{
    auto mic = facility_->default_input_device().value().value();
    // The callback runs on another thread while this one sleeps, so the samples need the lock.
    // These variables are declared before the stream and so are destroyed after it.
    std::mutex mutex;
    std::vector<std::int16_t> samples;
    std::atomic<int> calls = 0;
    auto stream = facility_->open_stream(
        mic, StreamConfig { 1, 16000, SampleFormat::I16, 0 },
        [&](std::span<const std::byte> data) {
            ++calls;
            std::lock_guard lock(mutex);
            append_i16(samples, data);
        },
        [](std::string const& error) { ADD_FAILURE() << error; });
    ASSERT_TRUE(stream) << stream.error();

    // Declared before the player and so destroyed after it, which keeps the file in place while
    // the player may still read it.
    zarn::test::TempFolder tone_folder("zarn-tone");
    // The tone lasts 1.5 s, longer than the 0.8 s of recording, so it does not run out before the
    // pause.
    zarn::test::write_file(tone_folder / "tone.raw", zarn::test::sine_s16le(440.0, 44100, 1.5));
    auto player = daemon_->play_raw(PulseDaemon::mic_feed_sink, tone_folder / "tone.raw", 44100, 1);
    ASSERT_TRUE(player) << player.error();
    ASSERT_TRUE((*stream)->play());
    std::this_thread::sleep_for(800ms);
    ASSERT_TRUE((*stream)->pause());
    (*stream)->close();
    // Taken once close() has returned; a callback still arriving in the next 50 ms would raise the
    // count and fail the test.
    int const after_close = calls;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls, after_close);

    std::lock_guard lock(mutex);
    // Skip the silence before the player's first samples reached the source.
    auto first = std::find_if(samples.begin(), samples.end(), [](std::int16_t v) { return std::abs(v) > 1000; });
    ASSERT_NE(first, samples.end()) << "calls " << calls << " samples " << samples.size();
    std::vector<std::int16_t> tone(first, samples.end());
    // 4000 samples are a quarter of a second at 16000 Hz, out of about 12800 in the 0.8 s
    // recorded, which leaves room for a player that starts late.
    ASSERT_GT(tone.size(), 4000u) << "too little audio: " << samples.size();
    // Measured at the capture rate, not the 44100 Hz of the file: a stream delivered at the wrong
    // rate would show up as a shifted frequency.
    EXPECT_NEAR(zarn::test::tone_frequency(tone, 16000.0), 440.0, 10.0);
}

// The test microphone (a remapped monitor) pushes about every 45 ms; a caller stream takes what
// arrived at most once an interval, and nothing is lost by waiting: the pause at the end hands over
// the rest, so the samples cover the whole time the stream played.
TEST_F(AudioPulseFacility, ACallerStreamHandsAudioOverAtMostOnceAnIntervalAndKeepsAllOfIt)
{
    PulseTimings timings;
    timings.hand_over_interval = 200ms;
    auto facility = make_pulse_capture_facility(timings, daemon_->server());
    auto mic = facility->default_input_device().value().value();
    // Needs no lock, because a caller stream runs its callback inside deliver_arrived() and
    // pause(), both called on this thread.
    std::vector<std::int16_t> samples;
    auto stream = facility->open_caller_stream(
        mic, StreamConfig { 1, 16000, SampleFormat::I16, 0 },
        [&](std::span<const std::byte> data) { append_i16(samples, data); },
        [](std::string const& error) { ADD_FAILURE() << error; });
    ASSERT_TRUE(stream) << stream.error();
    zarn::test::TempFolder tone_folder("zarn-tone");
    zarn::test::write_file(tone_folder / "tone.raw", zarn::test::sine_s16le(440.0, 44100, 3.0));
    auto player = daemon_->play_raw(PulseDaemon::mic_feed_sink, tone_folder / "tone.raw", 44100, 1);
    ASSERT_TRUE(player) << player.error();

    ASSERT_TRUE((*stream)->play());
    auto const started = std::chrono::steady_clock::now();
    int handing_passes = 0;
    while (std::chrono::steady_clock::now() - started < 1600ms) {
        // A call may return without having handed anything over, so a pass counts when the samples
        // have grown.
        std::size_t const before = samples.size();
        (*stream)->deliver_arrived(1s);
        if (samples.size() > before)
            ++handing_passes;
    }
    // Has to come before the samples are counted, as it hands over what arrived since the last
    // pass.
    ASSERT_TRUE((*stream)->pause());
    // Read after the pause, so the time covers the audio handed over there. If it comes to 1.7 s,
    // the check below asks for more than (1.7 - 0.3) * 16000 = 22400 samples.
    std::chrono::duration<double> const played = std::chrono::steady_clock::now() - started;
    (*stream)->close();

    // 1.6 s at one pass an interval, and the first; a pass per push would be about 35.
    EXPECT_LE(handing_passes, 10);
    // 1600 / 200 gives 8 passes and the first makes 9, so the upper bound leaves one to spare; the
    // lower one allows for a slow machine but still shows that audio came in steps.
    EXPECT_GE(handing_passes, 4);
    // The source runs in real time from the start; a server that started it a little late may
    // have less, never a fragment's worth less per pass.
    EXPECT_GT(static_cast<double>(samples.size()), (played.count() - 0.3) * 16000.0)
        << samples.size() << " samples for " << played.count() << " s";
}

// A wake ends the pause between two hand-overs at once, as it ends the wait for audio.
TEST_F(AudioPulseFacility, AWakeEndsTheCallerStreamsPauseBetweenHandOvers)
{
    PulseTimings timings;
    // Far longer than the test may take, so the second deliver_arrived() cannot return in time by
    // reaching the end of the interval.
    timings.hand_over_interval = 20s;
    auto facility = make_pulse_capture_facility(timings, daemon_->server());
    auto mic = facility->default_input_device().value().value();
    auto stream = facility->open_caller_stream(
        mic, StreamConfig { 1, 16000, SampleFormat::I16, 0 }, [](std::span<const std::byte>) {},
        [](std::string const& error) { ADD_FAILURE() << error; });
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    (*stream)->deliver_arrived(1s);
    // The delay gives this thread time to enter the second deliver_arrived(), so that the wake
    // meets a call already waiting.
    std::thread waker([&] {
        std::this_thread::sleep_for(100ms);
        (*stream)->wake();
    });
    auto const started = std::chrono::steady_clock::now();
    (*stream)->deliver_arrived(60s);
    // 10 s lies below both the 20 s interval and the 60 s wait, so neither of them running out can
    // pass for the wake.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // Joined before the close, because the waker uses the stream.
    waker.join();
    (*stream)->close();
}

TEST_F(AudioPulseFacility, SourceThatDisappearsReportsAStreamError)
{
    // On success pactl prints the index of the loaded module, which is needed below to unload it.
    auto module = daemon_->pactl({ "load-module", "module-null-sink", "sink_name=zarn_gone" });
    ASSERT_TRUE(module) << module.error();
    CaptureDevice gone;
    // A null sink brings a monitor source named after it; unloading the sink takes that source
    // away under the running stream.
    gone.id = std::string("zarn_gone.monitor");
    std::atomic<bool> failed = false;
    std::string error;
    std::mutex mutex;
    auto stream = facility_->open_stream(
        gone, StreamConfig { 2, 48000, SampleFormat::F32, 0 }, [](std::span<const std::byte>) {},
        [&](std::string const& text) {
            std::lock_guard lock(mutex);
            // The text is stored before the flag is raised, so a test that sees the flag finds the
            // error complete.
            error = text;
            failed = true;
        });
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    std::string index = *module;
    // Strips the newline pactl prints after the index, which would otherwise become part of the
    // argument.
    while (!index.empty() && (index.back() == '\n' || index.back() == ' '))
        index.pop_back();
    ASSERT_TRUE(daemon_->pactl({ "unload-module", index }));
    // Waits up to 200 * 10 ms = 2 s, as the error arrives from another thread some time after the
    // unload.
    for (int i = 0; i < 200 && !failed; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(failed);
    std::lock_guard lock(mutex);
    // rfind from position 0 tests for a prefix; the reason after it is left open.
    EXPECT_EQ(error.rfind("record stream ended: ", 0), 0u) << error;
    // Pausing a failed stream succeeds (nothing flows any more); playing it again does not.
    EXPECT_TRUE((*stream)->pause());
    EXPECT_FALSE((*stream)->play());
}

TEST_F(AudioPulseFacility, UnknownSourceFailsToOpen)
{
    CaptureDevice missing;
    missing.id = std::string("zarn_nothing");
    // The failure comes from opening, before any play(), and names the source, so the empty
    // callbacks are never needed.
    auto stream = facility_->open_stream(missing, StreamConfig {}, {}, {});
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().rfind("record from zarn_nothing: ", 0), 0u) << stream.error();
    auto configs = facility_->supported_configs(missing);
    ASSERT_FALSE(configs);
    EXPECT_EQ(configs.error(), "source zarn_nothing no longer exists");
}

// The facility's clients on the server, from `pactl list clients`.
int facility_clients(PulseDaemon const& daemon)
{
    // pactl is a client itself while it lists, so the count goes by the facility's application
    // name and not by the number of entries.
    auto listed = daemon.pactl({ "list", "clients" });
    EXPECT_TRUE(listed) << listed.error();
    int count = 0;
    std::string const name = std::string("application.name = \"") + pulse_client_name + "\"";
    // After a failed listing the search runs over an empty string, finds nothing and ends before
    // `listed` is dereferenced.
    for (std::size_t at = listed.value_or("").find(name); at != std::string::npos; at = listed->find(name, at + 1))
        ++count;
    return count;
}

// Waits for the server to see a client go (its hang-up and a later question race).
bool facility_clients_become(PulseDaemon const& daemon, int expected)
{
    // Up to 60 pauses of 50 ms, 3 s besides the time pactl takes. The count is asked once more at
    // the end, so a change during the last pause still counts.
    for (int i = 0; i < 60 && facility_clients(daemon) != expected; ++i)
        std::this_thread::sleep_for(50ms);
    return facility_clients(daemon) == expected;
}

TEST_F(AudioPulseFacility, QuestionsAndACallerStreamShareOneConnection)
{
    auto mic = facility_->default_input_device();
    ASSERT_TRUE(mic && *mic) << (mic ? "no default" : mic.error());
    ASSERT_TRUE(facility_->supported_configs(**mic));
    ASSERT_TRUE(facility_->input_devices());
    // Three questions have been asked by now, and a connection for each would show as 3.
    EXPECT_EQ(facility_clients(*daemon_.get()), 1);
    auto stream = facility_->open_caller_stream(
        **mic, StreamConfig { 1, 16000, SampleFormat::I16, 0 }, [](std::span<const std::byte>) {},
        [](std::string const& error) { ADD_FAILURE() << error; });
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(facility_clients(*daemon_.get()), 1);
    // The stream took the connection over: the next question opens one of its own.
    ASSERT_TRUE(facility_->input_devices());
    EXPECT_EQ(facility_clients(*daemon_.get()), 2);
    (*stream)->close();
    // Closing the stream ends the connection it took over; the one left belongs to the question
    // asked in between.
    EXPECT_TRUE(facility_clients_become(*daemon_.get(), 1));
}

TEST(AudioPulseKeptConnection, AServerThatWentAwayIsConnectedAgain)
{
    zarn::test::TempFolder folder("zarn-pulse-again");
    auto first = PulseDaemon::start(folder.path() / "pulse");
    // This test starts servers of its own instead of using the suite's, because it has to end one
    // in the middle; a machine that cannot start one skips it.
    if (!first)
        GTEST_SKIP() << first.error();
    auto facility = make_pulse_capture_facility({}, (*first)->server());
    // Asked to make the facility connect, so that there is a kept connection to lose.
    ASSERT_TRUE(facility->input_devices());
    // The kept connection's server ends; another one listens at the same address.
    first->reset();
    // The same folder gives the same address, the one the facility was made with.
    auto second = PulseDaemon::start(folder.path() / "pulse");
    ASSERT_TRUE(second) << second.error();
    auto listed = facility->input_devices();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), 1u);
    // The new server sees one client, so connecting again left no second connection behind.
    EXPECT_EQ(facility_clients(**second), 1);
}

TEST(AudioPulseTimeLimits, MissingAndStuckServersFailWithinTheLimit)
{
    zarn::test::TempFolder folder("zarn-pulse-stuck");
    PulseTimings timings;
    // A short limit keeps the test quick and appears in the expected message below.
    timings.connect_timeout = 300ms;
    // No socket exists at this path, so the connect fails for lack of a server; the stuck server
    // below has a listener, and there the limit must end the wait.
    auto missing = make_pulse_capture_facility(timings, "unix:" + (folder / "none").string());
    auto listed = missing->input_devices();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().rfind("connect to sound server: ", 0), 0u) << listed.error();

    auto hung = zarn::test::HungSoundServer::listen(folder / "stuck");
    ASSERT_TRUE(hung) << hung.error();
    auto stuck = make_pulse_capture_facility(timings, hung->address());
    auto const before = std::chrono::steady_clock::now();
    auto loopback = stuck->default_output_loopback();
    auto const took = std::chrono::steady_clock::now() - before;
    ASSERT_FALSE(loopback);
    EXPECT_EQ(loopback.error(), "connect to sound server: timed out after 300 ms");
    // Ten times the limit, enough for a loaded machine while still catching a wait that ignores
    // it.
    EXPECT_LT(took, 3s);
}

// The private server as the conformance suite's machine: a tone played into the microphone's feed
// sink, a null sink loaded and unloaded as the source that goes away.
class PulseHarness {
public:
    static void set_up_suite()
    {
        auto started = daemon_.start("zarn-pulse-conformance");
        ASSERT_TRUE(started) << started.error();
    }
    static void tear_down_suite() { daemon_.stop(); }
    // To be asked before a harness is made: facility_ is initialised from the daemon's address,
    // which needs a running server.
    static std::optional<std::string> skip_reason()
    {
        if (!daemon_.get())
            return "no PulseAudio server";
        return std::nullopt;
    }

    ~PulseHarness()
    {
        // Covers a test that added the source but did not remove it; the server outlives the
        // harness, and the sink would stay loaded for the next one.
        if (module_)
            (void)daemon_->pactl({ "unload-module", *module_ });
    }

    CaptureFacility& facility() { return *facility_; }
    std::string microphone() const { return std::string(PulseDaemon::mic_source); }
    std::string output_monitor() const { return std::string(PulseDaemon::speakers_sink) + ".monitor"; }

    void play_tone(double frequency)
    {
        // 5 s of tone, written to folder_, which is declared before player_ and so is still there
        // when the player is destroyed.
        zarn::test::write_file(folder_ / "tone.raw", zarn::test::sine_s16le(frequency, 44100, 5.0));
        auto player = daemon_->play_raw(PulseDaemon::mic_feed_sink, folder_ / "tone.raw", 44100, 1);
        ASSERT_TRUE(player) << player.error();
        // Kept in the harness so that the player's handle outlasts this call.
        player_.emplace(std::move(*player));
    }

    std::string add_vanishing_source()
    {
        auto module = daemon_->pactl({ "load-module", "module-null-sink", "sink_name=zarn_gone" });
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used
        // in a function that returns one. After a failure the index is empty.
        EXPECT_TRUE(module) << module.error();
        std::string index = module.value_or("");
        while (!index.empty() && (index.back() == '\n' || index.back() == ' '))
            index.pop_back();
        module_ = index;
        return "zarn_gone.monitor";
    }
    void remove_source(std::string const&)
    {
        // Without a source added first there is no module to unload; the id is ignored because the
        // harness tracks one at a time.
        ASSERT_TRUE(module_);
        auto unloaded = daemon_->pactl({ "unload-module", *module_ });
        EXPECT_TRUE(unloaded) << unloaded.error();
        // Forgets the index so that the destructor does not unload the module a second time.
        module_.reset();
    }

private:
    static inline zarn::test::SuiteDaemon<PulseDaemon> daemon_;
    std::shared_ptr<CaptureFacility> facility_ = make_pulse_capture_facility({}, daemon_->server());
    zarn::test::TempFolder folder_ { "zarn-tone" };
    std::optional<common::process::Child> player_;
    std::optional<std::string> module_;
};

}

namespace conformance {
// Runs the same typed cases as the fake's harness does, here against a real server.
INSTANTIATE_TYPED_TEST_SUITE_P(Pulse, CaptureConformance, PulseHarness);
}

}
