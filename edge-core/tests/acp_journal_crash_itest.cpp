// What must survive a crash of the process that owns a journal, with a real child process killed
// by SIGKILL: the lock goes with it, and the turn it had dispatched is found uncertain, never run
// again, with the interruption noted on its conversation so that a continuation can be admitted.
#include "edge-core/acp/record/turn_journal.h"

#include "common/async/runtime.h"
#include "common/json/json_writer.h"
#include "edge-core/acp/agent/acp_agent.h"
#include "edge-core/acp/agent/acp_prompt.h"
#include "edge-core/acp/record/session_context.h"
#include "edge-core/acp/record/turn_replay.h"
#include "edge-core/tests/acp_journal_test_support.h"
#include "edge-core/tests/acp_test_support.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;
using namespace std::chrono_literals;

// Forks a real child that opens a journal, works with it and is then killed with SIGKILL, while
// the parent looks at what remains in the same folder. The child's body calls hold() once its work
// stands, which sends a byte over a pipe and does not return; only then does the parent compete
// for the lock or kill the child. The two share the folder on disk but no memory, since the fork
// gives the child its own copy of registry and clock.
class JournalCrash : public JournalFixture {
protected:
    // Runs `body` in a forked child. The body calls `hold` with everything it made still alive:
    // the child reports readiness on a pipe and waits there to be killed. A body that returns
    // failed.
    pid_t start_child(std::function<void(std::function<void()> const& hold)> body)
    {
        int ready[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        pid_t const child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            int const signal_pipe = ready[1];
            body([signal_pipe] {
                char const mark = 'y';
                (void)::write(signal_pipe, &mark, 1);
                // pause returns after a handled signal, hence the loop. If hold returned, the
                // body's locals would be destroyed and the crash would become an orderly close.
                for (;;)
                    ::pause();
            });
            // Reached only when the body gave up; _exit keeps the child from running the parent's
            // exit handlers and the remaining tests.
            char const mark = 'n';
            (void)::write(signal_pipe, &mark, 1);
            ::_exit(1);
        }
        ::close(ready[1]);
        // If the child dies without writing, read meets the end of the pipe and returns 0, because
        // the parent has closed its own write end; mark then stays 0 and both checks fail instead
        // of blocking.
        char mark = 0;
        EXPECT_EQ(::read(ready[0], &mark, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(mark, 'y') << "the child's work failed";
        return child;
    }

    static void kill_child(pid_t child)
    {
        ::kill(child, SIGKILL);
        int status = 0;
        // Waiting also settles the order: once waitpid returns, the child's descriptors are
        // closed, so the next open meets no lock of its.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
    }
};

TEST_F(JournalCrash, AnotherProcessHoldsTheFolderUntilItDies)
{
    pid_t const child = start_child([this](auto const& hold) {
        // The returned journal is a temporary that is gone before hold() runs; the child's
        // registry keeps it open, and with it the lock.
        if (registry->open(folder))
            hold();
    });
    auto const started = std::chrono::steady_clock::now();
    auto busy = registry->open(folder);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(),
        "acp_journal_busy: another node owns this profile, or locking is unavailable: lock acquisition failed because the "
        "operation would block");
    // Measured on the steady clock: a busy lock is waited for before the open gives up, at least
    // 60 ms here.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);
    kill_child(child);
    EXPECT_TRUE(open());
}

TEST_F(JournalCrash, ADispatchedTurnOfAKilledOwnerIsUncertainAndCanBeContinued)
{
    pid_t const child = start_child([this](auto const& hold) {
        // Made after the fork, because a fork copies only the calling thread.
        common::async::Runtime runtime;
        auto pipes = zarn::test::AcpPipePair::create(runtime.executor());
        if (!pipes)
            return;
        auto agent = std::make_shared<AcpAgent>();
        agent->id = "agent";
        agent->generation = 1;
        agent->connection = AcpConnection::open(runtime, (*pipes)->take_child_stdin(), (*pipes)->take_child_stdout(),
            std::make_shared<RecordingHandler>(), AcpConnectionOptions {});
        auto journal = registry->open(folder);
        if (!journal)
            return;
        agent->journal = *journal;
        agent->session_records["s1"].identity = *validate_session_id("s1", std::nullopt);
        if (!retain_session_context(
                *agent->journal, "agent", hex64, "conv", Dossier { .id = "s1", .opened = { .cwd = "/" } }))
            return;
        auto admitted = admit_turn(agent->journal, admission("t1", "the original prompt"));
        if (!admitted || !std::holds_alternative<TurnRecorder>(*admitted))
            return;
        auto& recorder = std::get<TurnRecorder>(*admitted);
        auto turn = std::make_shared<TurnHandle>();
        PromptParams params { .session_id = std::make_shared<std::string const>("s1") };
        auto sent = acp_send_prompt(*turn, agent, "s1", nullptr, turn, recorder.result_id(), params, *clock);
        if (!sent || !std::holds_alternative<PromptDispatch>(*sent))
            return;
        // The agent side reads the prompt: it left the process before the kill.
        auto line = (*pipes)->agent_read_line(5s);
        if (line && line->find("session/prompt") != std::string::npos)
            hold();
    });
    kill_child(child);

    // The child worked with a copy of the clock, so moving this one forward shows that ended below
    // is the time of the reopening.
    clock->advance(1000ms);
    auto journal = open(); // at once: the lock died with its owner
    ASSERT_TRUE(journal);
    auto const state = journal->snapshot();
    ASSERT_EQ(state.entries.size(), 1u);
    Entry const& entry = *state.entries[0];
    EXPECT_TRUE(entry.started);
    EXPECT_EQ(entry.ended, static_cast<std::uint64_t>(clock->now_unix_ms()));
    EXPECT_EQ((*entry.terminal)["error_reason"],
        "acp_turn_uncertain: node restarted before recording a terminal result; work was not rerun");
    ASSERT_TRUE(entry.session);
    EXPECT_EQ(entry.session->session_id, "s1");
    ASSERT_TRUE(state.contexts[0]->interruption);
    EXPECT_EQ((*state.contexts[0]->interruption)["original_prompt"], "the original prompt");

    auto status = replay_turn_events(*journal, "agent", "conv", "t1", std::nullopt, 0);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["interrupted"], true);
    EXPECT_EQ((*status)["replay"]["unavailable"], true);
    EXPECT_EQ(admit_turn(journal, admission("t2")).error(),
        "acp_resume_required: this conversation was interrupted; use Resume to continue from its retained context");
    TurnAdmission resume = admission("t2", "continue");
    // The status hands out the continuation value, and the next admission must carry it back;
    // without it t2 was refused just above.
    resume.continuation = (*status)["continuation"];
    auto continued = admit(journal, resume);
    ASSERT_TRUE(continued);
    EXPECT_EQ(common::json::write(*journal->snapshot().entries[1]->continued_from),
        common::json::write((*status)["continuation"]));
}

}
}
