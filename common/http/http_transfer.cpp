/*
 * Carries one HTTP request through libcurl a hop at a time, following redirects here instead of
 * leaving them to libcurl. Transfer::begin checks the request and sets the lasting options; then
 * start_hop, the transfer itself and finish_hop repeat until finish_hop yields an answer or an
 * error. run_transfer waits on a multi handle of the transfer's own, while SteppedTransfer lends
 * the easy handle to its caller and is told how the hop ended. libcurl's callbacks note what they
 * saw in Transfer's members, and finish_hop and hop_error read those notes to tell a deliberate
 * stop from a failure. TransferControl lets another thread set a cancel flag and wake the waiting
 * multi handle.
 */
#include "common/http/http_transfer.h"

#include "common/http/curl_handles.h"
#include "common/http/http_connection_pool.h"
#include "common/http/http_idle_lane.h"
#include "common/http/http_redirect.h"
#include "common/http/http_stepped_transfer.h"
#include "common/http/http_url.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>

namespace zarn::common::http {

// The flag is stored before the lock is taken, so a transfer that attaches afterwards still finds
// it at its next look. Holding the mutex during the wake-up keeps detach from returning while the
// multi handle is in use here.
void TransferControl::cancel()
{
    is_cancelled_.store(true, std::memory_order_release);
    std::lock_guard lock(mutex_);
    // Null means nobody is attached. SteppedTransfer attaches nothing itself, so for it this call
    // sets the flag without waking a wait.
    if (multi_ != nullptr)
        curl::library().multi_wakeup(static_cast<CURLM*>(multi_));
}

// The pointer is borrowed: whoever attaches a multi handle has to detach it before the handle is
// destroyed.
void TransferControl::attach(void* multi)
{
    std::lock_guard lock(mutex_);
    multi_ = multi;
}

// Waits for a cancel that is in the middle of its wake-up, since both take the mutex; later
// cancels then set the flag alone.
void TransferControl::detach()
{
    std::lock_guard lock(mutex_);
    multi_ = nullptr;
}

namespace {

using Clock = std::chrono::steady_clock;

// libcurl waits at most this long between looks at the cancel flag when nothing wakes it; the
// flag's own wake-up makes the usual case immediate.
constexpr int max_wait_ms = 1000;

// Among the callers here hop_error alone passes a status, and then only when a final head has
// ended. A refused redirect carries none, although a response did arrive.
HttpError make_error(HttpErrorKind kind, std::string text, std::optional<int> status = std::nullopt)
{
    return HttpError { .kind = kind, .text = std::move(text), .status = status };
}

HttpError invalid_request(std::string_view detail)
{
    return make_error(HttpErrorKind::InvalidRequest, fmt::format("invalid request: {}", detail));
}

// Text handed on as a C string ends at its first NUL, so what was checked and what is used would
// differ.
bool has_nul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

// The NUL test comes first because inet_pton reads a C string and would accept a good address
// followed by a NUL and more text. IPv6 is expected without brackets; set_common_options adds
// them.
bool is_numeric_address(std::string const& text)
{
    if (has_nul(text))
        return false;
    in_addr v4 {};
    in6_addr v6 {};
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// The host is joined with colons into libcurl's resolve and connect-to entries, so a colon inside
// it would shift the fields that follow. An IPv6 literal is therefore refused as a host here.
bool is_pin_host(std::string_view host)
{
    return !host.empty() && std::ranges::all_of(host, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_';
    });
}

// Everything that can be found wrong without sending anything; the request's address on success.
std::expected<HttpUrl, HttpError> check_request(HttpRequest const& request)
{
    if (!is_valid_method(request.method))
        return std::unexpected(invalid_request("the method is not a token"));
    // The error counts headers from 1, so index 0 is reported as header 1.
    for (std::size_t index = 0; index < request.headers.size(); ++index) {
        auto const& header = request.headers[index];
        // The name is shown only once it is known to be a plain token; the value never is.
        if (!is_valid_header_name(header.name))
            return std::unexpected(invalid_request(fmt::format("the name of header {} is not a token", index + 1)));
        // A line break inside a value would end its header line early and make the rest read as
        // another header.
        if (!is_valid_header_value(header.value))
            return std::unexpected(
                invalid_request(fmt::format("the value of header '{}' holds a control character", header.name)));
    }
    auto url = parse_http_url(request.url);
    if (!url)
        return std::unexpected(invalid_request(url.error()));

    for (auto const& pin : request.resolve) {
        if (!is_pin_host(pin.host))
            return std::unexpected(invalid_request("a resolve pin's host is not a host name"));
        if (pin.port == 0)
            return std::unexpected(invalid_request(fmt::format("the resolve pin for '{}' has no port", pin.host)));
        if (pin.addresses.empty())
            return std::unexpected(
                invalid_request(fmt::format("the resolve pin for '{}:{}' has no address", pin.host, pin.port)));
        // libcurl's resolve entries take addresses, not names, and one bad address refuses the
        // whole request, even if the pin's others are good.
        for (auto const& address : pin.addresses) {
            if (!is_numeric_address(address))
                return std::unexpected(invalid_request(
                    fmt::format("the resolve pin for '{}:{}' holds an address that is not a numeric IP address",
                        pin.host, pin.port)));
        }
    }
    // libcurl reads an empty host or port in such an entry as a wildcard or as unchanged, so each
    // of the four fields must be given.
    for (auto const& entry : request.connect_to) {
        if (!is_pin_host(entry.host) || !is_pin_host(entry.connect_host))
            return std::unexpected(invalid_request("a connect-to entry's host is not a host name"));
        if (entry.port == 0 || entry.connect_port == 0)
            return std::unexpected(
                invalid_request(fmt::format("the connect-to entry for '{}' lacks a port", entry.host)));
    }
    if (auto const* form = std::get_if<MultipartForm>(&request.body)) {
        for (auto const& part : form->parts) {
            // An empty read function is found before anything is sent, not in the middle of the
            // body when libcurl asks for bytes.
            if (auto const* reader = std::get_if<MultipartReader>(&part.content); reader && !reader->read)
                return std::unexpected(invalid_request(
                    fmt::format("multipart part '{}' has a reader without a read function", part.name)));
            // Both names go to libcurl as C strings, so a NUL would cut them short.
            if (has_nul(part.name) || (part.filename && has_nul(*part.filename)))
                return std::unexpected(invalid_request("a multipart part's name or file name holds a NUL byte"));
            if (part.content_type && !is_valid_header_value(*part.content_type))
                return std::unexpected(invalid_request(
                    fmt::format("the content type of multipart part '{}' holds a control character", part.name)));
            // Only the form of the path is checked at this point; whether the file can be read
            // shows in set_hop_options, when it is handed to libcurl.
            if (auto const* file = std::get_if<MultipartFile>(&part.content);
                file && (file->path.empty() || has_nul(file->path.native())))
                return std::unexpected(
                    invalid_request(fmt::format("multipart part '{}' has no usable file path", part.name)));
        }
    }
    if (auto const* pem = std::get_if<TlsTrustPem>(&request.trust); pem && pem->pem.empty())
        return std::unexpected(invalid_request("the trusted certificates' PEM text is empty"));
    if (auto const* bundle = std::get_if<TlsTrustBundleFile>(&request.trust);
        bundle && (bundle->path.empty() || has_nul(bundle->path.native())))
        return std::unexpected(invalid_request("the CA bundle path is empty or holds a NUL byte"));
    // An empty address would turn the proxy off in libcurl, the opposite of what a caller who
    // names a proxy asks for.
    if (request.proxy_url && (request.proxy_url->empty() || has_nul(*request.proxy_url)))
        return std::unexpected(invalid_request("the proxy address is empty or holds a NUL byte"));
    auto const& timeouts = request.timeouts;
    // Zero is allowed: it switches the total limit and the stall rule off, and leaves the connect
    // limit at libcurl's own default.
    if (timeouts.connect_timeout.count() < 0 || timeouts.total_timeout.count() < 0
        || timeouts.stall_timeout.count() < 0)
        return std::unexpected(invalid_request("a time-out is negative"));
    return std::move(*url);
}

// libcurl must connect to the host the caller's own parser approved. Hosts compare without regard
// to ASCII letter case, as names do; anything else that differs (a user name read as part of the
// host, another IPv6 spelling) refuses.
std::expected<void, std::string> check_approved_host(HttpUrl const& url, std::string_view approved)
{
    // Done by hand for A to Z so that the process's locale has no say in which hosts count as
    // equal.
    auto const lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    // Lengths count too, so "example.com." with its final dot does not match "example.com".
    if (std::ranges::equal(url.host, approved, [&](char a, char b) { return lower(a) == lower(b); }))
        return {};
    return std::unexpected(fmt::format("the client reads the host '{}' where '{}' was approved", url.host, approved));
}

// A name or file name inside the quotes of a form part's disposition, escaped as browsers and
// libcurl escape them.
std::string form_quoted(std::string_view text)
{
    // A quote would close the quoted name and a line break would end the header line, so these
    // three characters are replaced: a"b becomes a%22b. Everything else is copied byte for byte,
    // UTF-8 included.
    std::string quoted;
    for (char c : text) {
        if (c == '"')
            quoted += "%22";
        else if (c == '\r')
            quoted += "%0D";
        else if (c == '\n')
            quoted += "%0A";
        else
            quoted.push_back(c);
    }
    return quoted;
}

// hop_error reports these codes as Tls; a code left out of the list falls through to Other there.
bool is_tls_failure(CURLcode code)
{
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
        return true;
    default:
        return false;
    }
}

// The end also loses CR and LF, because libcurl passes header lines with their line ending. The
// blank line that ends a head thus becomes empty, which is what on_header tests for.
std::string_view trim_whitespace(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Refers to the request and the control without owning them, so both must outlive it. It gives
// libcurl its own address as callback data and must stay where it is while its handle is in use.
// One object serves one request: handles and counters last for its whole life, while what a hop
// received is cleared by start_hop.
class Transfer {
public:
    enum class Driver {
        own_multi, // the transfer waits on a multi handle of its own, on the calling thread
        stepped,   // the caller adds the easy handle to its multi and reports each hop's end
    };

    Transfer(HttpRequest const& request, TransferControl& control, Driver driver = Driver::own_multi)
        : request_(request)
        , control_(control)
        , driver_(driver)
    {
    }

    std::expected<HttpResponse, HttpError> run();

    enum class HopEnd {
        finished,    // libcurl ended the transfer; its result code says how
        cancelled,   // the control's flag was seen between waits
        stalled,     // the stall rule fired
        multi_error, // libcurl's multi interface failed
    };

    // The steps of run(), for a caller that drives the hops itself: set up (with a handle to
    // reuse, if one is given), then for each hop start_hop, the transfer, finish_hop, until
    // finish_hop gives the answer.
    std::expected<void, HttpError> begin(curl::Easy reused);
    std::expected<void, HttpError> start_hop();
    std::optional<std::expected<HttpResponse, HttpError>> finish_hop(HopEnd end);
    // libcurl's result for the hop that just ended, when the caller's multi reported it.
    void set_hop_result(CURLcode result) { result_ = result; }
    // Lent, not given: the transfer keeps owning the handle, and the same pointer comes back for
    // each hop.
    CURL* easy() const { return easy_.get(); }
    // After a whole answer in a stepped transfer: the handle, reset, for another request.
    curl::Easy take_reusable_easy() { return is_reusable_ ? std::move(easy_) : curl::Easy(); }

private:
    // A lane whose transfer ended with a whole answer keeps its connections for the next request.
    void give_lane_back()
    {
        // An answer stopped by on_head was cut off before its body, so neither its handle nor its
        // lane is kept.
        if (stopped_after_head_)
            return;
        if (driver_ == Driver::stepped) {
            // The connection stays in the caller's multi handle; only the handle is kept.
            curl::library().easy_reset(easy_.get());
            // The order matters: the reset makes the handle forget the form, then the form is
            // freed, then the reader parts that the form's callbacks point to.
            mime_.reset();
            reader_parts_.clear();
            is_reusable_ = true;
            return;
        }
        // Without a pool both handles stay with the transfer and end with it.
        if (!request_.connection_pool)
            return;
        // Nothing of this request (its lists, its form, its callbacks) stays bound to the handle.
        curl::library().easy_reset(easy_.get());
        mime_.reset();
        reader_parts_.clear();
        // The two handles travel together because the open connections belong to the multi
        // handle's cache. Afterwards easy_ and multi_ are empty, so a caller must have read what
        // it needs from them before.
        auto lane = std::make_unique<IdleLane>();
        lane->easy = std::move(easy_);
        lane->multi = std::move(multi_);
        request_.connection_pool->give(std::move(lane));
    }

    // The first option libcurl refuses is remembered and later calls do nothing, so a long run of
    // settings needs one check at its end. The failure is not cleared, so it also stops the
    // settings of a later hop.
    template <CURLoption Option, typename T>
    void set(T value)
    {
        if (setopt_result_ == CURLE_OK)
            setopt_result_ = curl::easy_setopt<Option>(easy_.get(), value);
    }

    std::expected<void, HttpError> set_common_options();
    std::expected<void, HttpError> set_hop_options();
    HopEnd perform_hop();
    std::uint64_t moved_bytes() const;
    std::string connection_step() const;
    HttpError hop_error(HopEnd end) const;
    std::expected<void, HttpError> follow_redirect();
    HttpResponse head_response() const;

    std::size_t on_header(std::string_view line);
    std::size_t on_body(char const* data, std::size_t size);

    // libcurl takes plain functions, so these static ones turn its user pointer back into the
    // transfer. For the header and write callbacks, returning anything but the byte count received
    // makes libcurl stop with CURLE_WRITE_ERROR.
    static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user)
    {
        return static_cast<Transfer*>(user)->on_header(std::string_view(data, size * count));
    }
    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user)
    {
        return static_cast<Transfer*>(user)->on_body(data, size * count);
    }
    // A non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK, which hop_error reports
    // as Cancelled. This also brings the flag to a transfer on a caller's multi handle, where
    // perform_hop does not run.
    static int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        return static_cast<Transfer*>(user)->control_.is_cancelled() ? 1 : 0;
    }
    static int prereq_callback(void* user, char* peer_address, char*, int peer_port, int)
    {
        return static_cast<Transfer*>(user)->on_connection_ready(peer_address, peer_port);
    }
    int on_connection_ready(char const* peer_address, int peer_port);
    static curl_socket_t opensocket_callback(void* user, curlsocktype purpose, curl_sockaddr* address)
    {
        return static_cast<Transfer*>(user)->on_open_socket(purpose, *address);
    }
    curl_socket_t on_open_socket(curlsocktype purpose, curl_sockaddr const& address);
    // The peer check for one address; the refusal text when it refuses.
    std::optional<std::string> refusal_of(HttpPeer const& peer);

    // A MultipartReader part being sent, with the transfer that records its failure.
    struct ReaderPart {
        Transfer* transfer;
        // Points into the request's body, so it is valid as long as the request is.
        MultipartReader const* reader;
    };
    static std::size_t reader_read_callback(char* buffer, std::size_t size, std::size_t count, void* user);
    static int reader_seek_callback(void* user, curl_off_t offset, int origin);

    HttpRequest const& request_;
    TransferControl& control_;
    Driver const driver_;
    bool is_reusable_ = false;
    curl::Easy easy_;
    curl::Multi multi_;
    // libcurl keeps pointers to these lists instead of copying them, so they are members and live
    // on after the function that filled them.
    curl::Slist resolve_list_;
    curl::Slist header_list_;
    curl::Slist connect_to_list_;
    curl::Mime mime_;
    // Held by pointer because libcurl keeps each part's address, which must not change when the
    // vector grows.
    std::vector<std::unique_ptr<ReaderPart>> reader_parts_;
    CURLcode setopt_result_ = CURLE_OK;
    // libcurl writes its detailed error text here. start_hop empties it, so that a text from an
    // earlier hop is not shown for a later one.
    char error_buffer_[CURL_ERROR_SIZE] {};
    // The total time-out is measured from this one moment across all hops, redirects included.
    Clock::time_point started_;

    // What the current hop sends: method, address, headers and whether the body goes along.
    // follow_redirect replaces it as a whole.
    RedirectHop hop_;
    // The current hop's address as the caller approved it (the request's url, then each address
    // the redirect resolver returned): the base its resolver reads the next Location against.
    std::string approved_url_;
    std::uint32_t redirect_count_ = 0;

    // What the current hop received, reset before each hop.
    CURLcode result_ = CURLE_OK;
    // Holds 1xx codes too while interim heads pass by, so it is the answer's status only once
    // is_head_complete_ is set.
    int status_ = 0;
    std::vector<HttpHeader> response_headers_;
    bool is_head_complete_ = false; // a final (not 1xx) head has ended
    bool is_redirect_ = false;      // that head is a redirect that will be followed
    // Set when on_head returned false: the request then ends well with the head alone.
    bool stopped_after_head_ = false;
    bool is_body_too_large_ = false;
    bool is_sink_cancelled_ = false;
    // Why a caller's callback failed. An exception must not pass through libcurl's C code, so its
    // text waits here for hop_error.
    std::optional<std::string> callback_failure_;
    // Set while the address last checked stands refused, and cleared when another address of the
    // same name is accepted.
    std::optional<std::string> peer_refusal_;
    std::string body_;
    // Counts streamed bytes as well, so the size limit holds even when body_ stays empty.
    std::uint64_t body_bytes_ = 0;
};

