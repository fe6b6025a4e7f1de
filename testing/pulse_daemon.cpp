/*
 * Runs a private PulseAudio server with virtual speakers and a virtual microphone, and makes and
 * measures test tones for it. start() writes a start-up script, spawns the server and asks it for
 * its info until it answers. The environment built on the way, with the server's address added,
 * stays in the object, and pactl() and play_raw() hand it to their programs. The tone functions
 * need no server: they write sine samples and find a frequency by counting sign changes.
 * HungSoundServer stands in for a server that never replies.
 */
#include "testing/pulse_daemon.h"

#include <algorithm>

#include "common/process/run_to_completion.h"
#include "common/process/spawn.h"
#include "testing/temp_folder.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/core.h>
#include <optional>
#include <thread>

namespace zarn::test {

namespace {

namespace process = common::process;

// The server's address is not in this set, because the server is started with it too; start() adds
// the address afterwards, for clients.
std::vector<std::pair<std::string, std::string>> private_environment(std::filesystem::path const& folder)
{
    return {
        { "HOME", folder.string() },
        { "PULSE_RUNTIME_PATH", (folder / "runtime").string() },
        { "PULSE_STATE_PATH", (folder / "state").string() },
        { "XDG_RUNTIME_DIR", (folder / "xdg").string() },
        { "XDG_CONFIG_HOME", (folder / "config").string() },
    };
}

// The order matters: the microphone is a remap of the feed sink's monitor, so the feed must be
// loaded before it, and the defaults name devices loaded above them. Whatever is played into the
// feed sink is heard from the microphone. auth-anonymous lets clients in without a cookie.
std::string server_script(std::filesystem::path const& socket, PulseDaemon::Options const& options)
{
    return fmt::format(
        "load-module module-native-protocol-unix socket={socket} auth-anonymous=1\n"
        "load-module module-null-sink sink_name={speakers} rate={srate} channels={schannels} norewinds=1 "
        "sink_properties=device.description=Speakers\n"
        "load-module module-null-sink sink_name={feed} rate={mrate} channels={mchannels} norewinds=1 "
        "sink_properties=device.description=Microphone_feed\n"
        "load-module module-remap-source master={feed}.monitor source_name={mic} "
        "source_properties=device.description=Test_microphone\n"
        "set-default-sink {speakers}\n"
        "set-default-source {mic}\n",
        fmt::arg("socket", socket.string()), fmt::arg("speakers", PulseDaemon::speakers_sink),
        fmt::arg("srate", options.speakers_rate), fmt::arg("schannels", options.speakers_channels),
        fmt::arg("feed", PulseDaemon::mic_feed_sink), fmt::arg("mrate", options.mic_rate),
        fmt::arg("mchannels", options.mic_channels), fmt::arg("mic", PulseDaemon::mic_source));
}

}

std::expected<std::unique_ptr<PulseDaemon>, std::string> PulseDaemon::start(
    std::filesystem::path const& folder, Options const& options)
{
    std::error_code error;
    for (char const* sub : { "runtime", "state", "xdg", "config" }) {
        std::filesystem::create_directories(folder / sub, error);
        if (error)
            return std::unexpected(fmt::format("create {}: {}", (folder / sub).string(), error.message()));
        std::filesystem::permissions(folder / sub, std::filesystem::perms::owner_all, error);
    }
    const std::filesystem::path socket = folder / "native";
    const std::filesystem::path script = folder / "server.pa";
    write_file(script, server_script(socket, options));

    auto environment = private_environment(folder);
    // -n skips the default script, so the devices are those of our own script. --exit-idle-time=-1
    // keeps the server up while no client is connected, and --daemonize=no keeps it as our direct
    // child.
    auto daemon = process::spawn(process::SpawnOptions {
        .program = "pulseaudio",
        .arguments = { "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
            "--log-target=stderr", "--log-level=error", "-F", script.string() },
        .environment_removals = { "PULSE_SERVER", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS" },
        .environment_additions = environment,
        .stdin_mode = process::Stdio::Null,
        .stdout_mode = process::Stdio::Null,
        .stderr_mode = process::Stdio::Null,
    });
    if (!daemon)
        return std::unexpected(daemon.error().message());

    const std::string server = "unix:" + socket.string();
    environment.emplace_back("PULSE_SERVER", server);
    // Owned from here on, so each failure below ends the server through the destructor.
    std::unique_ptr<PulseDaemon> started(new PulseDaemon(std::move(*daemon), server, std::move(environment)));

    auto const deadline = std::chrono::steady_clock::now() + options.start_limit;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked before asking, so a server that died is reported at once and not after the whole
        // time limit.
        if (auto exited = started->daemon_.try_wait(); exited && *exited)
            return std::unexpected(std::string("pulseaudio exited during start-up"));
        auto info = started->pactl({ "info" });
        if (info)
            return started;
        // Kept for the time-out message, which then says why the last attempt failed.
        last = info.error();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::unexpected(
        fmt::format("pulseaudio did not answer within {} ms: {}", options.start_limit.count(), last));
}

PulseDaemon::PulseDaemon(
    process::Child daemon, std::string server, std::vector<std::pair<std::string, std::string>> environment)
    : daemon_(std::move(daemon))
    , server_(std::move(server))
    , environment_(std::move(environment))
{
}

PulseDaemon::~PulseDaemon()
{
    // The environment goes back first, so this process no longer names the server when it is
    // killed. A destructor has nobody to report a failed kill to, so the result is dropped.
    environment_changes_.restore();
    (void)daemon_.kill_and_reap();
}

void PulseDaemon::export_server()
{
    environment_changes_.set("PULSE_SERVER", server_);
}

// Returns what the program printed. When it ran but failed, the error is its own error output,
// which start() passes on if the server never answers.
std::expected<std::string, std::string> PulseDaemon::pactl(std::vector<std::string> arguments) const
{
    auto run = process::run_to_completion(
        process::SpawnOptions {
            .program = "pactl",
            .arguments = std::move(arguments),
            .environment_additions = environment_,
            .stdin_mode = process::Stdio::Null,
        },
        process::RunLimits { .time_limit = std::chrono::milliseconds(5000) });
    if (!run)
        return std::unexpected(run.error());
    if (!run->status.success())
        return std::unexpected(run->stderr_bytes);
    return run->stdout_bytes;
}

// Returns while the sound is still playing; the caller owns the player and decides when to wait
// for it. A raw file has no header, so rate and channels must be those it was made with, or the
// pitch and speed come out wrong.
std::expected<process::Child, std::string> PulseDaemon::play_raw(
    std::string_view sink, std::filesystem::path const& raw_file, std::uint32_t rate, std::uint16_t channels) const
{
    auto child = process::spawn(process::SpawnOptions {
        .program = "pacat",
        .arguments = { "--playback", "--raw", "--format=s16le", fmt::format("--rate={}", rate),
            fmt::format("--channels={}", channels), fmt::format("--device={}", sink), "--latency-msec=500",
            raw_file.string() },
        .environment_additions = environment_,
        .stdin_mode = process::Stdio::Null,
        .stdout_mode = process::Stdio::Null,
        .stderr_mode = process::Stdio::Null,
    });
    if (!child)
        return std::unexpected(child.error().message());
    return std::move(*child);
}

// Every channel gets the same sample, interleaved by frame. Half a second at 48000 Hz in stereo is
// 24000 frames, or 96000 bytes. The amplitude must stay within 1.0, which peaks at 32767, the
// largest 16-bit sample.
std::string sine_s16le(double frequency, std::uint32_t rate, double seconds, std::uint16_t channels, double amplitude)
{
    auto const frames = static_cast<std::size_t>(seconds * rate);
    std::string bytes;
    bytes.reserve(frames * channels * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        double const value = amplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / rate);
        auto const sample = static_cast<std::int16_t>(std::lround(value * 32767.0));
        for (std::uint16_t c = 0; c < channels; ++c) {
            // Low byte first, as s16le asks on any machine: 0x1234 becomes 34 12, and -2 becomes
            // fe ff.
            bytes.push_back(static_cast<char>(sample & 0xff));
            bytes.push_back(static_cast<char>((sample >> 8) & 0xff));
        }
    }
    return bytes;
}

namespace {

// A tone changes sign twice per cycle, so half the changes over the length in seconds is its
// frequency: 176 changes in 0.2 s give 440 Hz. Zero counts as positive. One change more or less in
// such a window moves the result by 2.5 Hz.
template <typename Sample>
double crossing_frequency(std::vector<Sample> const& samples, std::size_t from, std::size_t count, double rate)
{
    int crossings = 0;
    for (std::size_t i = from + 1; i < from + count; ++i)
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    return crossings / 2.0 / (static_cast<double>(count) / rate);
}

// One figure per fifth of a second, in order: at 48000 Hz a window is 9600 samples and one second
// gives five figures. A shorter rest at the end is left out.
template <typename Sample>
std::vector<double> window_frequencies(std::vector<Sample> const& samples, double rate)
{
    auto const window = static_cast<std::size_t>(rate / 5);
    std::vector<double> figures;
    // A rate below 5 gives a window of zero, and the loop below would never advance.
    if (window == 0)
        return figures;
    for (std::size_t from = 0; from + window <= samples.size(); from += window)
        figures.push_back(crossing_frequency(samples, from, window, rate));
    return figures;
}

// Takes the median of the windows, so a few spoiled by a gap or a click do not shift the result:
// 440, 0, 440, 437.5 and 440 still give 440, where a mean would give 351.5.
template <typename Sample>
double windowed_tone_frequency(std::vector<Sample> const& samples, double rate)
{
    auto const window = static_cast<std::size_t>(rate / 5);
    // Fewer than two windows leave nothing to choose between, so the whole recording is measured
    // as one.
    if (window == 0 || samples.size() < 2 * window)
        return crossing_frequency(samples, 0, samples.size(), rate);
    std::vector<double> figures = window_frequencies(samples, rate);
    // Only the middle figure has to be in its sorted place. With an even count it is the upper of
    // the two middle ones.
    std::nth_element(figures.begin(), figures.begin() + static_cast<std::ptrdiff_t>(figures.size() / 2), figures.end());
    return figures[figures.size() / 2];
}

}

double tone_frequency(std::vector<std::int16_t> const& samples, double rate)
{
    return windowed_tone_frequency(samples, rate);
}

// Only signs are looked at, so samples scaled to 1.0 and 16-bit samples of the same tone measure
// alike.
double tone_frequency(std::vector<double> const& samples, double rate)
{
    return windowed_tone_frequency(samples, rate);
}

// Figure k covers the fifth of a second that starts at k / 5 s, which shows where in a recording
// the tone changed or broke off.
std::vector<double> tone_window_frequencies(std::vector<std::int16_t> const& samples, double rate)
{
    return window_frequencies(samples, rate);
}

std::vector<double> tone_window_frequencies(std::vector<double> const& samples, double rate)
{
    return window_frequencies(samples, rate);
}

// The kernel completes connections into the listen queue and nothing here accepts them, so a
// client connects and then waits for an answer that does not come. The path must not exist yet,
// because bind does not replace a file.
std::expected<HungSoundServer, std::string> HungSoundServer::listen(std::filesystem::path const& path)
{
    int const listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0) {
        // Read before close(), which may overwrite errno.
        std::string const cause = std::strerror(errno);
        ::close(listener);
        return std::unexpected(fmt::format("listen on {}: {}", path.string(), cause));
    }
    return HungSoundServer(listener, "unix:" + path.string());
}

HungSoundServer::HungSoundServer(int listener, std::string address)
    : listener_(listener)
    , address_(std::move(address))
{
}

// The moved-from object is left with -1, so its destructor does not close the descriptor that now
// belongs to this one.
HungSoundServer::HungSoundServer(HungSoundServer&& other) noexcept
    : listener_(std::exchange(other.listener_, -1))
    , address_(std::move(other.address_))
{
}

HungSoundServer::~HungSoundServer()
{
    if (listener_ >= 0)
        ::close(listener_);
}

}
