// The native usage scan: some agents answer a prompt without saying how many tokens the turn
// used, while their CLIs keep session logs on disk. The scan finds the one log of the turn's
// session in the CLI's data folder, reads it, and lets the accounting of its kind
// (native_usage_accounting.h) decide the turn's counters. It never guesses: a log that cannot be
// identified uniquely, or whose records do not show one finished turn in the window, gives nothing.
//
// Where the logs are, below the data folder: Claude "projects/*/{session}.jsonl"; Codex
// "sessions/YYYY/MM/DD/rollout-*-{session}.jsonl"; Kimi "sessions/*/{session}/agents/main/wire.jsonl"
// with a "state.json" beside "agents" naming the session and its working folder. Symbolic links
// are never followed: a linked folder or file anywhere below the data folder is no candidate.
//
// The turn driver starts the scan (4 at once, on the blocking pool, waiting at most 1 s); this
// file is the blocking part. Every attempt is bounded (UsageScanLimits); failed attempts are
// retried twice after a short pause, which lets a log whose last line was still being written
// complete. Nothing is written, created or locked, and nothing is logged here.
//
// Safe from any thread.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/agent/agent_session_timings.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace zarn::edge::acp {

struct UsageScanLimits {
    std::uint32_t attempts = 3;
    std::chrono::milliseconds retry_pause { 25 };
    // Locating the log, per attempt.
    std::chrono::milliseconds locate_time { 500 };
    std::size_t folder_entries = 8'192;
    std::size_t codex_levels = 3;
    std::size_t claude_and_kimi_levels = 1;
    std::size_t state_file_bytes = 1'048'576;
    std::size_t log_file_bytes = 33'554'432;
    std::size_t session_id_bytes = 256;
};

// The turn's usage as {"inputTokens","outputTokens","totalTokens","cachedReadTokens",
// "cachedWriteTokens"}, or nothing.
std::optional<common::json::Value> scan_native_usage_files(
    NativeUsageScanRequest const& request, UsageScanLimits const& limits = {});

// A regular file's text, read through one descriptor: no folder, no symbolic link, at most
// `limit` bytes, valid UTF-8. The error says which rule refused it.
std::expected<std::string, std::string> read_text_file_limited(std::filesystem::path const& path, std::size_t limit);

}
