// libcurl, loaded at the first transfer (or address parse) instead of at program start. Linked
// in, it and the libraries it needs (SSH, LDAP, RTMP with GnuTLS, SASL, …) would be loaded and
// relocated at every start, long before the first request. It is loaded privately
// (RTLD_LOCAL): nothing else in the process resolves symbols against it.
//
// Only the HTTP client's own sources include this header: it pulls in curl's header.
//
// Threads: load_curl may be called from any number of threads at once; the library is loaded
// and initialised (curl_global_init) once per process, and never unloaded or cleaned up.
//
// Error texts of load_curl:
//   "load libcurl: <the loader's reason>"        the library cannot be loaded
//   "load libcurl: no function <name>"            the library lacks a function
//   "http client: libcurl <version> is older than 7.85"
//   "http client: libcurl was built without TLS"
//   "http client: libcurl <version> cannot be initialised while other threads run"
//   "http client: libcurl initialisation failed: <curl's reason>"
#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>
#include <type_traits>

namespace zarn::common::http::curl {

// Every libcurl function the client calls: the table's member, then curl's function. The
// members drop the "curl_" prefix, which also keeps them clear of curl.h's macros of the same
// names as its functions (curl_easy_setopt, curl_easy_getinfo).
#define ZARN_CURL_FUNCTIONS(X)                       \
    X(easy_cleanup, curl_easy_cleanup)               \
    X(easy_getinfo, curl_easy_getinfo)               \
    X(easy_init, curl_easy_init)                     \
    X(easy_reset, curl_easy_reset)                   \
    X(easy_setopt, curl_easy_setopt)                 \
    X(easy_strerror, curl_easy_strerror)             \
    X(free, curl_free)                               \
    X(global_init, curl_global_init)                 \
    X(mime_addpart, curl_mime_addpart)               \
    X(mime_data, curl_mime_data)                     \
    X(mime_data_cb, curl_mime_data_cb)               \
    X(mime_filedata, curl_mime_filedata)             \
    X(mime_filename, curl_mime_filename)             \
    X(mime_free, curl_mime_free)                     \
    X(mime_headers, curl_mime_headers)               \
    X(mime_init, curl_mime_init)                     \
    X(mime_name, curl_mime_name)                     \
    X(mime_type, curl_mime_type)                     \
    X(multi_add_handle, curl_multi_add_handle)       \
    X(multi_cleanup, curl_multi_cleanup)             \
    X(multi_info_read, curl_multi_info_read)         \
    X(multi_init, curl_multi_init)                   \
    X(multi_perform, curl_multi_perform)             \
    X(multi_poll, curl_multi_poll)                   \
    X(multi_remove_handle, curl_multi_remove_handle) \
    X(multi_setopt, curl_multi_setopt)               \
    X(multi_socket_action, curl_multi_socket_action) \
    X(multi_wakeup, curl_multi_wakeup)               \
    X(slist_append, curl_slist_append)               \
    X(slist_free_all, curl_slist_free_all)           \
    X(url, curl_url)                                 \
    X(url_cleanup, curl_url_cleanup)                 \
    X(url_get, curl_url_get)                         \
    X(url_set, curl_url_set)                         \
    X(url_strerror, curl_url_strerror)               \
    X(version_info, curl_version_info)

// The signatures come from curl's header. Nowhere here is curl's name followed by an opening
// parenthesis, so its function-like macros do not expand.
struct Library {
#define ZARN_CURL_MEMBER(member, function) decltype(&::function) member = nullptr;
    ZARN_CURL_FUNCTIONS(ZARN_CURL_MEMBER)
#undef ZARN_CURL_MEMBER
};

// Loads and initialises the installed libcurl (the first call does; later calls give the same
// answer). The error texts are listed above.
std::expected<void, std::string> load_curl();

// The loaded functions; only after load_curl succeeded.
Library const& library();

// curl_easy_setopt is variadic, so the compiler would take any value for any option, and curl's
// own type checks are C-only. This checks the value against the option's kind (which curl
// encodes in the option's number) and, for the callbacks the client sets, the exact signature.
template <CURLoption Option, typename Value>
CURLcode easy_setopt(CURL* easy, Value value)
{
    constexpr long kind = (static_cast<long>(Option) / 10000) * 10000;
    if constexpr (kind == CURLOPTTYPE_LONG) {
        static_assert(std::is_same_v<Value, long>, "this option takes a long");
    } else if constexpr (kind == CURLOPTTYPE_OBJECTPOINT) {
        static_assert(std::is_pointer_v<Value> && !std::is_function_v<std::remove_pointer_t<Value>>,
            "this option takes a data pointer");
    } else if constexpr (kind == CURLOPTTYPE_FUNCTIONPOINT) {
        static_assert(std::is_pointer_v<Value> && std::is_function_v<std::remove_pointer_t<Value>>,
            "this option takes a function pointer");
        if constexpr (Option == CURLOPT_WRITEFUNCTION || Option == CURLOPT_HEADERFUNCTION)
            static_assert(std::is_same_v<Value, curl_write_callback>, "this option takes a curl_write_callback");
        else if constexpr (Option == CURLOPT_READFUNCTION)
            static_assert(std::is_same_v<Value, curl_read_callback>, "this option takes a curl_read_callback");
        else if constexpr (Option == CURLOPT_SEEKFUNCTION)
            static_assert(std::is_same_v<Value, curl_seek_callback>, "this option takes a curl_seek_callback");
        else if constexpr (Option == CURLOPT_XFERINFOFUNCTION)
            static_assert(std::is_same_v<Value, curl_xferinfo_callback>, "this option takes a curl_xferinfo_callback");
        else if constexpr (Option == CURLOPT_PREREQFUNCTION)
            static_assert(std::is_same_v<Value, curl_prereq_callback>, "this option takes a curl_prereq_callback");
        else if constexpr (Option == CURLOPT_OPENSOCKETFUNCTION)
            static_assert(
                std::is_same_v<Value, curl_opensocket_callback>, "this option takes a curl_opensocket_callback");
    } else if constexpr (kind == CURLOPTTYPE_OFF_T) {
        static_assert(std::is_same_v<Value, curl_off_t>, "this option takes a curl_off_t");
    } else {
        static_assert(kind == CURLOPTTYPE_BLOB, "unknown option kind");
        static_assert(std::is_same_v<Value, curl_blob*>, "this option takes a curl_blob pointer");
    }
    return library().easy_setopt(easy, Option, value);
}

// curl_easy_getinfo with the result's type checked against the kind curl encodes in the info's
// number.
template <CURLINFO Info, typename Result>
CURLcode easy_getinfo(CURL* easy, Result* result)
{
    constexpr int kind = static_cast<int>(Info) & CURLINFO_TYPEMASK;
    if constexpr (kind == CURLINFO_STRING)
        static_assert(std::is_same_v<Result, char*>, "this info gives a string");
    else if constexpr (kind == CURLINFO_LONG)
        static_assert(std::is_same_v<Result, long>, "this info gives a long");
    else if constexpr (kind == CURLINFO_DOUBLE)
        static_assert(std::is_same_v<Result, double>, "this info gives a double");
    else if constexpr (kind == CURLINFO_SOCKET)
        static_assert(std::is_same_v<Result, curl_socket_t>, "this info gives a socket");
    else if constexpr (kind == CURLINFO_OFF_T)
        static_assert(std::is_same_v<Result, curl_off_t>, "this info gives a curl_off_t");
    else
        static_assert(std::is_pointer_v<Result>, "this info gives a pointer");
    return library().easy_getinfo(easy, Info, result);
}

}
