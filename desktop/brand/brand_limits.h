// The limits and time-outs of the web interface's bridge, each with its shipped value. Tests
// shrink the time-outs; nothing else changes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zarn::desktop {

struct BrandNetTimeouts {
    std::chrono::seconds http { 30 };
    std::chrono::seconds http_bytes { 300 };
    std::chrono::seconds fetch_bytes { 120 };
    std::chrono::seconds download { 300 };
    std::chrono::seconds save { 300 };
    // An upload's time-out: upload_base, plus one second per upload_bytes_per_second picked-file
    // bytes (rounded down), that extra part capped at upload_max_extra.
    std::chrono::seconds upload_base { 120 };
    std::uint64_t upload_bytes_per_second = 131'072;
    std::chrono::seconds upload_max_extra { 1'680 };
};

struct BrandLimits {
    std::uint32_t max_redirects = 5;
    // brand_read_picked_file.
    std::uint64_t read_cap_bytes = 104'857'600;
    // brand_upload: decoded content_base64 bytes, and picked-file bytes, per request.
    std::uint64_t upload_memory_cap_bytes = 104'857'600;
    std::uint64_t upload_file_cap_bytes = 524'288'000;
    // Uploads of picked files running at once.
    std::size_t upload_path_gate_permits = 2;
    // brand_download_url: "name", "name (1)", … "name (999)".
    std::uint32_t unique_name_candidates = 1'000;
    // Idle pooled connections of the bridge's client.
    std::size_t idle_connections = 8;
    BrandNetTimeouts timeouts {};
};

}
