#include "edge-core/acp/proto/acp_line_buffer.h"

#include <algorithm>
#include <cstring>

namespace zarn::edge::acp {

AcpLineBuffer::AcpLineBuffer(std::size_t max_line_bytes, std::size_t read_bytes)
    : max_line_bytes_(max_line_bytes)
    , read_bytes_(std::max<std::size_t>(read_bytes, 1))
{
}

std::span<char> AcpLineBuffer::read_space()
{
    if (line_start_ != 0) {
        std::memmove(storage_.get(), storage_.get() + line_start_, size_ - line_start_);
        size_ -= line_start_;
        searched_ -= line_start_;
        line_start_ = 0;
    }
    std::size_t const needed = size_ + read_bytes_;
    if (needed > capacity_) {
        // A held line is at most max_line_bytes_ (a longer one ends the reading), so the storage
        // never needs more than that and one read. Growth doubles, except that a size past half of
        // that goes straight to all of it: one more step would hold the old and the new storage,
        // nearly twice the largest, at once.
        std::size_t const largest = std::max(needed, max_line_bytes_ + read_bytes_);
        std::size_t grown = std::max(needed, capacity_ * 2);
        if (grown > largest / 2)
            grown = largest;
        auto larger = std::make_unique_for_overwrite<char[]>(grown);
        if (size_ != 0)
            std::memcpy(larger.get(), storage_.get(), size_);
        storage_ = std::move(larger);
        capacity_ = grown;
    }
    return { storage_.get() + size_, read_bytes_ };
}

void AcpLineBuffer::commit(std::size_t count)
{
    size_ += std::min(count, capacity_ - size_);
}

std::optional<std::string_view> AcpLineBuffer::next_line()
{
    if (is_too_long_ || storage_ == nullptr)
        return std::nullopt;
    char const* const data = storage_.get();
    auto const* feed = static_cast<char const*>(std::memchr(data + searched_, '\n', size_ - searched_));
    if (feed == nullptr) {
        searched_ = size_;
        is_too_long_ = size_ - line_start_ > max_line_bytes_;
        return std::nullopt;
    }
    auto const end = static_cast<std::size_t>(feed - data);
    std::string_view const line(data + line_start_, end - line_start_);
    if (line.size() > max_line_bytes_) {
        is_too_long_ = true;
        return std::nullopt;
    }
    line_start_ = end + 1;
    searched_ = line_start_;
    return line;
}

std::string_view AcpLineBuffer::unfinished() const
{
    if (storage_ == nullptr)
        return {};
    return { storage_.get() + line_start_, size_ - line_start_ };
}

}
