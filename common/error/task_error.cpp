/*
 * Builds each kind of task end through its own factory and turns it into text, with the step's
 * name put in front by task_failure_text.
 */
#include "common/error/task_error.h"

#include <utility>

namespace zarn::common {

TaskError::TaskError(TaskErrorKind kind, std::string message)
    : kind_(kind)
    , message_(std::move(message))
{
}

TaskError TaskError::panicked(std::string message)
{
    return TaskError(TaskErrorKind::Panicked, std::move(message));
}

TaskError TaskError::cancelled()
{
    return TaskError(TaskErrorKind::Cancelled, {});
}

std::string TaskError::to_string() const
{
    if (kind_ == TaskErrorKind::Cancelled)
        return "task was cancelled";
    if (message_.empty())
        return "task panicked";
    return "task panicked with message \"" + message_ + "\"";
}

std::string task_failure_text(std::string_view step, TaskFailureWording wording, TaskError const& error)
{
    std::string text(step);
    // The wording ignores the error's kind: Failed with a cancelled "download" gives "download
    // task failed: task was cancelled".
    text += wording == TaskFailureWording::Failed ? " task failed: " : " task panicked: ";
    text += error.to_string();
    return text;
}

}