// Runs once per request, on a handle that is new or has been reset. Its last error names the hop's
// origin, so hop_ must already be filled.
std::expected<void, HttpError> Transfer::set_common_options()
{
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    set<CURLOPT_NOSIGNAL>(1L);
    set<CURLOPT_ERRORBUFFER>(error_buffer_);
    // Limits the handle to these two schemes, whatever else the loaded libcurl can speak.
    set<CURLOPT_PROTOCOLS_STR>("http,https");
    set<CURLOPT_REDIR_PROTOCOLS_STR>("http,https");
    // Redirects are followed here, hop by hop, under the rules of http_redirect.h.
    set<CURLOPT_FOLLOWLOCATION>(0L);
    // The first option checks the certificate's chain, and the value 2 of the second checks that
    // it names the host. The trust choices below change which roots count, not whether these
    // checks are made.
    set<CURLOPT_SSL_VERIFYPEER>(1L);
    set<CURLOPT_SSL_VERIFYHOST>(2L);
    if (auto const* bundle = std::get_if<TlsTrustBundleFile>(&request_.trust)) {
        set<CURLOPT_CAINFO>(bundle->path.c_str());
        // Without this, a certificate directory set as libcurl's default would add its roots to
        // those of the given file.
        set<CURLOPT_CAPATH>(static_cast<char const*>(nullptr));
    } else if (auto const* pem = std::get_if<TlsTrustPem>(&request_.trust)) {
        // libcurl copies the blob, so it need not outlive this call.
        curl_blob blob { .data = const_cast<char*>(pem->pem.data()), .len = pem->pem.size(), .flags = CURL_BLOB_COPY };
        set<CURLOPT_CAINFO_BLOB>(&blob);
        // Clears the default file and, below, the default directory, so that the PEM text is the
        // whole set of trusted roots.
        set<CURLOPT_CAINFO>(static_cast<char const*>(nullptr));
        set<CURLOPT_CAPATH>(static_cast<char const*>(nullptr));
    }
    if (request_.proxy_url) {
        set<CURLOPT_PROXY>(request_.proxy_url->c_str());
        set<CURLOPT_NOPROXY>("");
    } else {
        // An empty proxy turns off libcurl's reading of http_proxy, https_proxy and all_proxy.
        set<CURLOPT_PROXY>("");
        // The star names every host as one to be reached without a proxy.
        set<CURLOPT_NOPROXY>("*");
    }
    // A proxy's reply to CONNECT would otherwise reach on_header and be taken for the head of the
    // real answer.
    set<CURLOPT_SUPPRESS_CONNECT_HEADERS>(1L);
    if (request_.version == HttpVersion::Http1_1)
        set<CURLOPT_HTTP_VERSION>(static_cast<long>(CURL_HTTP_VERSION_1_1));

    // A pin for port 443 with an IPv4 and an IPv6 address becomes host:443:first,[second]. The
    // brackets keep the colons of the IPv6 address apart from those that divide the entry.
    for (auto const& pin : request_.resolve) {
        std::string entry = fmt::format("{}:{}:", pin.host, pin.port);
        for (std::size_t index = 0; index < pin.addresses.size(); ++index) {
            auto const& address = pin.addresses[index];
            bool const is_v6 = address.find(':') != std::string::npos;
            entry += fmt::format("{}{}{}{}", index == 0 ? "" : ",", is_v6 ? "[" : "", address, is_v6 ? "]" : "");
        }
        if (!resolve_list_.append(entry.c_str()))
            return std::unexpected(make_error(HttpErrorKind::Other, "set up request: out of memory"));
    }
    if (resolve_list_.get() != nullptr)
        set<CURLOPT_RESOLVE>(resolve_list_.get());
    // Only the place connected to changes: the Host header and the certificate check still use the
    // host in the request's address.
    for (auto const& entry : request_.connect_to) {
        auto const line = fmt::format("{}:{}:{}:{}", entry.host, entry.port, entry.connect_host, entry.connect_port);
        if (!connect_to_list_.append(line.c_str()))
            return std::unexpected(make_error(HttpErrorKind::Other, "set up request: out of memory"));
    }
    if (connect_to_list_.get() != nullptr)
        set<CURLOPT_CONNECT_TO>(connect_to_list_.get());
    // Two hooks are needed. The socket hook sees an address before anything connects to it, while
    // the prereq hook runs before each request, also on a kept connection for which no new socket
    // is opened.
    if (request_.check_peer) {
        set<CURLOPT_OPENSOCKETFUNCTION>(&Transfer::opensocket_callback);
        set<CURLOPT_OPENSOCKETDATA>(this);
        set<CURLOPT_PREREQFUNCTION>(&Transfer::prereq_callback);
        set<CURLOPT_PREREQDATA>(this);
    }

    set<CURLOPT_CONNECTTIMEOUT_MS>(static_cast<long>(request_.timeouts.connect_timeout.count()));
    // Lets libcurl refuse as soon as an announced length is too large; on_body counts the bytes
    // for bodies of unannounced length. The limit is first cut to what curl_off_t can hold. A
    // limit of 0 turns libcurl's check off, and on_body then refuses at the first byte.
    if (request_.max_body_bytes) {
        auto const limit = std::min<std::uint64_t>(*request_.max_body_bytes, std::numeric_limits<curl_off_t>::max());
        set<CURLOPT_MAXFILESIZE_LARGE>(static_cast<curl_off_t>(limit));
    }
    set<CURLOPT_HEADERFUNCTION>(&Transfer::header_callback);
    set<CURLOPT_HEADERDATA>(this);
    set<CURLOPT_WRITEFUNCTION>(&Transfer::write_callback);
    set<CURLOPT_WRITEDATA>(this);
    // libcurl leaves its progress meter off by default, and the callback that watches the cancel
    // flag would not be called.
    set<CURLOPT_NOPROGRESS>(0L);
    set<CURLOPT_XFERINFOFUNCTION>(&Transfer::progress_callback);
    set<CURLOPT_XFERINFODATA>(this);

    // Covers every set call above, because the first failure was kept.
    if (setopt_result_ != CURLE_OK)
        return std::unexpected(make_error(HttpErrorKind::Other,
            fmt::format("set up request to {}: {}", hop_.url.origin(), curl::library().easy_strerror(setopt_result_))));
    return {};
}

