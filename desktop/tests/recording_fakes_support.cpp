/*
 * Plays the part of the capture threads for the recording tests and builds the context they run
 * in. Each fake body copies its script under the lock, writes the scripted samples to a real WAV
 * file, reports readiness and then waits to be stopped: the system audio by a flag, the microphone
 * by a request that carries the reply channel. The harness connects these bodies to a fake shell,
 * an upload queue in a temporary folder and recorded UI calls. The WAV helpers prepare input files
 * and read results back.
 */
#include "desktop/tests/recording_fakes_support.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/json/json_value.h"
#include "desktop/recording/wav_file.h"

namespace zarn::desktop::recording::test {

// The returned bodies hold a plain pointer to this object, so it must outlive each run started
// from them.
CaptureBodies FakeCapture::bodies()
{
    return CaptureBodies {
        .system_audio = [this](SystemAudioInputs inputs) -> std::expected<void, std::string> {
            FakeSystemScript script;
            {
                std::lock_guard lock(mutex_);
                script = system;
            }
            // Counts in its destructor so that every return below is included, the early failures
            // as well as a normal stop.
            struct CountEnd {
                std::atomic<int>& ended;
                ~CountEnd() { ++ended; }
            } count_end { system_runs_ended_ };
            // Returns with nothing sent on the readiness channel; the sender goes away together
            // with the inputs.
            if (script.exits_before_readiness)
                return {};
            if (script.readiness_error) {
                inputs.readiness.send(std::unexpected(*script.readiness_error));
                return std::unexpected(*script.readiness_error);
            }
            auto writer
                = WavWriter::create(inputs.sys_wav_path, WavFormat { .channels = 1, .sample_rate = script.file_rate });
            if (!writer || !writer->write_header())
                return std::unexpected("fake system writer failed");
            for (std::int16_t sample : script.samples)
                (void)writer->write_sample(sample);
            inputs.readiness.send({});
            // Nothing but the flag ends this wait, so a test that gets this far has to set it or
            // the thread can't be joined.
            while (!inputs.stop_flag->load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Leaves before finalize() is called, unlike the microphone body, which finalizes
            // first and then reports its scripted stop error.
            if (script.result_error)
                return std::unexpected(*script.result_error);
            auto finished = writer->finalize();
            if (!finished)
                return std::unexpected(finished.error());
            return {};
        },
        .microphone =
            [this](MicRecorderInputs inputs) {
                FakeMicScript script;
                {
                    std::lock_guard lock(mutex_);
                    script = mic;
                    // Noted before the early exits, so a run that fails to start still shows which
                    // device it was asked for.
                    last_input_device_ = inputs.input_device;
                }
                if (script.exits_before_readiness)
                    return;
                if (script.readiness_error) {
                    inputs.readiness.send(std::unexpected(*script.readiness_error));
                    return;
                }
                auto writer = WavWriter::create(
                    inputs.mic_wav_path, WavFormat { .channels = 1, .sample_rate = script.file_rate });
                // This body returns nothing, so the readiness channel is its way to report a
                // writer failure.
                if (!writer || !writer->write_header()) {
                    inputs.readiness.send(std::unexpected(std::string("fake mic writer failed")));
                    return;
                }
                for (std::int16_t sample : script.samples)
                    (void)writer->write_sample(sample);
                // The reported rate stays 16000 whatever the script's file rate is: a script with
                // 48000 writes a 48000 Hz file and still answers 16000.
                inputs.readiness.send(std::uint32_t { 16000 });
                std::optional<MicStopRequest> request = inputs.stop.receive();
                if (!request)
                    return;
                // Runs before finalize(), so the hook meets the file while it is still being
                // written.
                if (script.before_reply)
                    script.before_reply();
                if (script.drops_reply)
                    return;
                auto finished = writer->finalize();
                if (script.stop_error) {
                    request->send(std::unexpected(*script.stop_error));
                    return;
                }
                if (!finished) {
                    request->send(std::unexpected("wav finalize: " + finished.error()));
                    return;
                }
                // The duration is the scripted number and isn't worked out from the samples: with
                // the defaults it is 1.25 s for a file without samples.
                request->send(script.duration_secs);
            },
    };
}

std::optional<std::string> FakeCapture::last_input_device() const
{
    std::lock_guard lock(mutex_);
    return last_input_device_;
}

RecordingHarness::RecordingHarness()
{
    std::filesystem::create_directories(temp / "local");
    journal->install_path(temp / "local" / "upload_journal.jsonl");
    queue = std::make_shared<UploadQueue>(clock, journal);
    queue->install_manifest_path(temp / "local" / "upload_queue.json");
    queue->install_manifest(Manifest {});

    platform::shell::ShellHooks hooks;
    // Reads the member at call time, so a test can set it after construction; until then each
    // invoke is refused with false.
    hooks.invoke = [this](platform::shell::InvokeCall call) { return invoke && invoke(std::move(call)); };
    shell = std::make_unique<platform::shell::ShellFake>(std::move(hooks));
    EXPECT_TRUE(shell->create_window({ .label = "main", .page = "index.html" }));

    // The UI callbacks share ownership of this list and don't refer to the harness.
    auto calls = ui_calls;
    RecordingServices services;
    // A plain pointer: the shell has to outlive the context, which the order of the harness's
    // members ensures for the harness's own reference.
    services.shell = shell.get();
    services.ui = RecordingUi {
        .on_recording_started = [calls] { calls->push_back("started"); },
        .reset_recording_ui = [calls] { calls->push_back("reset"); },
        .hide_recorder_bar = [calls] { calls->push_back("hide-bar"); },
    };
    services.capture = capture->bodies();
    services.upload_queue = queue;
    services.clock = clock;
    std::filesystem::path const documents_folder = documents();
    std::filesystem::path const local_folder = temp / "local";
    services.folders = RecordingFolders {
        .documents_dir
        = [documents_folder]() -> std::expected<std::filesystem::path, std::string> { return documents_folder; },
        .local_data_dir
        = [local_folder]() -> std::expected<std::filesystem::path, std::string> { return local_folder; },
        .product_short_name = "Zarn",
    };
    services.screen = screen;
    context = std::make_shared<RecordingContext>(
        RecordingContext { std::make_shared<RecordingStore>(), std::move(services) });
}

std::vector<std::string> RecordingHarness::drain_events()
{
    // Posted work can itself emit events, so it has to run before the list is read.
    shell->run_posted();
    std::vector<std::string> names;
    for (auto const& event : shell->emitted()) {
        if (event.event == "recording:state")
            names.push_back("recording:state/" + event.payload["phase"].get<std::string>());
        else
            names.push_back(event.event);
    }
    return names;
}

// For example, ramp(1002, 10) gives 10 to 1009 and then 10 and 11. The highest step adds 999, so
// `first` may be at most 31768 if the values are to stay in 16 bits.
std::vector<std::int16_t> ramp(std::size_t count, std::int16_t first)
{
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<std::int16_t>(first + static_cast<std::int16_t>(i % 1000));
    return samples;
}

// The samples go out in the order given, so stereo input must already be interleaved. A failed
// ASSERT leaves this helper alone; the calling test goes on.
void write_wav(std::filesystem::path const& path, std::uint16_t channels, std::uint32_t rate,
    std::vector<std::int16_t> const& samples)
{
    auto writer = WavWriter::create(path, WavFormat { .channels = channels, .sample_rate = rate });
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(writer->write_header());
    for (std::int16_t sample : samples)
        ASSERT_TRUE(writer->write_sample(sample));
    ASSERT_TRUE(writer->finalize());
}

// A file that can't be opened fails the test and gives zero channels, zero rate and no samples.
WavContent read_wav(std::filesystem::path const& path)
{
    WavContent content;
    auto reader = WavReader::open(path);
    EXPECT_TRUE(reader) << reader.error();
    if (!reader)
        return content;
    content.channels = reader->format().channels;
    content.rate = reader->format().sample_rate;
    for (;;) {
        auto sample = reader->read_sample();
        EXPECT_TRUE(sample) << sample.error();
        // An error and the end of the file both stop the loop; the samples read up to then are
        // kept.
        if (!sample || !*sample)
            break;
        content.samples.push_back(**sample);
    }
    return content;
}

}
