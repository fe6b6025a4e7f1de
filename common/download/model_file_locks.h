// Serialises the downloads that would write the same file: two speech models share the
// voice-activity file, and a model's own files must not be fetched by two downloads at once (both would write the
// same partial file, and one could publish bytes the other is still writing).
//
// One lock per path, made on first use and dropped when its last holder and waiter are gone, so the
// table stays as small as the set of downloads running. A holder waits by blocking its thread:
// downloads run on the transfer pool, where waiting for another download to finish is the point.
//
// Process-wide state for one downloader: each downloader (speech, language models) owns its table. Safe from any
// thread; a Guard is released on the thread that holds it. Taking two locks of one table in one thread is allowed only
// in the order folder first, then a file in it, so that waits cannot form a cycle.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zarn::common::download {

class ModelFileLocks {
    struct Entry;

public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&& other) noexcept;
        Guard(Guard const&) = delete;
        Guard& operator=(Guard const&) = delete;
        ~Guard();

    private:
        friend class ModelFileLocks;
        Guard(ModelFileLocks* table, std::string key, std::shared_ptr<Entry> entry);
        void release();

        ModelFileLocks* table_ = nullptr;
        std::string key_;
        std::shared_ptr<Entry> entry_;
    };

    ModelFileLocks() = default;
    ModelFileLocks(ModelFileLocks const&) = delete;
    ModelFileLocks& operator=(ModelFileLocks const&) = delete;

    // Blocks until this thread holds the lock of `path` (compared after lexical normalisation).
    Guard lock(std::filesystem::path const& path);

private:
    void forget_if_unused(std::string const& key);

    // Guards entries_ and each entry's user count.
    std::mutex table_mutex_;
    std::map<std::string, std::shared_ptr<Entry>> entries_;
};

}
