#include "common/http/curl_library.h"

#include "common/process/shared_library.h"

#include <fmt/format.h>

namespace zarn::common::http::curl {

namespace {

// The soname of libcurl's ABI, unchanged since 7.16.
constexpr char const* soname = "libcurl.so.4";

// The oldest libcurl with the protocol-list options (CURLOPT_PROTOCOLS_STR).
constexpr unsigned int oldest_libcurl = 0x075500;

struct Loaded {
    Library functions;
    std::string error;
};

std::string check_and_initialise(Library const& functions)
{
    curl_version_info_data const* info = functions.version_info(CURLVERSION_NOW);
    if (info == nullptr || info->version_num < oldest_libcurl)
        return fmt::format("http client: libcurl {} is older than 7.85", info != nullptr ? info->version : "(unknown)");
    if ((info->features & CURL_VERSION_SSL) == 0)
        return "http client: libcurl was built without TLS";
    // The first transfer starts while other threads run; curl_global_init is safe then only in
    // a libcurl that says so.
    if ((info->features & CURL_VERSION_THREADSAFE) == 0)
        return fmt::format("http client: libcurl {} cannot be initialised while other threads run", info->version);
    if (CURLcode const rc = functions.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
        return fmt::format("http client: libcurl initialisation failed: {}", functions.easy_strerror(rc));
    return {};
}

Loaded load()
{
    Loaded loaded;
    // Kept loaded for the life of the process: handles and callbacks may be in use anywhere.
    process::SharedLibraryLoad library("load libcurl");
    library.open(soname);
#define ZARN_CURL_FIND(member, function) \
    loaded.functions.member = reinterpret_cast<decltype(&::function)>(library.find(#function));
    ZARN_CURL_FUNCTIONS(ZARN_CURL_FIND)
#undef ZARN_CURL_FIND
    loaded.error = library.error();
    if (loaded.error.empty())
        loaded.error = check_and_initialise(loaded.functions);
    return loaded;
}

Loaded const& loaded()
{
    static Loaded const once = load();
    return once;
}

}

std::expected<void, std::string> load_curl()
{
    if (!loaded().error.empty())
        return std::unexpected(loaded().error);
    return {};
}

Library const& library()
{
    return loaded().functions;
}

}
