// Shared by the turn journal tests: a journal folder in a temporary folder, a manual clock and a
// fresh registry per test, and small builders of admissions and snapshot texts.
#pragma once

#include "common/time/clock_manual.h"
#include "edge-core/acp/record/turn_admission.h"
#include "edge-core/acp/record/turn_journal.h"
#include "edge-core/acp/record/turn_replay.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zarn::edge::acp::test {

class JournalFixture : public ::testing::Test {
protected:
    JournalOptions options(std::shared_ptr<common::files::AtomicWriteFaults const> faults = {})
    {
        JournalOptions made { .clock = clock, .limits = {}, .lock = {}, .write_faults = std::move(faults) };
        // A held lock is reported after 60 ms instead of half a second.
        made.lock.wait_limit = std::chrono::milliseconds(60);
        return made;
    }

    std::shared_ptr<TurnJournal> open()
    {
        auto journal = registry->open(folder);
        EXPECT_TRUE(journal) << journal.error();
        return journal ? *journal : nullptr;
    }

    static TurnAdmission admission(std::string turn, std::string prompt = "hello")
    {
        return TurnAdmission { .agent = "agent",
            .conversation = "conv",
            .turn = std::move(turn),
            .prompt = std::move(prompt),
            .generation = 1 };
    }

    // Admits and returns the recorder; fails the test otherwise.
    std::unique_ptr<TurnRecorder> admit(std::shared_ptr<TurnJournal> const& journal, TurnAdmission const& request)
    {
        auto outcome = admit_turn(journal, request);
        EXPECT_TRUE(outcome) << outcome.error();
        if (!outcome || !std::holds_alternative<TurnRecorder>(*outcome))
            return nullptr;
        return std::make_unique<TurnRecorder>(std::move(std::get<TurnRecorder>(*outcome)));
    }

    std::string state_text() const { return zarn::test::read_file(folder / "state.json"); }

    zarn::test::TempFolder temp { "zarn-acp-journal" };
    std::filesystem::path folder = temp.path() / "acp-turns";
    std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
    std::unique_ptr<JournalRegistry> registry = std::make_unique<JournalRegistry>(options());
};

// Records `frame` for the running turn whose result id is `result_id`, as a turn's sink would for
// its own agent, conversation and turn; the frame's sequence, or 0 when it was dropped.
inline std::uint64_t record_frame_of_result(
    TurnJournal& journal, std::string const& result_id, common::json::Value frame)
{
    std::string agent, conversation, turn;
    for (auto const& entry : journal.snapshot().entries) {
        if (entry->result_id == result_id && !entry->ended) {
            agent = entry->agent;
            conversation = entry->conversation;
            turn = entry->turn;
            break;
        }
    }
    auto text = record_turn_frame(journal, agent, conversation, turn, std::move(frame));
    if (!text)
        return 0;
    return common::json::Value::parse(*text)["sequence"].get<std::uint64_t>();
}

inline std::string const hex32 = "0123456789abcdef0123456789abcdef";
inline std::string const hex64 = hex32 + hex32;

// One entry's JSON with `extra` members spliced in after "conversation_claimed" (a later member of
// the same name replaces nothing: the reader then sees it twice).
inline std::string entry_text(std::string const& turn, std::string const& result_id, std::string const& extra = "")
{
    return R"({"agent":"a","conversation":"c","turn":")" + turn + R"(","result_id":")" + result_id
        + R"(","generation":1,"payload_hash":")" + hex64 + R"(","created":5,"conversation_claimed":false)" + extra
        + "}";
}

inline std::string state_with(
    std::string const& entries, std::string const& contexts = "", std::string const& version = "3")
{
    return R"({"version":)" + version + R"(,"entries":[)" + entries + R"(],"admission_floor_ms":0,"contexts":[)"
        + contexts + "]}";
}

}
