// A test daemon (PulseDaemon, KeyringDaemon, …) shared by the tests of one suite: started in its
// own temporary folder by the fixture's SetUpTestSuite, ended (and the folder removed) by its
// TearDownTestSuite. gtest's suite hooks are static, so the fixture keeps it in a static member:
//
//     static void SetUpTestSuite() { auto started = pulse_.start("zarn-pulse"); ASSERT_TRUE(started) <<
//     started.error(); } static void TearDownTestSuite() { pulse_.stop(); } static inline
//     zarn::test::SuiteDaemon<zarn::test::PulseDaemon> pulse_;
//
// The daemon type needs `static std::expected<std::unique_ptr<Daemon>, std::string>
// start(std::filesystem::path const& folder)`.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "testing/temp_folder.h"

namespace zarn::test {

template <typename Daemon>
class SuiteDaemon {
public:
    // Starts the daemon in a new folder named after `folder_prefix`; the error text when it did
    // not start (get() is then null).
    std::expected<void, std::string> start(std::string_view folder_prefix)
    {
        stop();
        folder_ = std::make_unique<TempFolder>(folder_prefix);
        auto started = Daemon::start(folder_->path());
        if (!started)
            return std::unexpected(std::move(started).error());
        daemon_ = std::move(*started);
        return {};
    }

    // Ends the daemon, then removes its folder.
    void stop()
    {
        daemon_.reset();
        folder_.reset();
    }

    // The running daemon, or null.
    Daemon* get() const { return daemon_.get(); }
    Daemon* operator->() const { return daemon_.get(); }

private:
    std::unique_ptr<TempFolder> folder_;
    std::unique_ptr<Daemon> daemon_;
};

}
