/*
 * Gives each path its own mutex, kept in a table for as long as someone uses it. A caller is
 * counted in the entry under the table's mutex before it waits on the entry's own, and the guard
 * undoes this in reverse: it unlocks, then uncounts, and the last user erases the entry.
 */
#include "common/download/model_file_locks.h"

#include <utility>

namespace zarn::common::download {

struct ModelFileLocks::Entry {
    std::mutex mutex;
    // Holders and waiters; the entry leaves the table when it drops to zero. Guarded by the
    // table's mutex.
    std::size_t users = 0;
};

ModelFileLocks::Guard::Guard(ModelFileLocks* table, std::string key, std::shared_ptr<Entry> entry)
    : table_(table)
    , key_(std::move(key))
    , entry_(std::move(entry))
{
}

ModelFileLocks::Guard::Guard(Guard&& other) noexcept
    : table_(std::exchange(other.table_, nullptr))
    , key_(std::move(other.key_))
    , entry_(std::move(other.entry_))
{
}

ModelFileLocks::Guard& ModelFileLocks::Guard::operator=(Guard&& other) noexcept
{
    if (this != &other) {
        release();
        table_ = std::exchange(other.table_, nullptr);
        key_ = std::move(other.key_);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

ModelFileLocks::Guard::~Guard()
{
    release();
}

void ModelFileLocks::Guard::release()
{
    if (!table_)
        return;
    // Unlocking comes first, while entry_ still keeps the mutex alive; the next call may erase the
    // table's reference.
    entry_->mutex.unlock();
    table_->forget_if_unused(key_);
    entry_.reset();
    table_ = nullptr;
}

ModelFileLocks::Guard ModelFileLocks::lock(std::filesystem::path const& path)
{
    std::string key = path.lexically_normal().string();
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard table_lock(table_mutex_);
        auto& slot = entries_[key];
        if (!slot)
            slot = std::make_shared<Entry>();
        ++slot->users;
        entry = slot;
    }
    // Waits with the table's mutex already released, so a held path does not block callers of
    // other paths.
    entry->mutex.lock();
    return Guard(this, std::move(key), std::move(entry));
}

void ModelFileLocks::forget_if_unused(std::string const& key)
{
    std::lock_guard table_lock(table_mutex_);
    auto const found = entries_.find(key);
    if (found != entries_.end() && --found->second->users == 0)
        entries_.erase(found);
}

}