// The handle still carries the previous hop's settings, so whatever may differ between hops is set
// or cleared again here. start_hop calls it after follow_redirect has put the new hop in place.
std::expected<void, HttpError> Transfer::set_hop_options()
{
    auto const origin = hop_.url.origin();
    set<CURLOPT_URL>(hop_.url.url.c_str());

    // Back to a plain GET first: the body options each change libcurl's idea of the method.
    set<CURLOPT_POSTFIELDS>(static_cast<char const*>(nullptr));
    set<CURLOPT_POSTFIELDSIZE_LARGE>(static_cast<curl_off_t>(-1));
    set<CURLOPT_MIMEPOST>(static_cast<curl_mime*>(nullptr));
    set<CURLOPT_CUSTOMREQUEST>(static_cast<char const*>(nullptr));
    set<CURLOPT_NOBODY>(0L);
    set<CURLOPT_HTTPGET>(1L);
    // Freed only after CURLOPT_MIMEPOST was cleared above, since the handle would otherwise still
    // point to it.
    mime_.reset();

    auto const* form = std::get_if<MultipartForm>(&request_.body);
    bool const sends_form = hop_.sends_body && form != nullptr;
    // HEAD goes through NOBODY because a mere change of the method's name would leave libcurl
    // waiting for the body that the length header announces. A body in the request is not sent
    // with it.
    if (hop_.method == "HEAD") {
        set<CURLOPT_NOBODY>(1L);
    } else if (hop_.sends_body) {
        if (auto const* bytes = std::get_if<std::string>(&request_.body)) {
            // With the size given, NUL bytes in the body are sent as data instead of ending it.
            // libcurl reads the bytes where they are, so the request must keep them until the hop
            // is over.
            set<CURLOPT_POSTFIELDSIZE_LARGE>(static_cast<curl_off_t>(bytes->size()));
            set<CURLOPT_POSTFIELDS>(bytes->data());
        } else if (form != nullptr) {
            // Built again for each hop, so that a 307 or 308 sends the files from their start.
            reader_parts_.clear();
            mime_.reset(curl::library().mime_init(easy_.get()));
            if (!mime_)
                return std::unexpected(
                    make_error(HttpErrorKind::Other, fmt::format("set up request to {}: out of memory", origin)));
            for (auto const& part : form->parts) {
                curl_mimepart* mime_part = curl::library().mime_addpart(mime_.get());
                if (mime_part == nullptr || curl::library().mime_name(mime_part, part.name.c_str()) != CURLE_OK)
                    return std::unexpected(
                        make_error(HttpErrorKind::Other, fmt::format("set up request to {}: out of memory", origin)));
                if (auto const* data = std::get_if<std::string>(&part.content)) {
                    if (curl::library().mime_data(mime_part, data->data(), data->size()) != CURLE_OK)
                        return std::unexpected(make_error(
                            HttpErrorKind::Other, fmt::format("set up request to {}: out of memory", origin)));
                } else if (auto const* reader = std::get_if<MultipartReader>(&part.content)) {
                    // Each hop sends the reader's bytes from their start.
                    if (hop_.url.url != request_.url || redirect_count_ > 0) {
                        if (!reader->restart)
                            return std::unexpected(make_error(HttpErrorKind::RefusedRedirect,
                                fmt::format(
                                    "follow redirect to {}: the body of multipart part '{}' cannot be sent again",
                                    origin, part.name)));
                        if (auto restarted = reader->restart(); !restarted)
                            return std::unexpected(make_error(
                                HttpErrorKind::Other, fmt::format("request to {}: {}", origin, restarted.error())));
                    }
                    // Stored before libcurl gets the pointer, and owned here, which is why no free
                    // function is passed below.
                    reader_parts_.push_back(std::make_unique<ReaderPart>(ReaderPart { this, reader }));
                    // The size -1 means unknown, so over HTTP/1.1 the form is sent in chunks,
                    // without a Content-Length.
                    if (curl::library().mime_data_cb(mime_part, -1, &Transfer::reader_read_callback,
                            &Transfer::reader_seek_callback, nullptr, reader_parts_.back().get())
                        != CURLE_OK)
                        return std::unexpected(make_error(
                            HttpErrorKind::Other, fmt::format("set up request to {}: out of memory", origin)));
                } else {
                    // Whatever is neither bytes nor a reader must be a file; another kind of
                    // content would make std::get throw here.
                    auto const& path = std::get<MultipartFile>(part.content).path;
                    // libcurl also names the part after the file, so a file name given by the
                    // request has to be set after this call, as is done below.
                    if (curl::library().mime_filedata(mime_part, path.c_str()) != CURLE_OK)
                        return std::unexpected(invalid_request(
                            fmt::format("multipart part '{}': cannot read file '{}'", part.name, path.string())));
                }
                if (part.filename && part.has_no_guessed_type && !part.content_type) {
                    // The disposition written here names the file, so libcurl has no name to
                    // guess a type from.
                    curl::Slist part_headers;
                    // libcurl sends this line as it stands, so both names are escaped here.
                    auto const line = fmt::format("Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"",
                        form_quoted(part.name), form_quoted(*part.filename));
                    if (!part_headers.append(line.c_str())
                        || curl::library().mime_headers(mime_part, part_headers.get(), 1) != CURLE_OK)
                        return std::unexpected(make_error(
                            HttpErrorKind::Other, fmt::format("set up request to {}: out of memory", origin)));
                    // The 1 passed above gave the list to the part, which frees it with the form.
                    // If part_headers did not let go, the list would be freed twice. On failure it
                    // has not let go yet and frees the list itself.
                    part_headers.release_to_owner();
                } else if (part.filename
                    && curl::library().mime_filename(mime_part, part.filename->c_str()) != CURLE_OK) {
                    return std::unexpected(
                        make_error(HttpErrorKind::Other, fmt::format("set up request to {}: out of memory", origin)));
                }
                if (part.content_type && curl::library().mime_type(mime_part, part.content_type->c_str()) != CURLE_OK)
                    return std::unexpected(
                        make_error(HttpErrorKind::Other, fmt::format("set up request to {}: out of memory", origin)));
            }
            set<CURLOPT_MIMEPOST>(mime_.get());
        }
        // The body options have already made this a POST, so another method merely replaces the
        // word: a PUT with a body, or even a GET with one, keeps its body.
        if (hop_.method != "POST")
            set<CURLOPT_CUSTOMREQUEST>(hop_.method.c_str());
    } else if (hop_.method != "GET") {
        // A DELETE without a body, for example, is sent like a GET with its method's name changed.
        set<CURLOPT_CUSTOMREQUEST>(hop_.method.c_str());
    }

    // Built in a local list, so an early return leaves the previous list in place while the handle
    // still points to it.
    curl::Slist headers;
    bool has_expect = false;
    for (auto const& header : hop_.headers) {
        // The form's own Content-Type carries the boundary; another one would make the body
        // unreadable.
        if (sends_form && header_name_equals(header.name, "Content-Type"))
            continue;
        // A caller's own Expect header is respected; without one, libcurl's is removed below.
        has_expect = has_expect || header_name_equals(header.name, "Expect");
        // "Name;" is libcurl's way of sending a header with an empty value; "Name:" would
        // instead remove a header of its own.
        auto const line
            = header.value.empty() ? fmt::format("{};", header.name) : fmt::format("{}: {}", header.name, header.value);
        if (!headers.append(line.c_str()))
            return std::unexpected(
                make_error(HttpErrorKind::Other, fmt::format("set up request to {}: out of memory", origin)));
    }
    // libcurl would otherwise hold back large bodies for a second waiting on "100 Continue".
    if (!has_expect && !headers.append("Expect:"))
        return std::unexpected(
            make_error(HttpErrorKind::Other, fmt::format("set up request to {}: out of memory", origin)));
    // libcurl would otherwise label a body of bytes application/x-www-form-urlencoded: a body the
    // caller gave no type goes without one.
    bool const sends_bytes
        = hop_.sends_body && hop_.method != "HEAD" && std::holds_alternative<std::string>(request_.body);
    if (sends_bytes && !find_header(hop_.headers, "Content-Type") && !headers.append("Content-Type:"))
        return std::unexpected(
            make_error(HttpErrorKind::Other, fmt::format("set up request to {}: out of memory", origin)));
    // The handle gets the new list before the member takes it over, so the previous hop's list is
    // freed only once libcurl has stopped pointing to it.
    set<CURLOPT_HTTPHEADER>(headers.get());
    header_list_ = std::move(headers);

    long timeout_ms = 0;
    // The limit covers the whole request, so each hop gets what is left: with 30000 ms in total
    // and 12000 ms used, the next hop gets 18000. A used-up limit must end here, because libcurl
    // reads a time-out of 0 as no limit at all.
    if (auto const total = request_.timeouts.total_timeout; total.count() > 0) {
        auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
        if (elapsed >= total)
            return std::unexpected(make_error(HttpErrorKind::Timeout,
                fmt::format("request to {}: the request's {} ms ran out", origin, total.count())));
        timeout_ms = static_cast<long>((total - elapsed).count());
    }
    set<CURLOPT_TIMEOUT_MS>(timeout_ms);

    if (setopt_result_ != CURLE_OK)
        return std::unexpected(make_error(HttpErrorKind::Other,
            fmt::format("set up request to {}: {}", origin, curl::library().easy_strerror(setopt_result_))));
    return {};
}

