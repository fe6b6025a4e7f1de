/*
 * Drives the realtime transcription messages as JSON text and checks what they leave in the
 * session table, the log and the jobs folder. An update sets a session's options, appends collect
 * its audio, and a commit turns both into a job folder with a WAV file and a pending job. A manual
 * clock steers the idle time-out, and the limits are lowered so that small inputs reach them. The
 * table lives as long as one test, so its sessions carry over from message to message.
 */
#include "edge-stt/realtime/realtime_sessions.h"

#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/text/base64.h"
#include "common/time/clock_manual.h"
#include "edge-stt/jobs/job.h"
#include "recognizer_log_capture.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace zarn::stt;
namespace fs = std::filesystem;
using zarn::common::ManualClock;

// The order of the members matters: jobs_ is built from temp_, and services_ from clock_ and log_.
// The log lookup refers to log_ itself, so log_ must outlive its use through services_.
class RealtimeSessions : public ::testing::Test {
protected:
    zarn::test::TempFolder temp_ { "zarn-realtime" };
    fs::path jobs_ = temp_ / "transcribe";
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    test::LogCapture log_;
    RealtimeSessionTable table_;
    RealtimeServices services_ { .clock = clock_, .logger = log_.lookup(), .limits = {} };

    void send(std::string const& text)
    {
        auto value = zarn::common::json::parse(text);
        // A failed assertion here leaves this helper only; the calling test goes on.
        ASSERT_TRUE(value.has_value()) << text;
        handle_realtime_message(table_, jobs_, *value, services_);
    }
    // The session is pasted in as raw JSON, so callers can also pass values of the wrong shape,
    // such as [1,2].
    void update(std::string const& id, std::string const& session)
    {
        send(R"({"type":"transcription_session.update","request_id":")" + id + R"(","session":)" + session + "}");
    }
    // Encodes the bytes, so the audio is valid base64; malformed audio has to go through send
    // directly.
    void append(std::string const& id, std::string const& bytes)
    {
        send(R"({"type":"input_audio_buffer.append","request_id":")" + id + R"(","audio":")"
            + zarn::common::text::base64_encode(bytes) + "\"}");
    }
    void commit(std::string const& id) { send(R"({"type":"input_audio_buffer.commit","request_id":")" + id + "\"}"); }

    std::vector<std::string> job_ids() const
    {
        std::vector<std::string> ids;
        // The fixture does not create the folder, and directory_iterator throws on a missing one.
        // A missing folder thus counts as no jobs.
        if (fs::exists(jobs_))
            for (auto const& entry : fs::directory_iterator(jobs_))
                ids.push_back(entry.path().filename().string());
        return ids;
    }
};

// Reads a little-endian number from its highest byte down. The cast to unsigned char keeps bytes
// from 0x80 up from being sign-extended: 44100 is stored as 44 AC 00 00, and a negative AC would
// set all the upper bits.
std::uint32_t u32_at(std::string const& bytes, std::size_t offset)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]);
    return value;
}

