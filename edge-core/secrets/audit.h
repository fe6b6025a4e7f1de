// The audit record of one secret use: one line of kind "secret" in the edge log (logs.jsonl) per
// use the cloud asked for, saying which reference was used, for what, towards which origin, how it
// ended and how long it took. It never holds a secret value, and never repeats a reference that
// the active catalog does not know ("unavailable" stands in its place).
//
// A record is armed with the result "cancelled" when the use starts. The executor sets the real
// result and calls write_secret_audit at the end; a use that is abandoned half-way (its task
// aborted or dropped while it waits) writes the record from the destructor, still "cancelled",
// with the time elapsed so far. Either way the line is written exactly once.
//
//     auto record = co_await cancelled_secret_audit(catalog, context, reference, SecretAuditUsage::Http, origin);
//     ... the use ...
//     record.set_result(SecretAuditResult::Success);
//     write_secret_audit(std::move(record));
//
// The line's entry: {"reference", "usage", "origin" (null when absent), "result", "duration_ms"}.
// Writing never fails towards the caller (the edge log swallows its errors).
//
// Threads: a record belongs to the task of its use; it may be moved, not shared.
#pragma once

#include "common/time/clock.h"
#include "edge-core/logs/edge_log.h"
#include "edge-core/secrets/active_catalog.h"
#include "edge-core/ws/ws_router.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::edge::secrets {

enum class SecretAuditUsage { Http, BrowserLogin, BrowserAction, BrowserStatus, BrowserClose };
enum class SecretAuditResult { Success, UnsuccessfulStatus, DeniedOrFailed, Cancelled };

std::string_view secret_audit_usage_word(SecretAuditUsage usage);
std::string_view secret_audit_result_word(SecretAuditResult result);

// The clock reads the start and the end of a use; the edge-log options stamp the line.
struct SecretAuditOptions {
    common::Clock const* clock = nullptr; // none: the system clock
    EdgeLogOptions log {};
};

class SecretAuditRecord;

// A record for a use starting now, armed with "cancelled". The reference is kept as written when
// it parses and the active catalog has its alias with that field selected, else "unavailable"; the
// catalog is locked for that look-up only. `origin` is the text of the grant that allowed the use.
// The clock must outlive the record.
boost::asio::awaitable<SecretAuditRecord> cancelled_secret_audit(ActiveCatalog& catalog, WsHandlerContext context,
    std::string reference, SecretAuditUsage usage, std::optional<std::string> origin, SecretAuditOptions options = {});

// Writes the record's line now, with the result it holds.
void write_secret_audit(SecretAuditRecord record);

class SecretAuditRecord {
public:
    SecretAuditRecord(SecretAuditRecord&& other) noexcept;
    SecretAuditRecord& operator=(SecretAuditRecord&&) = delete;
    SecretAuditRecord(SecretAuditRecord const&) = delete;
    SecretAuditRecord& operator=(SecretAuditRecord const&) = delete;
    // Writes the record when nobody did: the use was abandoned.
    ~SecretAuditRecord();

    void set_result(SecretAuditResult result) { result_ = result; }

    std::string const& reference() const { return reference_; }
    std::optional<std::string> const& origin() const { return origin_; }
    SecretAuditResult result() const { return result_; }

private:
    friend boost::asio::awaitable<SecretAuditRecord> cancelled_secret_audit(ActiveCatalog&, WsHandlerContext,
        std::string, SecretAuditUsage, std::optional<std::string>, SecretAuditOptions);
    friend void write_secret_audit(SecretAuditRecord record);

    SecretAuditRecord(std::string reference, std::optional<std::string> origin, SecretAuditUsage usage,
        std::filesystem::path data_dir, SecretAuditOptions options);
    void write();

    std::string reference_;
    std::optional<std::string> origin_;
    SecretAuditUsage usage_;
    SecretAuditResult result_ = SecretAuditResult::Cancelled;
    std::filesystem::path data_dir_;
    SecretAuditOptions options_;
    std::chrono::steady_clock::time_point start_;
    // Set once the line is written (or the record moved from): nothing is written again.
    bool is_done_ = false;
};

}
