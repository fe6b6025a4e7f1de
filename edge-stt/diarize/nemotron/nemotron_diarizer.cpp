/*
 * Builds the diarizer in one pass, from cheap checks to costly loads: the runtime, the constants,
 * then the two sessions. Each step returns its error at once, so a diarizer exists only when
 * everything has loaded. The constructor wraps each session in its own lock.
 */
#include "edge-stt/diarize/nemotron/nemotron_diarizer.h"

#include "common/files/path_text.h"
#include "common/try.h"
#include "edge-stt/onnx/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace zarn::stt {

NemotronDiarizer::NemotronDiarizer(DiarizationConstants constants, onnx::Session preprocessor, onnx::Session model)
    : constants_(std::move(constants))
    , preprocessor_(std::move(preprocessor))
    , model_(std::move(model))
{
}

namespace {

// Adds the file's path to the runtime's error, so a failure shows which of the two graphs did not
// load.
std::expected<onnx::Session, std::string> load_session(
    onnx::Runtime const& runtime, std::filesystem::path const& path, std::int32_t threads)
{
    // Default options but the thread count; no execution provider is added, so the CPU runs it.
    auto session = runtime.load_session(path, onnx::SessionSettings { .intra_op_threads = threads });
    if (!session)
        return std::unexpected(fmt::format("load {}: {}", common::files::path_text(path), session.error()));
    return session;
}

}

std::expected<std::shared_ptr<NemotronDiarizer const>, std::string> load_nemotron_diarizer(
    std::filesystem::path const& folder, std::int32_t threads, OnnxRuntimeSetup& onnx_setup,
    common::logging::Logger& log)
{
    auto const& runtime = onnx_setup.runtime();
    if (!runtime)
        return std::unexpected(runtime.error());

    auto constants = TRY(read_diarization_constants(folder));
    // Compared before the sessions are loaded, so an export with another slot count fails without
    // reading the model files.
    if (constants.num_speakers != nemotron_speaker_slots)
        return std::unexpected(fmt::format("Nemotron export has {} speaker slots, this build expects {}",
            constants.num_speakers, nemotron_speaker_slots));

    // A request for 0 or -3 threads becomes 1; both sessions and the log line use this corrected
    // value.
    std::int32_t const session_threads = std::max(threads, 1);
    auto preprocessor = TRY(load_session(*runtime, folder / nemotron_preprocessor_file_name, session_threads));
    auto model = TRY(load_session(*runtime, folder / nemotron_model_file_name, session_threads));
    ZARN_LOG_INFO(log, "diarization: Nemotron 3 loaded (ONNX Runtime {}, {} threads)", onnx::onnx_runtime_version(),
        session_threads);
    // Constructed in place, since the locks inside make the diarizer impossible to move.
    return std::make_shared<NemotronDiarizer const>(std::move(constants), std::move(preprocessor), std::move(model));
}

}
