// The process-wide set of job ids that a worker is running. A quick stop and start of the speech
// runtime leaves the old worker finishing its queue while the new runtime's first scan finds the
// same jobs still pending; the claim makes sure that no job runs twice at once (and so that no
// result is sent twice): a worker claims a job before it runs it and releases it after, and a
// job that is claimed is neither queued nor run by anyone else.
//
// Ownership: start-up makes one and hands it to every runtime. Threads: any, under its lock.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace zarn::stt {

class ClaimedJobs {
public:
    // True when the id was not claimed and now is.
    bool try_claim(std::string const& id)
    {
        std::lock_guard lock(mutex_);
        return ids_.insert(id).second;
    }

    void release(std::string const& id)
    {
        std::lock_guard lock(mutex_);
        ids_.erase(id);
    }

    bool is_claimed(std::string const& id) const
    {
        std::lock_guard lock(mutex_);
        return ids_.contains(id);
    }

private:
    mutable std::mutex mutex_; // guards ids_
    std::set<std::string> ids_;
};

}
