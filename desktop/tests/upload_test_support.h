// A fresh upload queue and journal in a private folder, for the upload tests.
#pragma once

#include "common/files/data_folders.h"
#include "common/time/clock_manual.h"
#include "desktop/upload/upload_journal.h"
#include "desktop/upload/upload_queue.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::desktop::upload_test {

inline constexpr std::string_view identifier = "dev.zarn.upload-test";

// Declaration order matters here. The queue is built from the clock and the journal, so both must
// stay above it, and temp, being first, is destroyed last.
struct UploadWorld {
    zarn::test::TempFolder temp { "zarn-upload" };
    std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
    std::shared_ptr<UploadJournal> journal = std::make_shared<UploadJournal>();
    std::shared_ptr<UploadQueue> queue = std::make_shared<UploadQueue>(clock, journal);

    // The data folders with the local one under the temporary folder.
    common::files::DataFolders folders() const
    {
        std::string const state = (temp / "state").string();
        // The lookup stands in for the environment: it answers two names and reports any other as
        // unset. It holds its own copy of the path, so it doesn't depend on this function's
        // locals.
        auto made = common::files::DataFolders::create(
            identifier, [state](std::string_view name) -> std::optional<std::string> {
                if (name == "XDG_STATE_HOME")
                    return state;
                if (name == "XDG_DATA_HOME")
                    return state + "-data";
                return std::nullopt;
            });
        EXPECT_TRUE(made) << made.error();
        return *made;
    }

    // Spells out by hand where the local folder is expected: the XDG_STATE_HOME value given in
    // folders(), then the identifier. A change to either must be made in both places.
    std::filesystem::path local() const { return temp / "state" / std::string(identifier); }
    std::filesystem::path manifest_path() const { return local() / "upload_queue.json"; }
    std::filesystem::path journal_path() const { return local() / "upload_journal.jsonl"; }

    // Start-up: the queue, then the journal.
    void init()
    {
        init_upload_queue(*queue, folders());
        init_upload_journal(*journal, folders());
    }

    // A WAV file (any bytes will do) in the local folder, returned as the path text an entry holds.
    std::string make_wav(std::string_view name) const
    {
        // Lets a test call this before init(); a folder that already exists is left as it is.
        std::filesystem::create_directories(local());
        auto path = local() / std::string(name);
        zarn::test::write_file(path, "RIFF");
        return path.string();
    }

    // The journal file's lines.
    std::vector<std::string> journal_lines() const
    {
        std::vector<std::string> lines;
        std::string const text = zarn::test::read_file(journal_path());
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t const end = text.find('\n', start);
            // A last line with no newline is still kept: "a\nb" gives "a" and "b". With "a\n",
            // start reaches the end and the loop stops, so no empty line is added.
            if (end == std::string::npos) {
                lines.push_back(text.substr(start));
                break;
            }
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
};

// Entries differ only in id and path. The default path names a file that nothing here creates;
// pass the result of make_wav() when the file must exist.
inline UploadEntry sample_entry(std::string id, std::string wav_path = "/recordings/rec.wav")
{
    return new_upload_entry(
        std::move(id), std::move(wav_path), 1'700'000'000'000, 12.5, 64'044, "teams", "Weekly sync", std::nullopt);
}

}
