/*
 * Supplies the two byte counts that tell whether a model fits on the GPU, the size of its folder
 * and the free memory read from a tool's output, and formats such counts for messages. Sums and
 * products that would overflow stop at the largest 64-bit value instead of wrapping to a small
 * one.
 */
#include "edge-stt/device/gpu_memory.h"

#include "common/process/run_to_completion.h"
#include "common/text/utf8.h"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include <sys/stat.h>

namespace zarn::stt {

namespace {

constexpr std::uint64_t bytes_per_mib = 1024 * 1024;
constexpr double bytes_per_gib = 1073741824.0;

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}

std::uint64_t model_folder_size_bytes(std::filesystem::path const& folder)
{
    std::error_code error;
    std::uint64_t total = 0;
    // The overloads that take an error code report failure without throwing. The first error ends
    // the loop, and the sum gathered so far is what the caller gets.
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        // The length the entry's metadata reports, whatever its type (links followed).
        struct stat metadata { };
        std::uint64_t const size = ::stat(entry->path().c_str(), &metadata) == 0 && metadata.st_size > 0
            ? static_cast<std::uint64_t>(metadata.st_size)
            : 0;
        // The test subtracts from the maximum because `total + size` could already have wrapped by
        // the time it was compared.
        total = total > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max()
                                                                         : total + size;
    }
    return total;
}

std::optional<std::uint64_t> parse_free_memory_mib(std::string_view output)
{
    while (!output.empty() && is_blank(output.front()))
        output.remove_prefix(1);
    while (!output.empty() && is_blank(output.back()))
        output.remove_suffix(1);
    // Only one sign is dropped: a lone "+" is then caught as empty, and "++5" or "+ 5" fails at
    // the digit test.
    if (!output.empty() && output.front() == '+')
        output.remove_prefix(1);
    if (output.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : output) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto const digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying that `value * 10 + digit` fits: after 1844674407370955161 a 5
        // is accepted, giving the 64-bit maximum, and a 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint64_t> query_free_gpu_memory_bytes(NvidiaSmiSettings const& settings)
{
    common::process::SpawnOptions options;
    options.program = settings.program;
    options.arguments = { "--query-gpu=memory.free", "--format=csv,noheader,nounits", "-i", "0" };
    if (settings.search_path)
        options.environment_additions.emplace_back("PATH", *settings.search_path);
    options.stdin_mode = common::process::Stdio::Null;
    auto run = common::process::run_to_completion(
        std::move(options), common::process::RunLimits { .time_limit = settings.time_limit });
    if (!run || run->status != common::process::ExitStatus::exited(0))
        return std::nullopt;
    auto const mib = parse_free_memory_mib(common::text::utf8_lossy(run->stdout_bytes));
    if (!mib)
        return std::nullopt;
    // The limit is divided rather than the count multiplied, so the test itself cannot overflow.
    // An ordinary count of 2048 MiB gives 2147483648 bytes.
    return *mib > std::numeric_limits<std::uint64_t>::max() / bytes_per_mib ? std::numeric_limits<std::uint64_t>::max()
                                                                            : *mib * bytes_per_mib;
}

std::string format_gib(std::uint64_t bytes)
{
    return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / bytes_per_gib);
}

}
