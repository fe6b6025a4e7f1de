// An in-process stand-in for an agent child's standard streams: two pipes, one end of each bound
// to Asio for the connection under test, the other ends kept as plain descriptors for the test,
// which plays the agent with blocking reads and writes.
//
//     auto pipes = zarn::test::AcpPipePair::create(runtime.executor(), { .stdin_pipe_bytes = 4096 });
//     auto connection = AcpConnection::open(runtime, pipes->take_child_stdin(), pipes->take_child_stdout(), ...);
//     pipes->agent_write("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":null}\n");
//     auto line = pipes->agent_read_line(5s);
//
// stdin_pipe_bytes shrinks the pipe that carries the connection's frames (F_SETPIPE_SZ), so that an
// agent that stops reading blocks the writer after a few KiB. Every descriptor is O_CLOEXEC.
// Used by one test thread; the Asio ends go to the connection.
#pragma once

#include "common/process/owned_fd.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::test {

struct AcpPipeOptions {
    // 0 keeps the system's default pipe size.
    std::size_t stdin_pipe_bytes = 0;
};

class AcpPipePair {
public:
    static std::expected<std::unique_ptr<AcpPipePair>, std::string> create(
        boost::asio::any_io_executor const& executor, AcpPipeOptions options = {});

    // The connection's ends: it writes frames into the first and reads the agent's lines from the second.
    boost::asio::posix::stream_descriptor take_child_stdin();
    boost::asio::posix::stream_descriptor take_child_stdout();

    // The agent's side. agent_write writes everything (blocking); agent_read_line returns the next
    // line without its line feed, or nullopt at end of stream or when `timeout` passes.
    bool agent_write(std::string_view bytes);
    std::optional<std::string> agent_read_line(std::chrono::milliseconds timeout);
    // Whether agent_read_line met the end of the connection's output (not a timeout).
    bool saw_end_of_input() const { return saw_end_of_input_; }
    // Bytes waiting in the frame pipe (FIONREAD), to see that the writer filled it.
    std::size_t frame_bytes_waiting() const;
    // Ends the agent's output (the connection sees end of stream) or input (its writes fail with EPIPE).
    void close_agent_output();
    void close_agent_input();

private:
    AcpPipePair() = default;

    boost::asio::any_io_executor executor_;
    common::process::OwnedFd child_stdin_;
    common::process::OwnedFd child_stdout_;
    common::process::OwnedFd agent_input_;
    common::process::OwnedFd agent_output_;
    std::string read_buffer_;
    bool saw_end_of_input_ = false;
};

}
