// The bridge's test route read from command-line arguments.
#include "desktop/brand/brand_test_route.h"

#include <charconv>
#include <string_view>
#include <system_error>

namespace zarn::desktop {

// Reads the arguments in pairs, so the span must start after the program's name. No arguments give
// an empty route; the first error discards what was read so far.
std::expected<BrandTestRoute, std::string> parse_brand_test_route(std::span<char* const> arguments)
{
    BrandTestRoute route;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        std::string_view const argument = arguments[index];
        // Tested before the name is looked at, so a lone unknown argument is reported as lacking
        // its value.
        if (index + 1 >= arguments.size())
            return std::unexpected("argument " + std::string(argument) + " lacks its value");
        std::string_view const value = arguments[++index];
        if (argument == "--test-ca") {
            route.ca_file = std::filesystem::path(value);
        } else if (argument == "--connect-to") {
            // In "api.zarn.dev:443=9443" the colon is at 12 and the equals sign at 16, giving
            // "443" and "9443". Taking the last colon keeps an IPv6 host such as "[::1]" whole.
            auto const colon = value.rfind(':');
            auto const equals = value.find('=');
            if (colon == std::string_view::npos || equals == std::string_view::npos || colon > equals)
                return std::unexpected("--connect-to wants HOST:PORT=LOCALPORT, got " + std::string(value));
            auto port = [](std::string_view text) -> std::optional<std::uint16_t> {
                unsigned number = 0;
                auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
                // Requiring the parse to reach the end refuses "443x", and the wider type lets
                // 65536 be seen as too large instead of wrapping to 0.
                if (error != std::errc() || end != text.data() + text.size() || number == 0 || number > 65535)
                    return std::nullopt;
                return static_cast<std::uint16_t>(number);
            };
            auto const host_port = port(value.substr(colon + 1, equals - colon - 1));
            auto const local_port = port(value.substr(equals + 1));
            if (!host_port || !local_port || colon == 0)
                return std::unexpected("--connect-to wants HOST:PORT=LOCALPORT, got " + std::string(value));
            route.connect_to.push_back({ std::string(value.substr(0, colon)), *host_port, *local_port });
        } else {
            return std::unexpected("unknown argument " + std::string(argument));
        }
    }
    return route;
}

}
