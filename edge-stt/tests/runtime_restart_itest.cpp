// A speech runtime whose process is killed (SIGKILL) in the middle of a job: a child run of this
// binary transcribes three jobs (slowed down, so the kill lands mid-job) and "sends" its cloud
// messages by appending them to a file; the parent kills it, checks that every job.json it read
// meanwhile was whole, starts a second child run and kills that one once every job has its final
// message. The interrupted job resumes after its done chunks, and no job's result is sent twice.
#include "edge-stt/runtime/speech_runtime.h"

#include "common/async/join_handle.h"
#include "common/async/runtime.h"
#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/process/spawn.h"
#include "common/time/clock_system.h"
#include "edge-stt/realtime/pcm_wav.h"
#include "speech_stand_in_models.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zarn::stt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char child_folder_variable[] = "ZARN_SPEECH_CRASH_FOLDER";
constexpr std::size_t job_count = 3;
constexpr float job_seconds = 12.0f;

// Appends each cloud message as one line; a line written before a kill stays in the file.
class FileHost final : public TranscriptionHost {
public:
    explicit FileHost(fs::path const& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600))
    {
    }
    ~FileHost() override { ::close(fd_); }
    void transcribe_start() const override { }
    void transcribe_status(std::string_view) const override { }
    void transcribe_log(common::json::Value) const override { }
    void append_edge_log(std::string_view, common::json::Value const&) const override { }
    bool send_to_cloud(common::json::Value message) const override
    {
        auto const line = common::json::write(message) + "\n";
        return ::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

private:
    int fd_;
};

// The real engine, slowed down per chunk so that a job takes a while.
class SlowEngine final : public RecognitionEngine {
public:
    explicit SlowEngine(std::unique_ptr<RecognitionEngine> engine)
        : engine_(std::move(engine))
    {
    }
    std::expected<RecognitionResult, std::string> recognize(std::span<float const> samples) override
    {
        std::this_thread::sleep_for(40ms);
        return engine_->recognize(samples);
    }

private:
    std::unique_ptr<RecognitionEngine> engine_;
};

void run_child(fs::path const& work)
{
    common::async::Runtime runtime;
    OnnxRuntimeSetup onnx;
    CudaProbeState probe;
    auto catalog = std::make_shared<SpeechModelCatalog const>(test::install_stand_in_models(work));
    auto services = std::make_shared<SpeechRuntimeServices>(SpeechRuntimeServices {
        .executor = runtime.executor(),
        .blocking_executor = runtime.blocking_executor(),
        .catalog = catalog,
        .clock = std::make_shared<common::SystemClock>(),
        .load_models =
            [&](SttModelLoadRequest const& request) {
                return stt_model_load_task(request, SttModelLoadServices { .onnx = onnx, .cuda_probe = probe });
            },
        .make_engine = [](Recognizer recognizer) -> std::unique_ptr<RecognitionEngine> {
            return std::make_unique<SlowEngine>(sherpa_recognition_engine(std::move(recognizer)));
        },
        // One-second chunks: a job is a dozen chunks.
        .pipeline_limits = PipelineLimits { .long_context_cap_s = 1.0f },
    });
    auto host = std::make_shared<FileHost const>(work / "cloud.log");
    auto [control, receiver] = common::async::make_channel<std::string>();
    auto task = common::async::spawn(runtime.executor(),
        run_stt_runtime(work, ProviderPreference::Cpu, host, std::string(test::stand_in_model_id), std::move(receiver),
            services, SpeechRuntimeTimings { .tick = 50ms }));
    // Runs until killed.
    std::this_thread::sleep_for(300s);
}

std::vector<common::json::Value> cloud_messages(fs::path const& work)
{
    std::vector<common::json::Value> messages;
    std::ifstream in(work / "cloud.log");
    std::string line;
    while (std::getline(in, line)) {
        auto value = common::json::parse(line);
        if (value)
            messages.push_back(std::move(*value));
    }
    return messages;
}

std::size_t count_where(
    std::vector<common::json::Value> const& messages, std::function<bool(common::json::Value const&)> const& test)
{
    std::size_t n = 0;
    for (auto const& message : messages)
        n += test(message) ? 1 : 0;
    return n;
}

bool is_final(common::json::Value const& message)
{
    return message.value("done", false) == true;
}

