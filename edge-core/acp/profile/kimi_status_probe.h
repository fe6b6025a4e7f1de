// The Kimi status probe: the Kimi tool has no status command, but its web interface serves the
// login state on a local port. The probe starts "kimi web --no-open --host 127.0.0.1 --port 0" for
// a profile, waits for the line that announces the interface's address with an access token, asks
// the local web API for the user and, when needed, for the login state. Kimi probes report no
// usage limits.
//
// Kimi probes run one at a time (a process-wide lock of this probe): the second waits until the
// first has stopped its tool. Every failure answers "unknown"; nothing is logged, the token
// included.
//
// Threads: the probe is a task on the probe context's runtime; the HTTP requests run on its
// transfer pool.
#pragma once

#include "common/json/json_value.h"
#include "common/process/spawn.h"
#include "edge-core/acp/profile/probe_process.h"
#include "edge-core/acp/profile/profile_records.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::edge::acp {

boost::asio::awaitable<ProfileStatus> start_kimi_status_probe(
    ProbeContext context, common::process::SpawnOptions command);

struct KimiAnnouncement {
    std::uint16_t port = 0;
    std::string token {};

    friend bool operator==(KimiAnnouncement const&, KimiAnnouncement const&) = default;
};

// The first complete line of `output` that announces a usable port and token.
std::optional<KimiAnnouncement> find_kimi_announcement(std::string_view output);

// The status the local web API gives; none when it gives none. Blocking.
std::optional<ProfileStatus> kimi_status_task(
    common::http::HttpClient const& client, ProbeLimits const& limits, std::uint16_t port, std::string const& token);

}
