// The PulseAudio microphone probe against a real, private server (testing/pulse_daemon.h): parecord
// plays the other programs, the capture facility our own recording.
#include "platform/audio/microphone_use.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include <unistd.h>

#include "common/process/spawn.h"
#include "platform/audio/pulse_capture_facility.h"
#include "platform/tests/microphone_use_conformance.h"
#include "testing/pulse_daemon.h"
#include "testing/suite_daemon.h"
#include "testing/temp_folder.h"

namespace zarn::platform::audio {
namespace {

using namespace std::chrono_literals;
using zarn::test::PulseDaemon;

// One server for the tests of this file, started at first use, ended with the process.
zarn::test::SuiteDaemon<PulseDaemon>& pulse()
{
    // The static is built on the first call and later calls return the same object, so the tests
    // share one server. A failed start is reported here but does not stop the caller: get() may
    // still be null afterwards, and a call that finds it null tries the start again.
    static zarn::test::SuiteDaemon<PulseDaemon> daemon;
    if (!daemon.get()) {
        auto started = daemon.start("zarn-pulse-mic-use");
        EXPECT_TRUE(started) << started.error();
    }
    return daemon;
}

// Records `source` of `server` with parecord into /dev/null until the child goes.
common::process::Child parecord(std::string const& server, std::string_view source)
{
    // The server is named explicitly, so the recorder cannot end up on the desktop's own server.
    // Only the spawn is checked here. The child connects in its own time, which is why tests wait
    // with poll_until after calling this.
    auto child = common::process::spawn({ .program = "parecord",
        .arguments = { "--server=" + server, "--device=" + std::string(source), "--raw", "/dev/null" },
        .stdin_mode = common::process::Stdio::Null,
        .stdout_mode = common::process::Stdio::Null,
        .stderr_mode = common::process::Stdio::Null });
    EXPECT_TRUE(child) << child.error().message();
    return std::move(*child);
}

common::process::Child parecord(std::string_view source)
{
    // Needs a started server, because the address is read through get(); a test that calls this
    // first asserts that get() is not null.
    return parecord(pulse().get()->server(), source);
}

// Plays the parts the shared conformance suite asks for. Other programs are separate parecord
// processes, while our own recording is a stream opened inside this process, so the probe meets
// both kinds of client on one server.
struct PulseDriver {
    // Probe and facility get the same address, otherwise the probe would watch a server on which
    // we never record. The null checks let construction finish when the server did not start;
    // pulse() has reported that failure by then.
    PulseDriver()
        : probe_(make_pulse_microphone_use_probe({}, pulse().get() ? pulse().get()->server() : std::string()))
        , facility_(make_pulse_capture_facility({}, pulse().get() ? pulse().get()->server() : std::string()))
    {
    }

    MicrophoneUseProbe& probe() { return *probe_; }
    void other_program_records_microphone() { recorders_.push_back(parecord(PulseDaemon::mic_source)); }
    // A PulseAudio monitor source carries what an output plays, so this is a recording that does
    // not touch the microphone.
    void other_program_records_monitor() { recorders_.push_back(parecord("zarn_speakers.monitor")); }
    void we_record_microphone()
    {
        CaptureDevice mic;
        mic.id = std::string(PulseDaemon::mic_source);
        // The two callbacks do nothing: the tests need the stream to exist on the server, not its
        // samples.
        auto stream = facility_->open_stream(
            mic, StreamConfig { 1, 16000, SampleFormat::I16, 0 }, [](auto) {}, [](auto) {});
        ASSERT_TRUE(stream) << stream.error();
        ASSERT_TRUE((*stream)->play());
        // Kept only once play() has succeeded. A failed ASSERT returns from this method early and
        // leaves stream_ as it was.
        stream_ = std::move(*stream);
    }
    // Call we_record_microphone() first; until then stream_ is null.
    void we_pause_our_recording() { ASSERT_TRUE(stream_->pause()); }
    void stop_all()
    {
        recorders_.clear();
        stream_.reset();
    }

