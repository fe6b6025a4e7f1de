// A real PulseAudio server for tests, headless and private: `pulseaudio -n` with a script of our
// own, its runtime, state and home folders inside the given folder, anonymous access on a socket in
// that folder. Nothing of the user's own sound setup is touched.
//
// The script sets up:
// - "zarn_speakers": a null sink, the default sink (its monitor is what the machine "plays");
// - "zarn_mic_feed": a null sink that tests play the microphone's sound into;
// - "zarn_mic": that sink's monitor remapped as an ordinary source, the default source.
// Both null sinks run without rewinds: with rewinds, a remapped monitor stalls now and then when a
// player joins the sink, and a test would see no audio for seconds.
//
//     zarn::test::TempFolder folder { "zarn-pulse" };
//     auto pulse = zarn::test::PulseDaemon::start(folder.path());
//     ASSERT_TRUE(pulse) << pulse.error();
//     (*pulse)->export_server();                                    // PULSE_SERVER for this process
//     auto player = (*pulse)->play_raw(PulseDaemon::mic_feed_sink, tone_file, 44100, 1);
//
// Destroying the object kills the server (and every player) and reaps it. Needs pulseaudio and
// pacat/pactl on the PATH. Not thread-safe; call it from the test's main thread, which must
// outlive the children (they die with it).
#pragma once

#include "common/process/child.h"
#include "testing/scoped_environment.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::test {

class PulseDaemon {
public:
    static constexpr std::string_view speakers_sink = "zarn_speakers";
    static constexpr std::string_view mic_feed_sink = "zarn_mic_feed";
    static constexpr std::string_view mic_source = "zarn_mic";

    struct Options {
        std::uint32_t speakers_rate = 48000;
        std::uint16_t speakers_channels = 2;
        std::uint32_t mic_rate = 44100;
        std::uint16_t mic_channels = 1;
        // Until `pactl info` answers.
        std::chrono::milliseconds start_limit { 15'000 };
    };

    static std::expected<std::unique_ptr<PulseDaemon>, std::string> start(
        std::filesystem::path const& folder, Options const& options);
    static std::expected<std::unique_ptr<PulseDaemon>, std::string> start(std::filesystem::path const& folder)
    {
        return start(folder, Options {});
    }

    ~PulseDaemon();
    PulseDaemon(PulseDaemon const&) = delete;
    PulseDaemon& operator=(PulseDaemon const&) = delete;

    // "unix:/…/native".
    std::string const& server() const { return server_; }
    // Sets PULSE_SERVER of this process to this server, until this object goes.
    void export_server();

    // Runs pactl against this server; its standard output, or the error with its standard error.
    std::expected<std::string, std::string> pactl(std::vector<std::string> arguments) const;

    // Plays a raw file of signed 16-bit little-endian samples into a sink with pacat, in real time.
    // The child ends at the end of the file; destroying it stops the sound. The server holds half a
    // second of the file ahead of the sink, so a player that a loaded machine does not schedule
    // for a while never runs dry: an underrun would put silence into the sound a test measures.
    std::expected<common::process::Child, std::string> play_raw(
        std::string_view sink, std::filesystem::path const& raw_file, std::uint32_t rate, std::uint16_t channels) const;

private:
    PulseDaemon(common::process::Child daemon, std::string server,
        std::vector<std::pair<std::string, std::string>> environment);

    common::process::Child daemon_;
    std::string server_;
    std::vector<std::pair<std::string, std::string>> environment_;
    ScopedEnvironment environment_changes_;
};

// A hung sound server: a Unix socket at `path` that takes connections into its backlog and never
// answers, for the time limits of the clients. Closed when destroyed.
class HungSoundServer {
public:
    static std::expected<HungSoundServer, std::string> listen(std::filesystem::path const& path);
    HungSoundServer(HungSoundServer&& other) noexcept;
    HungSoundServer& operator=(HungSoundServer&&) = delete;
    ~HungSoundServer();

    // The server address for PULSE_SERVER or a client's server argument: "unix:{path}".
    std::string const& address() const { return address_; }

private:
    HungSoundServer(int listener, std::string address);
    int listener_;
    std::string address_;
};

// A sine tone as raw signed 16-bit little-endian samples, the same value on every channel.
std::string sine_s16le(
    double frequency, std::uint32_t rate, double seconds, std::uint16_t channels = 1, double amplitude = 0.5);

// The frequency of a tone in mono samples at `rate`, from their zero crossings (two a period): the
// median over 200 ms windows, so that a dropped fragment of a real sound server's stream (a busy
// test machine) skews one window rather than the whole figure.
double tone_frequency(std::vector<std::int16_t> const& samples, double rate);
double tone_frequency(std::vector<double> const& samples, double rate);

// The same figure for every whole 200 ms window, in order: a tone recorded without a gap or a
// splice keeps every window at its frequency, where a few milliseconds of inserted silence pull
// one window well below it.
std::vector<double> tone_window_frequencies(std::vector<std::int16_t> const& samples, double rate);
std::vector<double> tone_window_frequencies(std::vector<double> const& samples, double rate);

}