TEST(RuntimeRestart, AJobInterruptedByAKillIsResumedAndReportedOnce)
{
    if (char const* folder = std::getenv(child_folder_variable)) {
        run_child(folder);
        return;
    }
    zarn::test::TempFolder temp("zarn-speech-crash");
    fs::path const work = temp.path();
    (void)test::install_stand_in_models(work);
    fs::path const jobs = work / "transcribe";
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < job_count; ++i) {
        std::string const id = "job" + std::to_string(i);
        fs::create_directories(jobs / id);
        std::string pcm;
        for (std::size_t n = 0; n < static_cast<std::size_t>(job_seconds * 16000); ++n) {
            auto const v = static_cast<std::int16_t>(7000.0 * std::sin(0.03 * static_cast<double>(n)));
            pcm += static_cast<char>(v & 0xff);
            pcm += static_cast<char>((v >> 8) & 0xff);
        }
        zarn::test::write_file(jobs / id / "audio.wav", pcm16_wav(pcm, 16000));
        Job job;
        job.id = id;
        job.audio_file = "audio.wav";
        job.ws_request_id = "req-" + id;
        ASSERT_TRUE(write_job_json(jobs, job).has_value());
        ids.push_back(id);
    }

    std::error_code ignored;
    auto const self = fs::read_symlink("/proc/self/exe", ignored);
    auto spawn_child = [&] {
        return common::process::spawn(common::process::SpawnOptions {
            .program = self.string(),
            .arguments = { "--gtest_filter=RuntimeRestart.AJobInterruptedByAKillIsResumedAndReportedOnce" },
            .environment_additions = { { child_folder_variable, work.string() } },
            .stdout_mode = common::process::Stdio::Null,
        });
    };

    // Every record read while the child writes is whole.
    auto read_all_records = [&] {
        for (auto const& id : ids) {
            auto job = read_job_json(jobs, id);
            ASSERT_TRUE(job.has_value()) << job.error();
        }
    };

    auto first = spawn_child();
    ASSERT_TRUE(first.has_value()) << first.error().message();
    // Kill it once the second job is under way: the first is done, the second part-way.
    auto const deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        read_all_records();
        auto const messages = cloud_messages(work);
        if (count_where(messages, [](auto const& m) { return m.contains("progress"); }) >= 16)
            break;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(first->kill_group(SIGKILL).has_value());
    (void)first->wait();
    read_all_records();

    auto const before = cloud_messages(work);
    std::size_t const finals_before = count_where(before, is_final);
    ASSERT_GE(finals_before, 1u);
    ASSERT_LT(finals_before, job_count);
    std::map<std::string, std::size_t> done_before;
    for (auto const& id : ids) {
        auto job = read_job_json(jobs, id);
        ASSERT_TRUE(job.has_value());
        if (job->status == JobStatus::Running)
            for (auto const& chunk : job->chunks)
                done_before[id] += chunk.done ? 1 : 0;
    }
    ASSERT_FALSE(done_before.empty()) << "the kill landed between jobs";

    auto second = spawn_child();
    ASSERT_TRUE(second.has_value()) << second.error().message();
    auto const second_deadline = std::chrono::steady_clock::now() + 120s;
    while (
        std::chrono::steady_clock::now() < second_deadline && count_where(cloud_messages(work), is_final) < job_count) {
        read_all_records();
        std::this_thread::sleep_for(10ms);
    }
    // A little longer, so that a duplicate would have time to arrive.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(second->kill_group(SIGKILL).has_value());
    (void)second->wait();

    auto const all = cloud_messages(work);
    for (auto const& id : ids) {
        SCOPED_TRACE(id);
        std::string const request = "req-" + id;
        EXPECT_EQ(
            count_where(all, [&](auto const& m) { return m.value("request_id", "") == request && is_final(m); }), 1u);
        auto job = read_job_json(jobs, id);
        ASSERT_TRUE(job.has_value());
        EXPECT_EQ(job->status, JobStatus::Completed);
    }
    // The interrupted job went on after its done chunks: its first progress in the second run
    // counts past them.
    for (auto const& [id, done] : done_before) {
        std::string const request = "req-" + id;
        for (std::size_t i = before.size(); i < all.size(); ++i)
            if (all[i].value("request_id", "") == request && all[i].contains("progress")) {
                EXPECT_GT(all[i]["progress"]["chunk"].get<std::uint64_t>(), done);
                break;
            }
    }
}

}
}
