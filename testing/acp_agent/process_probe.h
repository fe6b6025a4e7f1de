// What a test asks /proc about the processes an agent started: the children of a process, and
// whether a process is gone (no entry left, or a zombie that nobody reaped yet).
#pragma once

#include "platform/containment/process_table.h"

#include <vector>

namespace zarn::test {

inline std::vector<platform::ProcessEntry> children_of(int parent_id)
{
    std::vector<platform::ProcessEntry> children;
    for (auto const& entry : platform::read_process_table().value_or(std::vector<platform::ProcessEntry> {})) {
        if (entry.parent_id == parent_id)
            children.push_back(entry);
    }
    return children;
}

inline bool is_process_gone(int process_id)
{
    auto const entry = platform::read_process_entry(process_id);
    return !entry || !entry->is_live();
}

}
