/*
 * Connects the speech library to the desktop. The runner wraps each runtime's host in an adapter
 * that sends progress to the web interface, results to the cloud link and records to the edge log,
 * then returns the library's runtime task. The realtime handler passes cloud messages on to the
 * library together with the calling host's sessions. The service factory builds the executors, job
 * claims and model loader that the runner is later given.
 */
#include "desktop/cloud/speech_runtime_runner.h"

#include "common/async/runtime.h"
#include "edge-core/logs/edge_log.h"
#include "edge-core/ws/link_state.h"
#include "edge-stt/device/onnx_runtime_setup.h"
#include "edge-stt/realtime/realtime_sessions.h"
#include "edge-stt/runtime/speech_runtime.h"

namespace zarn::desktop {

namespace {

// Joins three destinations behind the library's single host interface. It shares ownership of the
// host and the link state, so both outlive the runtime task that reports through it.
class DesktopTranscriptionHost final : public stt::TranscriptionHost {
public:
    DesktopTranscriptionHost(std::shared_ptr<edge::EdgeHost const> host, std::shared_ptr<edge::LinkState> link_state,
        std::filesystem::path data_dir)
        : host_(std::move(host))
        , link_state_(std::move(link_state))
        , data_dir_(std::move(data_dir))
    {
    }

    void transcribe_start() const override { host_->transcribe_start(); }
    void transcribe_status(std::string_view status) const override { host_->transcribe_status(status); }
    void transcribe_log(common::json::Value record) const override { host_->transcribe_log(std::move(record)); }
    bool send_to_cloud(common::json::Value message) const override
    {
        // The link state is consulted for each message instead of a connection being kept, so a
        // runtime can go on across reconnects. The result tells the runtime whether the message
        // was sent.
        return edge::ws_send_value(*link_state_, message);
    }
    void append_edge_log(std::string_view kind, common::json::Value const& record) const override
    {
        edge::append_log_line(data_dir_, kind, record);
    }

private:
    std::shared_ptr<edge::EdgeHost const> host_;
    std::shared_ptr<edge::LinkState> link_state_;
    std::filesystem::path data_dir_;
};

// Device state held in one object so that successive model loads work from the same setup and
// probe result.
struct SpeechDevices {
    stt::OnnxRuntimeSetup onnx;
    stt::CudaProbeState cuda_probe;
};

}

SttRuntimeRunner speech_runtime_runner(
    std::shared_ptr<stt::SpeechRuntimeServices const> services, std::shared_ptr<edge::LinkState> link_state)
{
    // The captures are copied, not moved, on each call, because the same runner is called again
    // whenever a new runtime is started.
    return [services, link_state](std::filesystem::path data_dir, std::string model,
               std::shared_ptr<const edge::EdgeHost> host, TranscribeQueueReceiver models) {
        // The reporter must get its copy of data_dir here, before the original is moved into the
        // runtime call below.
        auto reporter = std::make_shared<DesktopTranscriptionHost const>(std::move(host), link_state, data_dir);
        // This host always asks for the CPU.
        return stt::run_stt_runtime(std::move(data_dir), stt::ProviderPreference::Cpu, std::move(reporter),
            std::move(model), std::move(models), services);
    };
}

RealtimeTranscriptionHandler realtime_transcription_handler(std::shared_ptr<common::Clock const> clock)
{
    // The handler holds only the clock; sessions and folder come from the caller, so one handler
    // can serve several hosts without mixing their sessions.
    return [services = stt::RealtimeServices { .clock = std::move(clock) }](
               std::filesystem::path const& transcribe_dir, RealtimeSessions& sessions, common::json::Value message) {
        stt::handle_realtime_message(sessions, transcribe_dir, message, services);
    };
}

std::shared_ptr<stt::SpeechRuntimeServices const> desktop_speech_runtime_services(common::async::Runtime& runtime,
    std::shared_ptr<stt::SpeechModelCatalog const> catalog, std::shared_ptr<common::Clock const> clock)
{
    // Created once per services object and captured by the loader below, which keeps the devices
    // alive for as long as the loader itself exists.
    auto devices = std::make_shared<SpeechDevices>();
    return std::make_shared<stt::SpeechRuntimeServices const>(stt::SpeechRuntimeServices {
        .executor = runtime.executor(),
        .blocking_executor = runtime.blocking_executor(),
        .catalog = std::move(catalog),
        .clock = std::move(clock),
        .claims = std::make_shared<stt::ClaimedJobs>(),
        .load_models =
            [devices](stt::SttModelLoadRequest const& request) {
                return stt::stt_model_load_task(
                    request, stt::SttModelLoadServices { .onnx = devices->onnx, .cuda_probe = devices->cuda_probe });
            },
    });
}

}