// Sums body bytes both ways and the received header bytes, so that a slow upload or a long head
// also counts as movement for the stall rule. A value libcurl cannot give counts as 0.
std::uint64_t Transfer::moved_bytes() const
{
    curl_off_t downloaded = 0;
    curl_off_t uploaded = 0;
    long header_bytes = 0;
    curl::easy_getinfo<CURLINFO_SIZE_DOWNLOAD_T>(easy_.get(), &downloaded);
    curl::easy_getinfo<CURLINFO_SIZE_UPLOAD_T>(easy_.get(), &uploaded);
    curl::easy_getinfo<CURLINFO_HEADER_SIZE>(easy_.get(), &header_bytes);
    return static_cast<std::uint64_t>(std::max<curl_off_t>(downloaded, 0))
        + static_cast<std::uint64_t>(std::max<curl_off_t>(uploaded, 0))
        + static_cast<std::uint64_t>(std::max(header_bytes, 0L));
}

// Drives one hop on the transfer's own multi handle: let libcurl work, look at the cancel flag,
// then sleep until a socket is ready, a wake-up comes or the wait runs out. result_ is filled only
// when the hop ended as finished; for the other ends finish_hop goes by the returned value.
Transfer::HopEnd Transfer::perform_hop()
{
    if (curl::library().multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK)
        return HopEnd::multi_error;

    auto const& timeouts = request_.timeouts;
    bool const has_stall_rule = timeouts.stall_timeout.count() > 0;
    auto window_start = Clock::now();
    auto window_start_bytes = moved_bytes();

    HopEnd end = HopEnd::finished;
    for (;;) {
        int running = 0;
        if (curl::library().multi_perform(multi_.get(), &running) != CURLM_OK) {
            end = HopEnd::multi_error;
            break;
        }
        // Tested before the end of the transfer, so a cancel that arrived during the call above
        // wins even over a hop that has just finished.
        if (control_.is_cancelled()) {
            end = HopEnd::cancelled;
            break;
        }
        if (running == 0)
            break;

        int wait_ms = max_wait_ms;
        // A window ends well once stall_min_bytes have moved since it opened, and the next one
        // then starts. With 1000 bytes and 10 s, a window opened at 5000 bytes is renewed at 6000;
        // if the count is still 5900 after 10 s, the hop is stalled.
        if (has_stall_rule) {
            auto const now = Clock::now();
            auto const moved = moved_bytes();
            // The counters start again from zero when libcurl begins the hop.
            if (moved < window_start_bytes || moved - window_start_bytes >= timeouts.stall_min_bytes) {
                window_start = now;
                window_start_bytes = moved;
            } else if (now - window_start >= timeouts.stall_timeout) {
                end = HopEnd::stalled;
                break;
            }
            // Rounded up so that the wait does not end just before the window does, and kept
            // between 1 and max_wait_ms: 0.4 ms left waits 1 ms, 30 s left waits 1000 ms and looks
            // again.
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(window_start + timeouts.stall_timeout - now);
            wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, max_wait_ms));
        }
        // A cancel from another thread ends this wait early through the attached multi handle.
        if (curl::library().multi_poll(multi_.get(), nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
            end = HopEnd::multi_error;
            break;
        }
    }
    if (end == HopEnd::finished) {
        int left = 0;
        result_ = CURLE_OK;
        // Read before the handle is removed, because removal makes its message invalid. The loop
        // empties the queue and takes the result that belongs to this easy handle.
        while (CURLMsg* message = curl::library().multi_info_read(multi_.get(), &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get())
                result_ = message->data.result;
        }
    }
    // Removing the handle also aborts a transfer that is still running.
    curl::library().multi_remove_handle(multi_.get(), easy_.get());
    return end;
}

