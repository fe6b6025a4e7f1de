/*
 * Builds audit records for secret uses and writes each as one log line. The factory looks the
 * reference up under the catalog lock, then creates a record that takes its start time. Both the
 * explicit write and the destructor go through the same method, and a done flag, which moves also
 * set on their source, lets the first call through and turns later ones into no-ops.
 */
#include "edge-core/secrets/audit.h"

#include "common/json/json_value.h"
#include "common/time/clock_system.h"
#include "edge-core/secrets/secret_reference.h"

#include <algorithm>

namespace zarn::edge::secrets {

namespace {

constexpr std::string_view unavailable_reference = "unavailable";

// The fallback clock is static, so the returned reference stays valid for records that outlive
// this call.
common::Clock const& clock_of(SecretAuditOptions const& options)
{
    static common::SystemClock const system_clock;
    return options.clock != nullptr ? *options.clock : system_clock;
}

}

std::string_view secret_audit_usage_word(SecretAuditUsage usage)
{
    switch (usage) {
    case SecretAuditUsage::Http:
        return "http";
    case SecretAuditUsage::BrowserLogin:
        return "browser_login";
    case SecretAuditUsage::BrowserAction:
        return "browser_action";
    case SecretAuditUsage::BrowserStatus:
        return "browser_status";
    case SecretAuditUsage::BrowserClose:
        return "browser_close";
    }
    // Reached only by a value outside the enumerators; the function must still return a word.
    return "http";
}

std::string_view secret_audit_result_word(SecretAuditResult result)
{
    switch (result) {
    case SecretAuditResult::Success:
        return "success";
    case SecretAuditResult::UnsuccessfulStatus:
        return "unsuccessful_status";
    case SecretAuditResult::DeniedOrFailed:
        return "denied_or_failed";
    case SecretAuditResult::Cancelled:
        return "cancelled";
    }
    return "cancelled";
}

// The start time is read through options_, not the moved-from parameter. This relies on options_
// being declared before start_ in the class, since members are initialised in declaration order.
SecretAuditRecord::SecretAuditRecord(std::string reference, std::optional<std::string> origin, SecretAuditUsage usage,
    std::filesystem::path data_dir, SecretAuditOptions options)
    : reference_(std::move(reference))
    , origin_(std::move(origin))
    , usage_(usage)
    , data_dir_(std::move(data_dir))
    , options_(std::move(options))
    , start_(clock_of(options_).steady_now())
{
}

SecretAuditRecord::SecretAuditRecord(SecretAuditRecord&& other) noexcept
    : reference_(std::move(other.reference_))
    , origin_(std::move(other.origin_))
    , usage_(other.usage_)
    , result_(other.result_)
    , data_dir_(std::move(other.data_dir_))
    , options_(std::move(other.options_))
    , start_(other.start_)
    , is_done_(other.is_done_)
{
    // The source's destructor still runs; without this it would write a second line from the
    // emptied fields.
    other.is_done_ = true;
}

SecretAuditRecord::~SecretAuditRecord()
{
    // A destructor must not throw; the edge log swallows its own errors, and a failure to build
    // the line (memory) loses the line, as a failed append would.
    try {
        write();
    } catch (...) {
    }
}

void SecretAuditRecord::write()
{
    if (is_done_)
        return;
    // Set before the line is built: if building it throws during an explicit write, the destructor
    // that follows does not try again.
    is_done_ = true;
    auto const elapsed = clock_of(options_).steady_now() - start_;
    // The cast drops fractions, so 1999 microseconds count as 1 ms. A clock that reads earlier
    // than the start gives 0; a negative count would become a huge number in the unsigned
    // conversion below.
    auto const duration_ms
        = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    common::json::Value entry = common::json::Value::object();
    entry["reference"] = reference_;
    entry["usage"] = std::string(secret_audit_usage_word(usage_));
    // An absent origin is written as null, so the key is present in every line.
    entry["origin"] = origin_ ? common::json::Value(*origin_) : common::json::Value(nullptr);
    entry["result"] = std::string(secret_audit_result_word(result_));
    entry["duration_ms"] = static_cast<std::uint64_t>(duration_ms);
    append_log_line(data_dir_, "secret", entry, options_.log);
}

boost::asio::awaitable<SecretAuditRecord> cancelled_secret_audit(ActiveCatalog& catalog, WsHandlerContext context,
    std::string reference, SecretAuditUsage usage, std::optional<std::string> origin, SecretAuditOptions options)
{
    bool is_known = false;
    // A reference that does not parse skips the lock and is treated as unknown. The guard lives in
    // this block, so the catalog is free again before the record is created.
    if (auto parsed = parse_secret_reference(reference)) {
        auto access = co_await catalog.lock();
        is_known = std::ranges::any_of(access.aliases(), [&](SecretAlias const& alias) {
            // Both must match in one alias: a known alias without the requested field among its
            // fields does not count.
            return alias.alias == parsed->alias && std::ranges::find(alias.fields, parsed->field) != alias.fields.end();
        });
    }
    if (!is_known)
        reference = unavailable_reference;
    // The constructor reads the clock here, so the time spent waiting for the catalog is not part
    // of the duration.
    co_return SecretAuditRecord(
        std::move(reference), std::move(origin), usage, std::move(context.data_dir), std::move(options));
}

// Taking the record by value ends its life here: the caller moves it in, and its destructor then
// finds the line already written.
void write_secret_audit(SecretAuditRecord record)
{
    record.write();
}

}
