/*
 * Checks how a task's failure, either a cancellation or a panic with a message, is classified and
 * put into words, and how that text is joined to a step name and a verb.
 */
#include "common/error/task_error.h"

#include <gtest/gtest.h>

namespace zarn::common {
namespace {

TEST(TaskErrorTest, DescribesTheFailure)
{
    struct Case {
        TaskError error;
        TaskErrorKind kind;
        std::string text;
    };
    // An empty panic message drops the whole "with message" part, so no empty pair of quotes is
    // printed.
    Case const cases[] = {
        { TaskError::cancelled(), TaskErrorKind::Cancelled, "task was cancelled" },
        { TaskError::panicked("index out of range"), TaskErrorKind::Panicked,
            "task panicked with message \"index out of range\"" },
        { TaskError::panicked(""), TaskErrorKind::Panicked, "task panicked" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.is_cancelled(), c.kind == TaskErrorKind::Cancelled);
        EXPECT_EQ(c.error.is_panic(), c.kind == TaskErrorKind::Panicked);
        EXPECT_EQ(c.error.to_string(), c.text);
    }
}

TEST(TaskErrorTest, ComposesTheStepTextWithTheCallersWord)
{
    EXPECT_EQ(task_failure_text("download", TaskFailureWording::Failed, TaskError::cancelled()),
        "download task failed: task was cancelled");
    // The wording argument picks the verb after the step name, while the error adds its own full
    // text after the colon; hence "panicked" appears twice here.
    EXPECT_EQ(task_failure_text("device enumeration", TaskFailureWording::Panicked, TaskError::panicked("no pulse")),
        "device enumeration task panicked: task panicked with message \"no pulse\"");
}

}
}
