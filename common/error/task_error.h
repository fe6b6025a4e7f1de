// Why a task ended without giving its result: it failed with an exception that escaped it (the
// runtime calls this "panicked"), or it was cancelled before it finished. The asynchronous runtime
// turns every abnormal end of a task into this value, so that no exception crosses a task boundary.
//
// Call sites report such an end by the step's name: "download task failed: {cause}" or
// "device enumeration task panicked: {cause}"; which word a step uses is fixed by the step, not by
// the kind of failure, so the helper below takes the word from the caller.
//
// A plain value; safe to copy between threads.
#pragma once

#include <string>
#include <string_view>

namespace zarn::common {

enum class TaskErrorKind {
    Panicked,
    Cancelled,
};

class TaskError {
public:
    // `message` is the escaping exception's what(); empty when the exception carried no text.
    static TaskError panicked(std::string message);
    static TaskError cancelled();

    TaskErrorKind kind() const { return kind_; }
    bool is_panic() const { return kind_ == TaskErrorKind::Panicked; }
    bool is_cancelled() const { return kind_ == TaskErrorKind::Cancelled; }

    // The exception's text for a panic; empty for a cancellation.
    std::string const& message() const { return message_; }

    // The runtime's description of the failure: "task was cancelled",
    // "task panicked with message \"{message}\"", or "task panicked" without a message.
    std::string to_string() const;

    friend bool operator==(TaskError const&, TaskError const&) = default;

private:
    TaskError(TaskErrorKind kind, std::string message);

    TaskErrorKind kind_;
    std::string message_;
};

// The word a step's error text uses between "task" and the cause.
enum class TaskFailureWording {
    Failed,   // "{step} task failed: {cause}"
    Panicked, // "{step} task panicked: {cause}"
};

// "{step} task failed: {cause}" or "{step} task panicked: {cause}", the cause being
// error.to_string(). Example: task_failure_text("download", TaskFailureWording::Failed, error).
std::string task_failure_text(std::string_view step, TaskFailureWording wording, TaskError const& error);

}