// Tells how far a hop got, for the texts of time-outs and stalls. libcurl leaves the time of a
// step it has not reached at 0, so a connect time of 40000 with a TLS time of 0 on https reads as
// a TLS handshake still under way.
std::string Transfer::connection_step() const
{
    auto const origin = hop_.url.origin();
    curl_off_t connect_us = 0;
    curl_off_t tls_us = 0;
    curl::easy_getinfo<CURLINFO_CONNECT_TIME_T>(easy_.get(), &connect_us);
    curl::easy_getinfo<CURLINFO_APPCONNECT_TIME_T>(easy_.get(), &tls_us);
    if (connect_us == 0)
        return fmt::format("connect to {}", origin);
    // The scheme is tested as well, since plain http has no handshake and its TLS time stays 0.
    if (hop_.url.scheme == "https" && tls_us == 0)
        return fmt::format("TLS handshake with {}", origin);
    if (is_head_complete_)
        return fmt::format("read body from {}", origin);
    return fmt::format("request to {}", origin);
}

// The order of the tests matters. A refusal or failure noted by a callback reaches libcurl as a
// general abort, write or connect error, so these notes are tried before the result code is read.
HttpError Transfer::hop_error(HopEnd end) const
{
    auto const origin = hop_.url.origin();
    // An interim 1xx status is not passed on: without a finished final head the error has no
    // status.
    std::optional<int> const status = is_head_complete_ ? std::optional<int>(status_) : std::nullopt;
    auto const step
        = is_head_complete_ ? fmt::format("read body from {}", origin) : fmt::format("request to {}", origin);

    if (peer_refusal_)
        return make_error(HttpErrorKind::RefusedPeer, fmt::format("{}: {}", step, *peer_refusal_), status);
    if (callback_failure_)
        return make_error(HttpErrorKind::Other, fmt::format("{}: {}", step, *callback_failure_), status);
    // Cancellation shows in three ways: seen between waits, set by now, or noticed by the progress
    // callback. The prereq and reader callbacks also end in CURLE_ABORTED_BY_CALLBACK, which is
    // why their reasons are looked at first.
    if (end == HopEnd::cancelled || control_.is_cancelled() || result_ == CURLE_ABORTED_BY_CALLBACK)
        return make_error(HttpErrorKind::Cancelled, fmt::format("{}: cancelled", step), status);
    if (is_sink_cancelled_)
        return make_error(HttpErrorKind::Cancelled, fmt::format("{}: cancelled by the body sink", step), status);
    // The limit is found either by on_body's own count or by libcurl from the announced length;
    // both give the same error.
    if (is_body_too_large_ || (end == HopEnd::finished && result_ == CURLE_FILESIZE_EXCEEDED)) {
        return make_error(HttpErrorKind::BodyTooLarge,
            fmt::format(
                "read body from {}: the body is larger than {} bytes", origin, request_.max_body_bytes.value_or(0)),
            status);
    }
    if (end == HopEnd::stalled) {
        return make_error(HttpErrorKind::Timeout,
            fmt::format("{}: stalled: fewer than {} bytes moved in {} ms", connection_step(),
                request_.timeouts.stall_min_bytes, request_.timeouts.stall_timeout.count()),
            status);
    }
    if (end == HopEnd::multi_error)
        return make_error(HttpErrorKind::Other, fmt::format("{}: the transfer could not be driven", step), status);

    // libcurl's buffer usually says more than the fixed text for the code, which serves when the
    // buffer is empty.
    std::string const detail
        = error_buffer_[0] != '\0' ? std::string(error_buffer_) : std::string(curl::library().easy_strerror(result_));
    switch (result_) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        // With a proxy every connection goes to the proxy, so that is what failed.
        if (request_.proxy_url)
            return make_error(
                HttpErrorKind::Connect, fmt::format("connect to the proxy for {}: {}", origin, detail), status);
        return make_error(HttpErrorKind::Connect, fmt::format("connect to {}: {}", origin, detail), status);
    // A time-out can strike in any phase, so the text names the step that was under way.
    case CURLE_OPERATION_TIMEDOUT:
        return make_error(HttpErrorKind::Timeout, fmt::format("{}: {}", connection_step(), detail), status);
    default:
        break;
    }
    if (is_tls_failure(result_))
        return make_error(HttpErrorKind::Tls, fmt::format("TLS handshake with {}: {}", origin, detail), status);
    return make_error(HttpErrorKind::Other, fmt::format("{}: {}", step, detail), status);
}

