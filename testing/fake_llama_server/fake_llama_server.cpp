// A stand-in for llama-server, which no test here can run (no package, no weights). It takes the
// real server's command line and plays what a scenario file says. See testing/fake_llama.h for the
// scenario's form and the record it writes; tests point ZARN_EDGE_LLAMA_SERVER at this program.
#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using zarn::common::json::Value;
using Clock = std::chrono::steady_clock;

// Held while a record line is appended, because connection threads may record at the same moment.
std::mutex record_mutex;

// Keeps an unset variable (nullopt) apart from one set to the empty string, which comes back as a
// value.
std::optional<std::string> env(char const* name)
{
    char const* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// Appends one JSON object as one line. Recording is optional: without the variable, or when the
// file can't be opened, the line is dropped and the caller carries on. The argument is taken by
// value because the process id is added to it.
void record(Value line)
{
    auto const path = env("ZARN_FAKE_LLAMA_RECORD");
    if (!path)
        return;
    line["pid"] = ::getpid();
    // The newline is part of the text so that a single write carries the whole line.
    std::string text = zarn::common::json::write(line) + "\n";
    std::lock_guard lock(record_mutex);
    // O_APPEND places each write at the end of the file, so several processes can share one record
    // without overwriting each other.
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

// Without the variable the scenario is an empty object, so each lookup falls back to its default.
// A file that isn't a JSON object ends the whole process with code 2, even when a connection
// thread does the reading.
Value read_scenario()
{
    auto const path = env("ZARN_FAKE_LLAMA_SCENARIO");
    if (!path)
        return Value::object();
    std::ifstream in(*path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto parsed = zarn::common::json::parse(buffer.str());
    if (!parsed || !parsed->is_object()) {
        std::fprintf(stderr, "fake llama-server: unreadable scenario %s\n", path->c_str());
        std::exit(2);
    }
    return *parsed;
}

// A value of the wrong kind counts as missing: "5" in quotes or 1.5 gives the fallback, not an
// error.
std::int64_t number(Value const& object, char const* name, std::int64_t fallback)
{
    auto const found = object.find(name);
    return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>() : fallback;
}

// Only a JSON true counts; a missing name, 1 or "true" all read as false.
bool flag(Value const& object, char const* name)
{
    auto const found = object.find(name);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// One write may take fewer bytes than offered, so the rest is offered again until nothing is left.
// On false, part of the bytes may already have gone out.
bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto const n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct Request {
    std::string method;
    std::string path;
    std::string authorization;
    std::string body;
};

// Reads a single request and gives nullopt when the peer closes or a read fails before it is
// complete. The body's length comes from Content-Length alone; without that header, the body is
// whatever arrived together with the head.
std::optional<Request> read_request(int fd)
{
    std::string data;
    char buffer[65536];
    std::size_t head_end = std::string::npos;
    // The search covers all data read so far, so a blank line split between two reads is still
    // found.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        auto const n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return std::nullopt;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    Request request;
    std::istringstream head(data.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    std::istringstream request_line(line);
    // Splitting at white space leaves the HTTP version unread. A query string stays in the path,
    // so "/health?x=1" doesn't match "/health" in serve().
    request_line >> request.method >> request.path;
    std::size_t content_length = 0;
    while (std::getline(head, line)) {
        // getline cuts at the line feed only, which leaves the carriage return on the line. The
        // last header has none, since the head was cut just before it.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto const colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        if (name == "content-length")
            content_length = std::stoul(value);
        else if (name == "authorization")
            request.authorization = value;
    }
    // The last read of the head may have brought part of the body. With Content-Length 10 and 4
    // bytes already here, the loop below waits for 6 more.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < content_length) {
        auto const n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return std::nullopt;
        request.body.append(buffer, static_cast<std::size_t>(n));
    }
    return request;
}

void answer(int fd, int status, std::string_view content_type, std::string_view body)
{
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(content_type)
        + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    write_all(fd, head + std::string(body));
}

// The monotonic clock is shared by the processes of one machine, so a test can subtract this stamp
// from its own reading to measure a delay.
std::string monotonic_ns()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::to_string(static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
}

// Streams the scenario's lines: strings are lines, {"delay_ms": N} waits. With "stamp", each line
// goes out on its own with "{stamp}" replaced by the monotonic clock's nanoseconds at that moment.
void stream_chat(int fd, Value const& chat)
{
    bool const stamps = flag(chat, "stamp");
    // No length is announced: the client learns the end of the stream from the connection closing,
    // which serve() does after this returns.
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    auto const lines = chat.find("lines");
    auto const repeat = number(chat, "repeat", 1);
    std::string pending;
    // A repeat of 0 skips the lines, but the head and a scripted "done" still go out.
    for (std::int64_t round = 0; round < repeat; ++round) {
        if (lines == chat.end() || !lines->is_array())
            break;
        for (auto const& item : *lines) {
            if (item.is_string()) {
                std::string line = item.get<std::string>();
                if (stamps) {
                    // Only the first "{stamp}" of a line is replaced; 7 is the length of that
                    // marker.
                    if (auto const at = line.find("{stamp}"); at != std::string::npos)
                        line.replace(at, 7, monotonic_ns());
                }
                pending += line;
                pending += '\n';
                // Lines without stamps are gathered into blocks of at least 16 KiB, so a large
                // repeat needs few writes. A stamped line can't wait, or its time would be older
                // than its sending.
                if (stamps || pending.size() >= 16384) {
                    if (!write_all(fd, pending))
                        return;
                    pending.clear();
                }
                continue;
            }
            // What was gathered goes out before the wait, so the client sees the earlier lines
            // first and the delay falls where the scenario put it.
            if (!write_all(fd, pending))
                return;
            pending.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(number(item, "delay_ms", 0)));
        }
    }
    if (flag(chat, "done"))
        pending += "data: [DONE]\n";
    // The remainder is sent before a stall, so a stalled client has received all the lines and
    // then waits on an open connection.
    write_all(fd, pending);
    if (flag(chat, "stall"))
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// Owns the descriptor and answers one request on it, in a thread of its own, so a stalled stream
// doesn't hold up other connections.
void serve(int fd, Clock::time_point started, std::string const& key)
{
    // Read afresh for each request, so a test can change what a running server answers.
    Value const scenario = read_scenario();
    auto const request = read_request(fd);
    if (!request) {
        ::close(fd);
        return;
    }
    if (request->path == "/health") {
        auto const unhealthy_ms = number(scenario, "unhealthy_ms", 0);
        // The time counts from when the server began to listen: with unhealthy_ms at 500, the
        // first half second answers 503. never_healthy wins over any elapsed time.
        bool const ready
            = !flag(scenario, "never_healthy") && Clock::now() - started >= std::chrono::milliseconds(unhealthy_ms);
        if (ready)
            answer(fd, 200, "application/json", R"({"status":"ok"})");
        else
            answer(fd, 503, "application/json",
                R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
    } else if (request->method == "POST" && request->path == "/v1/chat/completions") {
        // An empty key authorizes nobody, so without LLAMA_API_KEY each chat request gets 401.
        bool const authorized = !key.empty() && request->authorization == "Bearer " + key;
        // Recorded before the key decides the answer, so refused requests show up too. The record
        // holds the verdict, not the header that was sent.
        record(Value { { "event", "request" }, { "path", request->path }, { "authorized", authorized },
            { "body", request->body } });
        auto const chat = scenario.contains("chat") ? scenario["chat"] : Value::object();
        if (!authorized) {
            answer(fd, 401, "application/json",
                R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})");
        } else if (chat.contains("body")) {
            answer(
                fd, static_cast<int>(number(chat, "status", 200)), "application/json", chat["body"].get<std::string>());
        } else {
            stream_chat(fd, chat);
        }
    } else {
        answer(fd, 404, "text/plain", "not found");
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// Gives the word after the first match, or an empty string when the name is absent or comes last.
std::string argument_after(std::vector<std::string> const& arguments, std::string_view name)
{
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == name)
            return arguments[i + 1];
    return {};
}

}

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    Value const scenario = read_scenario();
    auto const key = env("LLAMA_API_KEY").value_or("");

    // Handled before the launch is recorded and before exit_code applies, so listing devices
    // leaves no trace in the record and always ends with 0.
    if (arguments.size() == 1 && arguments[0] == "--list-devices") {
        std::this_thread::sleep_for(std::chrono::milliseconds(number(scenario, "devices_delay_ms", 0)));
        if (scenario.contains("devices"))
            std::fputs(scenario["devices"].get<std::string>().c_str(), stdout);
        return 0;
    }

    Value argv_json = Value::array();
    argv_json.push_back(argv[0]);
    for (auto const& argument : arguments)
        argv_json.push_back(argument);
    record(Value { { "event", "launch" }, { "argv", argv_json }, { "has_api_key", !key.empty() } });

    // Comes after the launch record, so a test of a failing start can still see the command line.
    if (scenario.contains("exit_code"))
        return static_cast<int>(number(scenario, "exit_code", 0));

    auto const port = argument_after(arguments, "--port");
    auto const host = argument_after(arguments, "--host");
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a restarted server bind the same port while old connections to it are still winding
    // down.
    int const yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port.c_str())));
    ::inet_pton(AF_INET, host.empty() ? "127.0.0.1" : host.c_str(), &address.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
        std::perror("fake llama-server: bind");
        return 3;
    }
    auto const started = Clock::now();
    for (;;) {
        int const connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // The values are captured by copy because the detached thread outlives this turn of the
        // loop.
        std::thread([connection, started, key] { serve(connection, started, key); }).detach();
    }
}
