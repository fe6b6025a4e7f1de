/*
 * Checks how a Nemotron folder becomes a diarizer, and how the lock around each session behaves.
 * Loading reads the constants first, then the preprocessor, then the model, and the tests fix that
 * order by adding one file at a time and looking at which one the error names. The ONNX Runtime
 * set-up is passed in and remembers its result, including a failure. The final test covers when a
 * held lock becomes poisoned for good.
 */
#include "edge-stt/diarize/nemotron/nemotron_diarizer.h"

#include "recognizer_log_capture.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

using namespace zarn::stt;
namespace fs = std::filesystem;

fs::path const data = fs::path(ZARN_TEST_DATA_DIR) / "diarize";

// Each test gets its own runtime set-up, log capture and folder, so log records can be compared as
// a complete list. Tests load either straight from the data folder or from the temporary one,
// which starts without fixture files.
class DiarizeNemotronLoader : public ::testing::Test {
protected:
    OnnxRuntimeSetup onnx_;
    test::LogCapture log_;
    zarn::test::TempFolder folder_ { "zarn-nemotron" };

    // Copying a name twice in one test throws, because copy_file doesn't overwrite; the tests add
    // each file once.
    void copy_fixture(std::initializer_list<char const*> names)
    {
        for (char const* name : names)
            fs::copy_file(data / "nemotron" / name, folder_ / name);
    }

    std::expected<std::shared_ptr<NemotronDiarizer const>, std::string> load(fs::path const& folder, int threads = 2)
    {
        return load_nemotron_diarizer(folder, threads, onnx_, log_.logger("zarn_edge_stt::diarize::nemotron"));
    }
};

TEST_F(DiarizeNemotronLoader, LoadsTheFolderAndSaysSo)
{
    // A request for 0 threads is logged as 1, while 3 is kept.
    for (int threads : { 0, 3 }) {
        SCOPED_TRACE(threads);
        auto diarizer = load(data / "nemotron", threads);
        ASSERT_TRUE(diarizer.has_value()) << diarizer.error();
        EXPECT_EQ((*diarizer)->constants().num_speakers, 8u);
        EXPECT_EQ((*diarizer)->constants().silence_embeds.size(), 4u);

        auto preprocessor = (*diarizer)->preprocessor().lock();
        ASSERT_TRUE(preprocessor.has_value());
        EXPECT_EQ(preprocessor->session().inputs().at(0).name, "preemphasized");
        // The preprocessor guard is still held here, so this also shows that the two sessions have
        // separate locks.
        auto model = (*diarizer)->model().lock();
        ASSERT_TRUE(model.has_value());
        EXPECT_EQ(model->session().inputs().at(0).name, "chunk_mel");
    }
    auto const version = onnx::onnx_runtime_version();
    EXPECT_EQ(log_.records(),
        (std::vector<std::string> {
            "INFO zarn_edge_stt::diarize::nemotron: diarization: Nemotron 3 loaded (ONNX Runtime " + version
                + ", 1 threads)",
            "INFO zarn_edge_stt::diarize::nemotron: diarization: Nemotron 3 loaded (ONNX Runtime " + version
                + ", 3 threads)",
        }));
}

TEST_F(DiarizeNemotronLoader, RefusesAnExportWithAnotherSlotCount)
{
    auto diarizer = load(data / "nemotron_four_speakers");
    ASSERT_FALSE(diarizer.has_value());
    EXPECT_EQ(diarizer.error(), "Nemotron export has 4 speaker slots, this build expects 8");
    // The success message must not appear for a refused export.
    EXPECT_TRUE(log_.records().empty());
}

TEST_F(DiarizeNemotronLoader, ConstantsComeBeforeTheSessions)
{
    // Nothing has been copied yet, so each file is absent and the error shows which one is wanted
    // first.
    auto diarizer = load(folder_.path());
    ASSERT_FALSE(diarizer.has_value());
    EXPECT_EQ(
        diarizer.error(), "read " + (folder_ / "constants.npz").string() + ": No such file or directory (os error 2)");
}

TEST_F(DiarizeNemotronLoader, ThePreprocessorLoadsBeforeTheModel)
{
    copy_fixture({ "constants.npz" });
    auto neither = load(folder_.path());
    ASSERT_FALSE(neither.has_value());
    EXPECT_TRUE(neither.error().starts_with("load " + (folder_ / "preprocessor_core.onnx").string() + ": "))
        << neither.error();

    // With the constants and the preprocessor in place, the model is the next file to be named.
    copy_fixture({ "preprocessor_core.onnx" });
    auto no_model = load(folder_.path());
    ASSERT_FALSE(no_model.has_value());
    EXPECT_TRUE(no_model.error().starts_with("load " + (folder_ / "model.int8.onnx").string() + ": "))
        << no_model.error();
}

TEST(DiarizeNemotronOnnxSetup, AFailedSetUpIsReportedAndNeverRetried)
{
    // The counter is captured by reference and declared before the set-up, so it outlives the
    // callable that changes it.
    int attempts = 0;
    OnnxRuntimeSetup onnx([&attempts]() -> std::expected<onnx::Runtime, std::string> {
        ++attempts;
        return std::unexpected(std::string("onnxruntime: API version 28 is not available"));
    });
    for (int load = 0; load < 2; ++load) {
        // The folder is a complete one, so no file error can stand in for the set-up error. Both
        // loads report the same text although the callable ran once.
        auto diarizer = load_nemotron_diarizer(data / "nemotron", 1, onnx);
        ASSERT_FALSE(diarizer.has_value());
        EXPECT_EQ(diarizer.error(), "onnxruntime: API version 28 is not available");
    }
    EXPECT_EQ(attempts, 1);
}

TEST(DiarizeLockedSession, AFaultWhileHoldingPoisonsAnErrorReturnDoesNot)
{
    auto runtime = onnx::Runtime::create();
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
    auto session = runtime->load_session(data / "nemotron" / "preprocessor_core.onnx", {});
    ASSERT_TRUE(session.has_value()) << session.error();
    LockedSession locked(std::move(*session));

    {
        // The guard goes out of scope without an exception, the plain case that must leave the
        // lock usable.
        auto guard = locked.lock();
        ASSERT_TRUE(guard.has_value());
    }
    EXPECT_TRUE(locked.lock().has_value());

    // A lock taken and released while an earlier fault unwinds (in a destructor) is released
    // normally: only a fault that starts while the guard is held poisons.
    struct LocksWhileUnwinding {
        LockedSession& locked;
        bool took_it = false;
        // This runs during unwinding, so an exception is already in flight both when the guard is
        // taken and when it is released. A lock that merely asked whether an exception exists at
        // release would poison itself here.
        ~LocksWhileUnwinding() { took_it = locked.lock().has_value(); }
    };
    try {
        LocksWhileUnwinding unwinding { locked };
        throw std::runtime_error("earlier fault");
    } catch (std::runtime_error const&) {
    }
    EXPECT_TRUE(locked.lock().has_value());

    // Here the exception starts after the guard was taken, so its release during unwinding poisons
    // the lock.
    EXPECT_THROW(
        {
            auto guard = locked.lock();
            throw std::runtime_error("fault while holding the lock");
        },
        std::runtime_error);
    EXPECT_FALSE(locked.lock().has_value());
    // Asking again gives the same refusal: a failed attempt doesn't reset the state.
    EXPECT_FALSE(locked.lock().has_value());
}

}