// Turns the redirect just received into the next hop. hop_, approved_url_ and the count change
// only after the last check has passed, so the error texts above that point still name the hop
// that sent the redirect.
std::expected<void, HttpError> Transfer::follow_redirect()
{
    auto const origin = hop_.url.origin();
    auto const max_redirects = request_.redirects.max_redirects;
    // With a limit of 5 the sixth redirect is an error. A limit of 0 does not lead here: on_header
    // then treats the redirect as an ordinary answer and it goes to the caller.
    if (redirect_count_ >= max_redirects) {
        return std::unexpected(make_error(HttpErrorKind::TooManyRedirects,
            fmt::format("follow redirect from {}: more than {} redirects", origin, max_redirects)));
    }
    // A view into response_headers_, which must stay untouched until the target has been worked
    // out.
    auto const location = find_header(response_headers_, "Location").value_or("");
    std::optional<RedirectTarget> approved;
    // Starts as an error because std::expected needs some value; both branches below replace it.
    std::expected<HttpUrl, std::string> target = std::unexpected(std::string());
    if (request_.redirects.resolve_target) {
        // The caller's parser decides where the Location points; libcurl only reads the result,
        // and must find the same host in it.
        auto resolved = request_.redirects.resolve_target(approved_url_, location);
        if (!resolved)
            return std::unexpected(make_error(
                HttpErrorKind::RefusedRedirect, fmt::format("follow redirect from {}: {}", origin, resolved.error())));
        approved = std::move(*resolved);
        target = parse_http_url(approved->url);
        if (target) {
            if (auto same = check_approved_host(*target, approved->host); !same)
                target = std::unexpected(std::move(same).error());
            else
                target->url = approved->url; // handed to libcurl as the caller wrote it
        }
    } else {
        target = resolve_http_url(hop_.url, location);
    }
    if (!target) {
        return std::unexpected(make_error(HttpErrorKind::RefusedRedirect,
            fmt::format("follow redirect from {}: the Location is refused: {}", origin, target.error())));
    }
    auto next = next_redirect_hop(hop_, status_, *target, request_.redirects.credential_headers);
    if (!next) {
        return std::unexpected(make_error(HttpErrorKind::RefusedRedirect,
            fmt::format("follow redirect from {} to {}: {}", origin, target->origin(), next.error())));
    }
    hop_ = std::move(*next);
    approved_url_ = approved ? std::move(approved->url) : hop_.url.url;
    ++redirect_count_;
    return {};
}

// Gives nothing when the peer is accepted. An exception from the caller's check counts as a
// refusal too, but is also kept in callback_failure_, by which both callers tell a failed check
// from a real refusal.
std::optional<std::string> Transfer::refusal_of(HttpPeer const& peer)
{
    try {
        auto checked = request_.check_peer(peer);
        if (checked)
            return std::nullopt;
        return std::move(checked).error();
    } catch (std::exception const& error) {
        callback_failure_ = fmt::format("the peer check failed: {}", error.what());
        return callback_failure_;
    }
}

// Runs when a connection is ready and before the request goes out on it. For a connection kept
// from an earlier request this is where the peer is checked, as on_open_socket is not called for
// it.
int Transfer::on_connection_ready(char const* peer_address, int peer_port)
{
    // host and port come from the hop's address; address and address_port come from the connection
    // libcurl is about to use.
    HttpPeer const peer {
        .host = hop_.url.host,
        .port = hop_.url.port,
        .address = peer_address != nullptr ? std::string_view(peer_address) : std::string_view(),
        .address_port = static_cast<std::uint16_t>(peer_port),
    };
    auto refusal = refusal_of(peer);
    if (!refusal)
        return CURL_PREREQFUNC_OK;
    // A check that threw is reported as Other with its own text, not as RefusedPeer.
    if (!callback_failure_)
        peer_refusal_ = std::move(refusal);
    return CURL_PREREQFUNC_ABORT;
}

// Called for each address libcurl wants to try, before it connects. A refusal means no packet is
// sent to that address.
curl_socket_t Transfer::on_open_socket(curlsocktype purpose, curl_sockaddr const& address)
{
    // Only the connections to the peer reach the check; libcurl opens no others for http(s).
    if (purpose == CURLSOCKTYPE_IPCXN) {
        char text[INET6_ADDRSTRLEN] {};
        std::uint16_t port = 0;
        bool is_known = false;
        // The length is tested before the copy, and the copy goes into the family's own struct
        // because libcurl declares the field as a plain sockaddr. An address of another family
        // reaches the check as an empty text with port 0.
        if (address.family == AF_INET && address.addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in v4 {};
            std::memcpy(&v4, &address.addr, sizeof(v4));
            is_known = inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text)) != nullptr;
            port = ntohs(v4.sin_port);
        } else if (address.family == AF_INET6 && address.addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 v6 {};
            std::memcpy(&v6, &address.addr, sizeof(v6));
            is_known = inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text)) != nullptr;
            port = ntohs(v6.sin6_port);
        }
        HttpPeer const peer { .host = hop_.url.host,
            .port = hop_.url.port,
            .address = is_known ? std::string_view(text) : std::string_view(),
            .address_port = port };
        if (auto refusal = refusal_of(peer)) {
            // libcurl tries the name's next address, if it has one; the refusal stands only when
            // none was accepted.
            if (!callback_failure_)
                peer_refusal_ = std::move(refusal);
            return CURL_SOCKET_BAD;
        }
        // If the first address was refused and the second accepted, a later failure to connect is
        // reported as such and not as a refused peer.
        peer_refusal_.reset();
    }
    // This callback stands in for libcurl's own socket call, so it has to make the socket.
    // SOCK_CLOEXEC keeps child processes from inheriting it, and a failure gives -1, which libcurl
    // takes as a bad socket.
    return ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
}