TEST_F(RealtimeSessions, ACommitWritesTheAudioAndAPendingJob)
{
    update("r1",
        R"({"input_sample_rate":44100,"diarize":true,"num_speakers":3,"input_audio_transcription":{"language":"pt-BR"}})");
    append("r1", "abc");
    append("r1", "de");
    commit("r1");
    auto const ids = job_ids();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(ids[0].starts_with("ws_"));
    // The prefix of 3 characters and 32 more.
    EXPECT_EQ(ids[0].size(), 35u);
    auto const wav = zarn::test::read_file(jobs_ / ids[0] / "audio.wav");
    // 44 bytes of header and the 5 bytes of both appends.
    ASSERT_EQ(wav.size(), 49u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size leaves out the first 8 bytes: 49 - 8 = 41.
    EXPECT_EQ(u32_at(wav, 4), 41u);
    EXPECT_EQ(u32_at(wav, 24), 44100u);
    // Bytes per second: 44100 samples of 2 bytes in one channel.
    EXPECT_EQ(u32_at(wav, 28), 88200u);
    EXPECT_EQ(u32_at(wav, 40), 5u); // an odd count as it is
    EXPECT_EQ(wav.substr(44), "abcde");
    auto job = read_job_json(jobs_, ids[0]);
    ASSERT_TRUE(job.has_value()) << job.error();
    EXPECT_EQ(job->status, JobStatus::Pending);
    EXPECT_EQ(job->params, (JobParams { .language = "pt-BR", .diarize = true, .num_speakers = 3 }));
    EXPECT_EQ(job->audio_file, "audio.wav");
    EXPECT_EQ(job->ws_request_id, "r1");
    // Exact equality holds because the manual clock stands still unless a test advances it.
    EXPECT_EQ(job->created_at, static_cast<std::uint64_t>(clock_->now_unix_ms()));
    // The commit also removes the session.
    EXPECT_TRUE(table_.sessions.empty());
}

TEST_F(RealtimeSessions, UpdatesReadRatesLanguagesAndSpeakerCounts)
{
    struct Case {
        std::string session;
        std::uint32_t rate;
        std::optional<std::string> language;
        std::optional<std::int32_t> speakers;
        std::string warning;
    };
    // 8000 and 48000 are accepted, while 7999 and 96000 fall back to 16000. The speaker count
    // keeps its low 32 bits: 4294967298 is 2^32 + 2 and gives 2. The value 2^64 - 1 does not fit a
    // signed 64-bit number and leaves the count unset. The warning for a bad language tag gives
    // its length, not its text.
    Case const cases[] = {
        { R"({"input_sample_rate":8000})", 8000, std::nullopt, std::nullopt, "" },
        { R"({"input_sample_rate":48000})", 48000, std::nullopt, std::nullopt, "" },
        { R"({"input_sample_rate":96000})", 16000, std::nullopt, std::nullopt, "" },
        { R"({"input_sample_rate":7999})", 16000, std::nullopt, std::nullopt, "" },
        { R"({"input_sample_rate":-16000})", 16000, std::nullopt, std::nullopt, "" },
        { R"({"input_sample_rate":16000.5})", 16000, std::nullopt, std::nullopt, "" },
        { R"({"num_speakers":4294967298})", 16000, std::nullopt, 2, "" },
        { R"({"num_speakers":-1})", 16000, std::nullopt, -1, "" },
        { R"({"num_speakers":18446744073709551615})", 16000, std::nullopt, std::nullopt, "" },
        { R"({"input_audio_transcription":{"language":"en US"}})", 16000, std::nullopt, std::nullopt,
            "WARN zarn_edge_stt::session: transcribe: ignoring a malformed language tag (5 bytes)" },
        { R"({"input_audio_transcription":{"language":"abcdefghijklmnopq"}})", 16000, std::nullopt, std::nullopt,
            "WARN zarn_edge_stt::session: transcribe: ignoring a malformed language tag (17 bytes)" },
        { R"({"input_audio_transcription":{"language":"zh_Hant-1"}})", 16000, "zh_Hant-1", std::nullopt, "" },
        // Anything at any step of the paths: the defaults.
        { R"([1,2])", 16000, std::nullopt, std::nullopt, "" },
        { R"({"input_audio_transcription":["fr"],"input_sample_rate":"44100","num_speakers":2.5})", 16000, std::nullopt,
            std::nullopt, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.session);
        // A fresh capture for each row, so that the records hold no warnings from earlier rows.
        test::LogCapture log;
        services_.logger = log.lookup();
        // Sets a language and a count first, so that a row which leaves them out shows whether
        // they are reset.
        update("r", R"({"input_audio_transcription":{"language":"fr"},"num_speakers":9})");
        update("r", c.session);
        auto const& session = table_.sessions.at("r");
        EXPECT_EQ(session.sample_rate_hz, c.rate);
        // An update replaces every setting, so the earlier language and count are gone.
        EXPECT_EQ(session.language, c.language);
        EXPECT_EQ(session.num_speakers, c.speakers);
        EXPECT_EQ(
            log.records(), c.warning.empty() ? std::vector<std::string> {} : std::vector<std::string> { c.warning });
    }
}

TEST_F(RealtimeSessions, CapsAndTheThirtyThirdSession)
{
    // The append cap is the padded base64 length of 128 MiB: a maximal append is taken whole.
    RealtimeLimits const limits;
    // Base64 turns every started group of 3 bytes into 4 characters: 134217728 bytes make 44739243
    // groups, so 178956972 characters.
    EXPECT_EQ(limits.max_append_characters, 4 * ((limits.max_session_bytes + 2) / 3));

    // Two appends fill the 6 bytes exactly. The third would make 7 and is dropped whole, while the
    // session keeps its audio.
    services_.limits.max_session_bytes = 6;
    append("r", "abc");
    append("r", "def");
    append("r", "g");
    EXPECT_EQ(table_.sessions.at("r").audio, "abcdef");
    // Nine bytes encode to 12 characters, above the cap of 8. The "!!!!" after it is within the
    // cap and fails in decoding. Neither may open a session, or the count below would be off.
    services_.limits.max_append_characters = 8;
    append("r2", "abcdefghi");
    send(R"({"type":"input_audio_buffer.append","request_id":"r3","audio":"!!!!"})");
    EXPECT_FALSE(table_.sessions.contains("r2"));
    EXPECT_FALSE(table_.sessions.contains("r3"));

    // With the session r these make 32, the most the table takes.
    for (int i = 0; i < 31; ++i)
        update("s" + std::to_string(i), "{}");
    EXPECT_EQ(table_.sessions.size(), 32u);
    append("late", "x");
    EXPECT_FALSE(table_.sessions.contains("late"));
    EXPECT_EQ(log_.records(),
        (std::vector<std::string> {
            "WARN zarn_edge_stt::session: transcribe: session r would exceed the byte cap — dropping this append",
            "WARN zarn_edge_stt::session: transcribe: append r2 exceeds the cap — dropped",
            "WARN zarn_edge_stt::session: transcribe: append r3 dropped — bad base64: invalid symbol 0x21 at offset 0",
            "WARN zarn_edge_stt::session: transcribe: 32 sessions in flight — dropping late",
        }));
}

TEST_F(RealtimeSessions, IdleSessionsArePurgedAndClearDropsOne)
{
    // The session "old" is last used at 0 s and "young" at 599 s, so after the last advance "old"
    // has been idle for exactly 600 s and "young" for 1 s.
    append("old", "a");
    clock_->advance(std::chrono::seconds(599));
    append("young", "b");
    clock_->advance(std::chrono::seconds(1));
    // A clear does not purge.
    send(R"({"type":"input_audio_buffer.clear","request_id":"young"})");
    EXPECT_TRUE(table_.sessions.contains("old"));
    EXPECT_FALSE(table_.sessions.contains("young"));
    // Any purging access drops the session idle for 600 s.
    update("other", "{}");
    EXPECT_FALSE(table_.sessions.contains("old"));
    // The session is already purged, so this commit finds nothing to write.
    commit("old");
    // Commit without audio, and messages without a type or request id: nothing written.
    commit("other");
    send(R"({"type":"input_audio_buffer.append","audio":"YQ=="})");
    send(R"({"request_id":"x","audio":"YQ=="})");
    EXPECT_TRUE(job_ids().empty());
    // A commit without audio writes no job but still removes the session.
    EXPECT_FALSE(table_.sessions.contains("other"));
}

}
