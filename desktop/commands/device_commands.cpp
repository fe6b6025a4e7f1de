/*
 * Supplies the identity the installation reports to the cloud. The identifier is looked up in
 * order: the stored file, the caller's fallback, then a freshly made UUID, and a newly chosen one
 * is written to disk before it is returned. Name and operating system are worked out anew on each
 * request and nothing of them is stored.
 */
#include "desktop/commands/device_commands.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <span>

#include "common/crypto/random.h"
#include "common/json/json_value.h"
#include "common/text/utf8.h"

namespace zarn::desktop {

namespace {

// A missing file and a failed read both give nullopt, so the caller treats them alike; an empty
// file gives an empty string.
std::optional<std::string> read_text_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return bytes;
}

std::expected<std::string, std::string> new_uuid()
{
    std::array<std::byte, 16> bytes {};
    if (auto filled = common::crypto::fill_random(bytes); !filled)
        return std::unexpected(std::move(filled).error());
    return format_uuid_v4(bytes);
}

}

std::string format_uuid_v4(std::array<std::byte, 16> bytes)
{
    // The masks keep the random low bits and force the high ones: 0xFF in byte 6 becomes 0x4F
    // (version 4), and 0xFF in byte 8 becomes 0xBF (variant bits 10).
    bytes[6] = (bytes[6] & std::byte { 0x0F }) | std::byte { 0x40 };
    bytes[8] = (bytes[8] & std::byte { 0x3F }) | std::byte { 0x80 };
    constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        auto const value = std::to_integer<unsigned>(bytes[index]);
        text += digits[value >> 4];
        text += digits[value & 0x0F];
        // Hyphens after bytes 3, 5, 7 and 9 give groups of 8, 4, 4, 4 and 12 digits: 32 digits and
        // 4 hyphens fill the reserved 36.
        if (index == 3 || index == 5 || index == 7 || index == 9)
            text += '-';
    }
    return text;
}

std::expected<std::string, std::string> device_id(common::files::DataFolders const& folders,
    std::optional<std::string> const& fallback, common::files::AtomicWriteFaults const* faults)
{
    auto folder = folders.local();
    if (!folder)
        return std::unexpected("create data dir: " + folder.error());
    auto const path = *folder / device_id_file_name;

    // Stored text " abc\n" returns "abc" and leaves the file untouched. A file that is unreadable,
    // blank or not valid UTF-8 falls through and is replaced below.
    if (auto stored = read_text_file(path); stored && common::text::is_valid_utf8(*stored)) {
        auto const identifier = common::text::trim_unicode_white_space(*stored);
        if (!identifier.empty())
            return std::string(identifier);
    }

    std::string chosen;
    if (fallback && common::text::is_valid_utf8(*fallback))
        chosen = std::string(common::text::trim_unicode_white_space(*fallback));
    // Reached with an empty string when the fallback is absent, invalid or only white space.
    if (chosen.empty()) {
        auto made = new_uuid();
        if (!made)
            return std::unexpected(std::move(made).error());
        chosen = std::move(*made);
    }
    // Writing comes before returning, since an identifier handed out but not kept could differ
    // from the one chosen next time.
    if (auto written = common::files::write_file_atomically(path, chosen, faults); !written)
        return std::unexpected("persist device id: " + written.error());
    return chosen;
}

std::optional<std::string> system_host_name()
{
    char buffer[HOST_NAME_MAX + 1] = {};
    // The size passed leaves out the last byte of the zeroed buffer, so the text is terminated
    // even if the call fills all the space it was given.
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return std::nullopt;
    return std::string(buffer);
}

std::string device_os()
{
#if defined(__x86_64__)
    constexpr std::string_view architecture = "x86_64";
#elif defined(__aarch64__)
    constexpr std::string_view architecture = "aarch64";
#elif defined(__i386__)
    constexpr std::string_view architecture = "x86";
#else
    constexpr std::string_view architecture = "unknown";
#endif
    return "Linux (" + std::string(architecture) + ")";
}

common::json::Value device_info(HostNameLookup const& host_name)
{
    // An empty function object is accepted and counts as a system without a name.
    auto name = host_name ? host_name() : std::nullopt;
    if (!name || name->empty() || !common::text::is_valid_utf8(*name))
        name = "Unknown device";
    common::json::Value info = common::json::Value::object();
    info["device_name"] = std::move(*name);
    info["os"] = device_os();
    return info;
}

}