// Fills libcurl's buffer from the caller's reader; a count of 0 ends the part. On an error or
// exception the reason is noted in the transfer and the abort code makes libcurl stop.
std::size_t Transfer::reader_read_callback(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto* part = static_cast<ReaderPart*>(user);
    try {
        auto filled = part->reader->read(std::span<char>(buffer, size * count));
        // Keeps a reader that reports more than it was offered from making libcurl read past the
        // buffer.
        if (filled)
            return std::min(*filled, size * count);
        part->transfer->callback_failure_ = std::move(filled).error();
    } catch (std::exception const& error) {
        part->transfer->callback_failure_ = fmt::format("the multipart reader failed: {}", error.what());
    }
    return CURL_READFUNC_ABORT;
}

// libcurl asks for this when it has to send the body again, for instance on a new connection. A
// reader can only go back to its start, so other positions, or a reader without restart, are
// answered with CANTSEEK.
int Transfer::reader_seek_callback(void* user, curl_off_t offset, int origin)
{
    auto* part = static_cast<ReaderPart*>(user);
    if (offset != 0 || origin != SEEK_SET || !part->reader->restart)
        return CURL_SEEKFUNC_CANTSEEK;
    try {
        if (auto restarted = part->reader->restart(); restarted)
            return CURL_SEEKFUNC_OK;
    } catch (std::exception const&) {
    }
    return CURL_SEEKFUNC_FAIL;
}

// Copies the headers because on_head is shown the response while the transfer still needs them.
// The body is left empty; finish_hop adds it.
HttpResponse Transfer::head_response() const
{
    return HttpResponse { .status = status_,
        .headers = response_headers_,
        .body = {},
        .final_url = hop_.url.url,
        .redirect_count = redirect_count_ };
}

// libcurl calls this once per header line, including status lines, the blank line that ends a
// head, and trailers. Returning the full size goes on; returning 0 stops the transfer with
// CURLE_WRITE_ERROR, which finish_hop accepts when is_redirect_ or stopped_after_head_ explains
// it.
std::size_t Transfer::on_header(std::string_view raw)
{
    std::string_view const line = trim_whitespace(raw);
    if (raw.starts_with("HTTP/")) {
        // A status line starts a new response: a final one after 1xx interim responses.
        status_ = 0;
        response_headers_.clear();
        is_head_complete_ = false;
        auto const space = line.find(' ');
        if (space != std::string_view::npos) {
            // In "HTTP/1.1 404 Not Found" the first space is at 8, so the three characters from 9
            // on are read as 404. Text that is not a number leaves status_ at 0.
            auto const code = line.substr(space + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), status_);
        }
        return raw.size();
    }
    if (is_head_complete_)
        return raw.size(); // trailers are not kept
    if (line.empty()) {
        // The end of an interim head does not complete the answer; the next status line clears
        // what it held.
        if (status_ >= 100 && status_ < 200)
            return raw.size();
        is_head_complete_ = true;
        // A redirect status without a Location, or with redirects turned off, is an ordinary
        // answer and its body is read.
        is_redirect_ = request_.redirects.max_redirects > 0 && is_followed_redirect_status(status_)
            && find_header(response_headers_, "Location").has_value();
        // The body of a redirect that is followed is never read: stop here, the redirect's
        // target is known.
        if (is_redirect_)
            return 0;
        // Reached only for a head that is not followed as a redirect, so the sink does not see the
        // heads of the hops in between.
        if (request_.body_sink.on_head) {
            try {
                if (!request_.body_sink.on_head(head_response())) {
                    stopped_after_head_ = true;
                    return 0;
                }
            } catch (std::exception const& error) {
                callback_failure_ = fmt::format("the body sink failed: {}", error.what());
                return 0;
            }
        }
        return raw.size();
    }
    // Tests the raw line because trimming removed the leading blank. After "X: a", a line "  b"
    // makes the value "a b".
    if ((raw.front() == ' ' || raw.front() == '\t') && !response_headers_.empty()) {
        // An obsolete folded line continues the previous header's value.
        auto& value = response_headers_.back().value;
        value += value.empty() ? "" : " ";
        value += line;
        return raw.size();
    }
    // The first colon divides name from value, so "Time: 10:30" keeps "10:30". A line without a
    // colon is skipped and the transfer goes on.
    auto const colon = line.find(':');
    if (colon == std::string_view::npos)
        return raw.size();
    response_headers_.push_back(HttpHeader { .name = std::string(trim_whitespace(line.substr(0, colon))),
        .value = std::string(trim_whitespace(line.substr(colon + 1))) });
    return raw.size();
}

