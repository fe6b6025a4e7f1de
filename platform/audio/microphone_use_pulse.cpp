// The microphone probe on the PulseAudio client API: the server's recording streams (source
// outputs) that are running and record from a source that is not the monitor of a sink.
//
// A stream is this program's when the process id the client gave the server is ours, or when that
// process runs the same executable as we do (a helper of ours); a stream whose process cannot be
// told counts as another program's, so an unknown recorder never hides a meeting.
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <charconv>
#include <unistd.h>

#include "platform/audio/microphone_use.h"
#include "platform/audio/pulse_connection.h"

namespace zarn::platform::audio {

namespace {

struct RecordingStream {
    std::uint32_t source = PA_INVALID_INDEX;
    std::optional<std::uint32_t> pid;
    bool corked = false;
};

RecordingStream stream_of(pa_source_output_info const& info)
{
    RecordingStream stream;
    stream.source = info.source;
    stream.corked = info.corked != 0;
    if (info.proplist) {
        if (char const* text = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
            std::string_view digits(text);
            std::uint32_t pid = 0;
            auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
            if (error == std::errc() && end == digits.data() + digits.size() && pid != 0)
                stream.pid = pid;
        }
    }
    return stream;
}

std::optional<std::filesystem::path> executable_of(std::string const& proc_entry)
{
    std::error_code error;
    auto target = std::filesystem::read_symlink(proc_entry, error);
    if (error)
        return std::nullopt;
    return target;
}

class PulseMicrophoneUseProbe final : public MicrophoneUseProbe {
public:
    PulseMicrophoneUseProbe(MicrophoneUseTimings timings, std::string server)
        : server_(std::move(server))
        , own_pid_(static_cast<std::uint32_t>(::getpid()))
        , own_executable_(executable_of("/proc/self/exe"))
    {
        timings_.connect_timeout = timings.connect_timeout;
        timings_.operation_timeout = timings.call_timeout;
    }

    MicrophoneUse poll() override
    {
        std::lock_guard serial(mutex_);
        auto streams = recording_streams();
        if (!streams) {
            // Whatever went wrong (no server, a time-out, a dropped connection), start afresh next time.
            connection_.reset();
            return {};
        }
        MicrophoneUse use;
        for (RecordingStream const& stream : *streams) {
            use.any = true;
            if (!use.other && !is_ours(stream))
                use.other = true;
        }
        return use;
    }

private:
    // The running streams that record from a real source; nullopt on any failure.
    std::optional<std::vector<RecordingStream>> recording_streams()
    {
        if (connection_) {
            bool ready = false;
            {
                PulseConnection::Locked lock(*connection_);
                ready = pa_context_get_state(connection_->context()) == PA_CONTEXT_READY;
            }
            // Dropped outside the lock: closing stops the main loop thread, which needs it.
            if (!ready)
                connection_.reset();
        }
        if (!connection_) {
            auto opened = PulseConnection::open(timings_, server_);
            if (!opened)
                return std::nullopt;
            connection_ = std::move(*opened);
        }
        PulseConnection::Locked lock(*connection_);
        auto sources = connection_->sources({});
        if (!sources)
            return std::nullopt;
        std::set<std::uint32_t> real_sources;
        for (SourceFacts const& source : *sources) {
            if (!source.is_monitor)
                real_sources.insert(source.index);
        }
        PulseConnection::InfoList<pa_source_output_info, RecordingStream> list(*connection_, stream_of);
        pa_operation* operation = pa_context_get_source_output_info_list(connection_->context(), list.on_item, &list);
        if (!connection_->await(operation, list.done) || list.failed)
            return std::nullopt;
        std::vector<RecordingStream> recording;
        for (RecordingStream& stream : list.items) {
            // A source that appeared after the source list is unknown here: the next poll sees it.
            if (!stream.corked && real_sources.contains(stream.source))
                recording.push_back(stream);
        }
        return recording;
    }

    bool is_ours(RecordingStream const& stream) const
    {
        if (!stream.pid)
            return false;
        if (*stream.pid == own_pid_)
            return true;
        if (!own_executable_)
            return false;
        auto executable = executable_of("/proc/" + std::to_string(*stream.pid) + "/exe");
        return executable && *executable == *own_executable_;
    }

    PulseTimings timings_;
    std::string server_;
    std::uint32_t own_pid_;
    std::optional<std::filesystem::path> own_executable_;

    std::mutex mutex_;
    // Guarded by mutex_.
    std::unique_ptr<PulseConnection> connection_;
};

}

std::shared_ptr<MicrophoneUseProbe> make_pulse_microphone_use_probe(MicrophoneUseTimings timings, std::string server)
{
    return std::make_shared<PulseMicrophoneUseProbe>(timings, std::move(server));
}

}