    std::shared_ptr<MicrophoneUseProbe> probe_;
    std::shared_ptr<CaptureFacility> facility_;
    std::vector<common::process::Child> recorders_;
    // Declared last and so destroyed first, before the facility that opened it.
    std::unique_ptr<CaptureStream> stream_;
};

// How many clients of the server run this process's pid: the probe's connection shows as one.
int our_clients()
{
    // A failed listing gives -1, which no expected count can equal, so it cannot pass for "no
    // clients".
    auto listed = pulse().get()->pactl({ "list", "clients" });
    if (!listed)
        return -1;
    // The quotes on both sides make the match exact: pid 12 is found neither in "123" nor in
    // "412".
    const std::string needle = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
    int count = 0;
    for (std::size_t at = listed->find(needle); at != std::string::npos; at = listed->find(needle, at + 1))
        ++count;
    return count;
}

TEST(MicrophoneUsePulse, PollsOverOneConnection)
{
    ASSERT_NE(pulse().get(), nullptr);
    auto recorder = parecord(PulseDaemon::mic_source);
    auto probe = make_pulse_microphone_use_probe({}, pulse().get()->server());
    // The recorder may not have connected yet, so the first answer is waited for. After that the
    // state is steady and each of the 20 polls must give it at once.
    ASSERT_EQ(conformance::poll_until(*probe, { true, true }), (MicrophoneUse { true, true }));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(probe->poll(), (MicrophoneUse { true, true }));
    // The recorder has a pid of its own and is not counted. A probe that left a connection behind
    // at each poll would give more than 1, and one that disconnected after each poll would give 0.
    EXPECT_EQ(our_clients(), 1);
}

TEST(MicrophoneUsePulse, ReconnectsAfterTheServerGoesAndAnotherComes)
{
    // The probe's address is a link that the test points at one server, then at none, then at
    // another: a dropped connection and a failed connect both give way to a fresh connection.
    zarn::test::TempFolder folder("zarn-mic-use-reconnect");
    auto const link = folder / "native";
    // Drops the "unix:" prefix, so "unix:/tmp/a/native" makes a link to "/tmp/a/native". The old
    // link goes first because create_symlink fails on an existing name; removing a link that is
    // not there yet is no error.
    auto point_at = [&](std::string const& server) {
        std::filesystem::remove(link);
        std::filesystem::create_symlink(server.substr(std::string("unix:").size()), link);
    };
    auto probe = make_pulse_microphone_use_probe({}, "unix:" + link.string());
    // The link does not exist yet, so this poll covers the failed connect before any server has
    // been seen.
    EXPECT_EQ(probe->poll(), MicrophoneUse {});

    zarn::test::TempFolder first_folder("zarn-pulse-first");
    auto first = PulseDaemon::start(first_folder.path());
    ASSERT_TRUE(first) << first.error();
    point_at((*first)->server());
    auto first_recorder = parecord((*first)->server(), PulseDaemon::mic_source);
    EXPECT_EQ(conformance::poll_until(*probe, { true, true }), (MicrophoneUse { true, true }));

    // Resets the pointer inside the result, which ends the first server. The link stays and now
    // leads nowhere.
    first->reset();
    EXPECT_EQ(conformance::poll_until(*probe, {}), MicrophoneUse {});

    zarn::test::TempFolder second_folder("zarn-pulse-second");
    auto second = PulseDaemon::start(second_folder.path());
    ASSERT_TRUE(second) << second.error();
    point_at((*second)->server());
    auto second_recorder = parecord((*second)->server(), PulseDaemon::mic_source);
    EXPECT_EQ(conformance::poll_until(*probe, { true, true }), (MicrophoneUse { true, true }));
}

TEST(MicrophoneUsePulse, MissingAndStuckServersCountAsNotInUseWithinTheLimits)
{
    zarn::test::TempFolder folder("zarn-mic-use-stuck");
    MicrophoneUseTimings timings;
    // Short limits keep the test quick and leave a wide margin below: connecting and one call add
    // up to 600 ms, against the 3 s allowed for a poll.
    timings.connect_timeout = 300ms;
    timings.call_timeout = 300ms;
    auto missing = make_pulse_microphone_use_probe(timings, "unix:" + (folder / "none").string());
    EXPECT_EQ(missing->poll(), MicrophoneUse {});

    auto hung = zarn::test::HungSoundServer::listen(folder / "stuck");
    ASSERT_TRUE(hung) << hung.error();
    auto stuck = make_pulse_microphone_use_probe(timings, hung->address());
    // The second round checks that a probe which has already run into its limit still answers in
    // time on the next poll.
    for (int i = 0; i < 2; ++i) {
        auto const before = std::chrono::steady_clock::now();
        EXPECT_EQ(stuck->poll(), MicrophoneUse {});
        EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    }
}

}
}

namespace zarn::platform::audio::conformance {
using PulseImplementations = ::testing::Types<zarn::platform::audio::PulseDriver>;
// Stands in the suite's own namespace because the macro refers to names that the suite's
// registration defined there.
INSTANTIATE_TYPED_TEST_SUITE_P(MicrophoneUsePulse, MicrophoneUseConformance, PulseImplementations);
}