// Takes one piece of the body. Each early stop returns the same error code to libcurl, so the
// reason is left in a flag or text for hop_error to find.
std::size_t Transfer::on_body(char const* data, std::size_t size)
{
    if (control_.is_cancelled())
        return CURL_WRITEFUNC_ERROR;
    // Counted before the piece is passed on: with a limit of 100, pieces of 80 and 30 deliver the
    // first 80 and refuse the second piece whole.
    body_bytes_ += size;
    if (request_.max_body_bytes && body_bytes_ > *request_.max_body_bytes) {
        is_body_too_large_ = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (!request_.body_sink.on_chunk) {
        body_.append(data, size);
        return size;
    }
    HttpProgress progress { .received_bytes = body_bytes_, .expected_bytes = std::nullopt };
    // libcurl gives -1 when the length is unknown, and expected_bytes then stays empty.
    curl_off_t content_length = -1;
    if (curl::easy_getinfo<CURLINFO_CONTENT_LENGTH_DOWNLOAD_T>(easy_.get(), &content_length) == CURLE_OK
        && content_length >= 0)
        progress.expected_bytes = static_cast<std::uint64_t>(content_length);
    try {
        // The span shows libcurl's own buffer, so the sink must copy whatever it wants to keep
        // after the call.
        if (!request_.body_sink.on_chunk(std::span(reinterpret_cast<std::byte const*>(data), size), progress)) {
            is_sink_cancelled_ = true;
            return CURL_WRITEFUNC_ERROR;
        }
    } catch (std::exception const& error) {
        callback_failure_ = fmt::format("the body sink failed: {}", error.what());
        return CURL_WRITEFUNC_ERROR;
    }
    return size;
}

// Does once what the whole request needs, before the first start_hop. hop_ is filled before the
// handles and options are set up, since their error texts name its origin.
std::expected<void, HttpError> Transfer::begin(curl::Easy reused)
{
    // The first request loads libcurl; a library that cannot be loaded fails each request alike.
    if (auto loaded = curl::load_curl(); !loaded)
        return std::unexpected(make_error(HttpErrorKind::Other, std::move(loaded).error()));
    auto url = check_request(request_);
    if (!url)
        return std::unexpected(std::move(url).error());
    if (request_.approved_host) {
        if (auto same = check_approved_host(*url, *request_.approved_host); !same)
            return std::unexpected(invalid_request(same.error()));
        url->url = request_.url; // handed to libcurl as the caller wrote it
    }
    // A multi handle shared by many transfers gives each only its sockets' readiness; the stall
    // rule's windows are measured by a transfer that waits on its own.
    if (driver_ == Driver::stepped && request_.timeouts.stall_timeout.count() > 0)
        return std::unexpected(invalid_request("the stall rule needs a transfer that waits on its own"));
    approved_url_ = request_.url;
    // Only monostate means no body: an empty string still counts as one and is sent with length 0.
    hop_ = RedirectHop { .method = request_.method,
        .url = std::move(*url),
        .headers = request_.headers,
        .sends_body = !std::holds_alternative<std::monostate>(request_.body) };

    if (driver_ == Driver::stepped) {
        easy_ = std::move(reused); // reset when it was given back
    } else if (request_.connection_pool) {
        if (auto lane = request_.connection_pool->take()) {
            // Options back to their defaults; the lane's open connections stay in its cache.
            curl::library().easy_reset(lane->easy.get());
            easy_ = std::move(lane->easy);
            multi_ = std::move(lane->multi);
        }
    }
    // Reached with an empty handle when there is no pool, when the pool had no lane, or when a
    // stepped caller had nothing to reuse.
    if (!easy_)
        easy_.reset(curl::library().easy_init());
    if (driver_ == Driver::own_multi && !multi_)
        multi_.reset(curl::library().multi_init());
    if (!easy_ || (driver_ == Driver::own_multi && !multi_))
        return std::unexpected(make_error(HttpErrorKind::Other,
            fmt::format("set up request to {}: libcurl cannot start a transfer", hop_.url.origin())));
    if (auto set_up = set_common_options(); !set_up)
        return std::unexpected(std::move(set_up).error());
    // If the control has a requested_at time, the total time-out runs from there, so part of it
    // may be used up before the first hop starts.
    started_ = control_.requested_at().value_or(Clock::now());
    return {};
}

// Prepares the next hop and forgets what the last one received. The look at the flag ends a
// request cancelled between two hops before it touches the network again.
std::expected<void, HttpError> Transfer::start_hop()
{
    if (control_.is_cancelled())
        return std::unexpected(
            make_error(HttpErrorKind::Cancelled, fmt::format("request to {}: cancelled", hop_.url.origin())));
    if (auto set_up = set_hop_options(); !set_up)
        return std::unexpected(std::move(set_up).error());

    error_buffer_[0] = '\0';
    result_ = CURLE_OK;
    status_ = 0;
    response_headers_.clear();
    is_head_complete_ = false;
    is_redirect_ = false;
    stopped_after_head_ = false;
    body_.clear();
    body_bytes_ = 0;
    return {};
}

// Decides what the ended hop means: an error, the answer, or an empty optional when a redirect was
// accepted and start_hop should be called again. result_ must be set before, by perform_hop or
// set_hop_result.
std::optional<std::expected<HttpResponse, HttpError>> Transfer::finish_hop(HopEnd end)
{
    // A transfer stopped on purpose in the header callback ends as a write error.
    bool const stopped_on_purpose
        = result_ == CURLE_WRITE_ERROR && (is_redirect_ || stopped_after_head_) && !callback_failure_;
    // The flag is looked at once more, so a cancel that comes late turns even a whole answer into
    // Cancelled.
    if (end != HopEnd::finished || (result_ != CURLE_OK && !stopped_on_purpose) || control_.is_cancelled())
        return std::unexpected(hop_error(end));
    if (!is_redirect_) {
        HttpResponse response = head_response();
        response.headers = std::move(response_headers_);
        response.body = std::move(body_);
        // Comes after the response is complete, because it resets the easy handle or gives it
        // away.
        give_lane_back();
        return response;
    }
    if (auto followed = follow_redirect(); !followed)
        return std::unexpected(std::move(followed).error());
    return std::nullopt;
}

std::expected<HttpResponse, HttpError> Transfer::run()
{
    if (auto begun = begin({}); !begun)
        return std::unexpected(std::move(begun).error());

    // A cancel made before this point found no handle to wake; the flag check in start_hop catches
    // it.
    control_.attach(multi_.get());
    // A destructor detaches on each way out, including an exception from the caller's redirect
    // resolver.
    struct Detach {
        TransferControl& control;
        ~Detach() { control.detach(); }
    } detach { control_ };

    // Ends because follow_redirect counts: with a limit of 5 redirects there are at most six hops.
    for (;;) {
        if (auto started = start_hop(); !started)
            return std::unexpected(std::move(started).error());
        if (auto done = finish_hop(perform_hop()))
            return std::move(*done);
    }
}

}

// Blocks the calling thread until the request has ended. The request and the control are borrowed
// for the length of the call.
std::expected<HttpResponse, HttpError> run_transfer(HttpRequest const& request, TransferControl& control)
{
    // Callbacks the caller supplied (the redirect check) may throw; no exception leaves here.
    try {
        Transfer transfer(request, control);
        return transfer.run();
    } catch (std::exception const& error) {
        return std::unexpected(HttpError { .kind = HttpErrorKind::Other,
            .text = fmt::format("request failed: {}", error.what()),
            .status = std::nullopt });
    }
}

}

namespace zarn::common::http {

// Owns the request and a share of the control, because the transfer refers to both and lives on
// between the caller's calls.
struct SteppedTransfer::Impl {
    // The transfer is bound to the member `request`, not to the parameter, which is gone after
    // construction. The control is dereferenced here and must not be null.
    Impl(HttpRequest owned, std::shared_ptr<TransferControl> shared_control)
        : request(std::move(owned))
        , control(std::move(shared_control))
        , transfer(request, *control, Transfer::Driver::stepped)
    {
    }

    // The hop that may follow: its handle, or the end with the reason it ended.
    Step next(std::optional<std::expected<HttpResponse, HttpError>> done)
    {
        // A filled `done` ends the stepping; an empty one, as start passes and as finish_hop gives
        // after a redirect, starts another hop.
        if (done)
            return std::move(*done);
        if (auto started = transfer.start_hop(); !started)
            return std::unexpected(std::move(started).error());
        return transfer.easy();
    }

    // Callbacks the caller supplied (the redirect check) may throw; no exception leaves a step.
    template <typename Work>
    static Step guarded(Work&& work)
    {
        // Each step needs this guard of its own, since control goes back to the caller between
        // steps.
        try {
            return std::forward<Work>(work)();
        } catch (std::exception const& error) {
            return std::unexpected(HttpError { .kind = HttpErrorKind::Other,
                .text = fmt::format("request failed: {}", error.what()),
                .status = std::nullopt });
        }
    }

    // The order of these members matters: the transfer refers to the two above it, so it is built
    // after them and destroyed before them.
    HttpRequest request;
    std::shared_ptr<TransferControl> control;
    Transfer transfer;
};

// Impl sits on the heap, so the address the transfer gives libcurl stays the same. Nothing is
// checked or sent until start.
SteppedTransfer::SteppedTransfer(HttpRequest request, std::shared_ptr<TransferControl> control)
    : impl_(std::make_unique<Impl>(std::move(request), std::move(control)))
{
}

// Defined where Impl is complete, as unique_ptr needs for deleting it. The easy handle must be out
// of the caller's multi handle by then.
SteppedTransfer::~SteppedTransfer() = default;

// Comes first and once. An empty `reused` is fine, as begin then makes a new handle; a request
// that fails its checks comes back as the end, not as a handle.
SteppedTransfer::Step SteppedTransfer::start(curl::Easy reused)
{
    return Impl::guarded([&]() -> Step {
        if (auto begun = impl_->transfer.begin(std::move(reused)); !begun)
            return std::unexpected(std::move(begun).error());
        return impl_->next(std::nullopt);
    });
}

SteppedTransfer::Step SteppedTransfer::hop_ended(CURLcode result)
{
    return Impl::guarded([&]() -> Step {
        // Set first, because finish_hop judges the hop by this code together with what the
        // callbacks noted.
        impl_->transfer.set_hop_result(result);
        // After a redirect the result is the same easy handle set up for the next address, and the
        // caller has to add it to its multi handle again.
        return impl_->next(impl_->transfer.finish_hop(Transfer::HopEnd::finished));
    });
}

// An end other than finished makes finish_hop return an error, so `ended` is filled here. A peer
// refusal or callback failure noted earlier is reported in place of Cancelled.
std::expected<HttpResponse, HttpError> SteppedTransfer::cancelled()
{
    auto ended = impl_->transfer.finish_hop(Transfer::HopEnd::cancelled);
    return std::move(*ended);
}

// Gives an empty handle unless hop_ended returned a whole answer; one cut short by on_head does
// not count as whole.
curl::Easy SteppedTransfer::take_reusable_easy()
{
    return impl_->transfer.take_reusable_easy();
}

}
