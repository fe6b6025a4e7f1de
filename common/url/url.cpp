/*
 * Parses URL text, alone or against a base, into a Url, and writes a Url back as text. parse_url
 * trims and decodes the input, turns the base into a Record and lets Parser::run walk the code
 * points as a state machine that fills a second Record; url_from then joins its path segments into
 * the Url. Work is done on a Record because "..", drive letters and relative references act on
 * whole segments. Hosts are passed to parse_host. The small address parsers at the end stand apart
 * and read plain address text.
 */
#include "common/url/url.h"

#include "common/url/host.h"
#include "common/url/percent_encoding.h"

#include <algorithm>
#include <limits>

namespace zarn::common::url {

namespace {

// Lies above U+10FFFF, so it cannot be mistaken for a decoded code point.
constexpr char32_t eof = 0xffffffff;

struct SpecialScheme {
    std::string_view name;
    std::optional<std::uint16_t> default_port;
};

constexpr SpecialScheme special_schemes[] = {
    { "ftp", 21 },
    { "file", std::nullopt },
    { "http", 80 },
    { "https", 443 },
    { "ws", 80 },
    { "wss", 443 },
};

// Compares exactly, so the scheme must already be in lower case, as the parser makes it. The
// result points into the static table, and null means the scheme is not special.
SpecialScheme const* find_special(std::string_view scheme)
{
    for (auto const& special : special_schemes) {
        if (special.name == scheme)
            return &special;
    }
    return nullptr;
}

// The parser's working record: the path as a list of segments, as the standard keeps it.
struct Record {
    std::string scheme;
    std::string username, password;
    std::optional<Host> host;
    std::optional<std::uint16_t> port;
    std::vector<std::string> path;
    // Decides which path field counts: `opaque_path` when true, the segment list `path` otherwise.
    bool has_opaque_path = false;
    std::string opaque_path;
    std::optional<std::string> query, fragment;
};

// The reverse of url_from, used for the base. An empty list path gives no segments, while "/"
// gives one empty segment; the two must stay apart to be written back alike.
Record record_from(Url const& url)
{
    Record record;
    record.scheme = url.scheme;
    record.username = url.username;
    record.password = url.password;
    if (url.host)
        record.host = Host { url.host_kind, *url.host };
    record.port = url.port;
    record.has_opaque_path = url.has_opaque_path;
    if (url.has_opaque_path) {
        record.opaque_path = url.path;
    } else if (!url.path.empty()) {
        // A serialised list path starts with "/" and joins its segments with "/".
        std::string_view rest = url.path;
        rest.remove_prefix(1);
        for (;;) {
            auto const slash = rest.find('/');
            // When no slash is left, npos as the length takes the whole rest. A final slash
            // therefore yields an empty last segment: "/a/" gives "a" and "".
            record.path.emplace_back(rest.substr(0, slash));
            if (slash == std::string_view::npos)
                break;
            rest.remove_prefix(slash + 1);
        }
    }
    record.query = url.query;
    record.fragment = url.fragment;
    return record;
}

Url url_from(Record&& record)
{
    Url url;
    url.scheme = std::move(record.scheme);
    url.username = std::move(record.username);
    url.password = std::move(record.password);
    if (record.host) {
        url.host = std::move(record.host->serialised);
        url.host_kind = record.host->kind;
    }
    url.port = record.port;
    url.has_opaque_path = record.has_opaque_path;
    if (record.has_opaque_path) {
        url.path = std::move(record.opaque_path);
    } else {
        for (auto const& segment : record.path) {
            url.path += '/';
            url.path += segment;
        }
    }
    url.query = std::move(record.query);
    url.fragment = std::move(record.fragment);
    return url;
}

// Also takes the old "C|" spelling. The path state rewrites it to "C:", the form that the
// normalised check below asks for.
bool is_windows_drive_letter(std::u32string_view text)
{
    return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_windows_drive_letter(std::string_view text)
{
    return text.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(text[0]))
        && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text)
{
    return is_windows_drive_letter(text) && text[1] == ':';
}

// The letter must stand alone as a segment: "C:/x" and "C|" match, but "C:x" does not, since there
// the colon is part of a longer name.
bool starts_with_windows_drive_letter(std::u32string_view text)
{
    if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2)))
        return false;
    if (text.size() == 2)
        return true;
    char32_t const third = text[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

// Folds just the first argument, so `lower` has to be given in lower case.
bool equals_ascii_ignoring_case(std::string_view text, std::string_view lower)
{
    return std::ranges::equal(text, lower,
        [](char a, char b) { return ascii_lower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b); });
}

bool is_single_dot_segment(std::string_view segment)
{
    return segment == "." || equals_ascii_ignoring_case(segment, "%2e");
}

// The path encoding leaves "." and "%" as they are, so escaped dots arrive here as typed and have
// to be matched in each mixture, such as ".%2E".
bool is_double_dot_segment(std::string_view segment)
{
    return segment == ".." || equals_ascii_ignoring_case(segment, ".%2e") || equals_ascii_ignoring_case(segment, "%2e.")
        || equals_ascii_ignoring_case(segment, "%2e%2e");
}

void shorten_path(Record& url)
{
    // In a file URL a drive letter standing as the sole segment is the root, and ".." may not
    // climb above it. For an empty path the call does nothing.
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0]))
        return;
    if (!url.path.empty())
        url.path.pop_back();
}

bool is_tab_or_newline(char32_t c)
{
    return c == 0x09 || c == 0x0a || c == 0x0d;
}

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Holds the input and the record being built. One object serves one run, since run() moves the
// record out at the end. The base is borrowed and must outlive the parser.
class Parser {
public:
    Parser(std::u32string input, Record const* base)
        : input_(std::move(input))
        , base_(base)
    {
    }

    std::expected<Record, std::string_view> run();

private:
    char32_t at(std::ptrdiff_t i) const
    {
        return i >= 0 && static_cast<std::size_t>(i) < input_.size() ? input_[static_cast<std::size_t>(i)] : eof;
    }
    // The code points after the current one.
    std::u32string_view remaining() const
    {
        auto const next = static_cast<std::size_t>(pointer_ + 1);
        return next < input_.size() ? std::u32string_view(input_).substr(next) : std::u32string_view();
    }
    // Includes the current code point, so the file states can look for a drive letter starting
    // right here.
    std::u32string_view from_pointer() const
    {
        auto const here = static_cast<std::size_t>(pointer_);
        return here < input_.size() ? std::u32string_view(input_).substr(here) : std::u32string_view();
    }
    // A backslash separates like "/" in special schemes; elsewhere it is ordinary text.
    bool special_slash(char32_t c) const { return c == '/' || (special_ && c == '\\'); }
    // The scheme is written through this function alone, which keeps special_ in step with it. A
    // direct assignment to url_.scheme would leave the states using the old answer.
    void set_scheme(std::string scheme)
    {
        url_.scheme = std::move(scheme);
        special_ = find_special(url_.scheme) != nullptr;
    }

    std::u32string input_;
    // Null when there is no base. The relative states read it unchecked, because they are entered
    // only after a test that it exists.
    Record const* base_;
    Record url_;
    bool special_ = false; // url_.scheme is special; kept beside it, the states ask for every code point
    std::ptrdiff_t pointer_ = 0;
};

// Each round gives one code point to the current state. A state that wants its successor to see
// the same code point steps the pointer back by one, which cancels the loop's increment. The end
// of input is a round of its own with `c` equal to eof, so that pending text is flushed.
std::expected<Record, std::string_view> Parser::run()
{
    State state = State::SchemeStart;
    // Shared by the scheme, authority, host, port, file host and query states. Each must leave it
    // empty for the next, or old text would run into the next component.
    std::u32string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    // The path state works on already percent-encoded text.
    std::string path_buffer;

    for (;; ++pointer_) {
        char32_t const c = at(pointer_);
        switch (state) {
        case State::SchemeStart:
            if (is_ascii_alpha(c)) {
                buffer += ascii_lower(c);
                state = State::Scheme;
            } else {
                state = State::NoScheme;
                --pointer_;
            }
            break;

        case State::Scheme:
            if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
                buffer += ascii_lower(c);
            } else if (c == ':') {
                set_scheme(code_points_to_utf8(buffer));
                buffer.clear();
                // The order of the tests matters. With an http base, "http:x" is relative while
                // "https:x" starts a new authority; "foo:/x" goes on to look for a second slash,
                // and "mailto:x" has an opaque path.
                if (url_.scheme == "file") {
                    state = State::File;
                } else if (special_ && base_ && base_->scheme == url_.scheme) {
                    state = State::SpecialRelativeOrAuthority;
                } else if (special_) {
                    state = State::SpecialAuthoritySlashes;
                } else if (at(pointer_ + 1) == '/') {
                    state = State::PathOrAuthority;
                    ++pointer_;
                } else {
                    url_.has_opaque_path = true;
                    state = State::OpaquePath;
                }
            } else {
                buffer.clear();
                set_scheme({});
                state = State::NoScheme;
                // The text was no scheme after all, so reading restarts: the loop's increment
                // makes this 0. "foo/bar" gets here at its slash and is read again from "f" as a
                // relative reference.
                pointer_ = -1;
            }
            break;

        case State::NoScheme:
            // An opaque path has no segments to resolve against, so such a base accepts nothing
            // but a reference that starts with "#".
            if (!base_ || (base_->has_opaque_path && c != '#'))
                return std::unexpected(error_relative_without_base);
            if (base_->has_opaque_path && c == '#') {
                set_scheme(base_->scheme);
                url_.has_opaque_path = true;
                url_.opaque_path = base_->opaque_path;
                url_.query = base_->query;
                url_.fragment = std::string();
                state = State::Fragment;
            } else if (base_->scheme != "file") {
                state = State::Relative;
                // Steps back so that the relative state sees the first code point, which decides
                // how much of the base is kept.
                --pointer_;
            } else {
                state = State::File;
                --pointer_;
            }
            break;

        case State::SpecialRelativeOrAuthority:
            if (c == '/' && at(pointer_ + 1) == '/') {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++pointer_;
            } else {
                state = State::Relative;
                --pointer_;
            }
            break;

        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --pointer_;
            }
            break;

        case State::Relative:
            set_scheme(base_->scheme);
            if (special_slash(c)) {
                state = State::RelativeSlash;
            } else {
                url_.username = base_->username;
                url_.password = base_->password;
                url_.host = base_->host;
                url_.port = base_->port;
                url_.path = base_->path;
                url_.query = base_->query;
                if (c == '?') {
                    url_.query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment = std::string();
                    state = State::Fragment;
                } else if (c != eof) {
                    url_.query.reset();
                    shorten_path(url_);
                    state = State::Path;
                    --pointer_;
                }
            }
            break;

        case State::RelativeSlash:
            if (special_ && (c == '/' || c == '\\')) {
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                state = State::Authority;
            } else {
                // After a single slash just the authority comes from the base; the path starts
                // empty, so "/x" replaces the base path as a whole.
                url_.username = base_->username;
                url_.password = base_->password;
                url_.host = base_->host;
                url_.port = base_->port;
                state = State::Path;
                --pointer_;
            }
            break;

        case State::SpecialAuthoritySlashes:
            if (c == '/' && at(pointer_ + 1) == '/') {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++pointer_;
            } else {
                state = State::SpecialAuthorityIgnoreSlashes;
                --pointer_;
            }
            break;

        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --pointer_;
            }
            break;

        case State::Authority:
            if (c == '@') {
                if (at_sign_seen)
                    buffer.insert(0, U"%40");
                at_sign_seen = true;
                for (char32_t code_point : buffer) {
                    // The first colon splits name from password and is dropped. Later ones are
                    // data: "u:p:q@h" gives the password "p%3Aq".
                    if (code_point == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_percent_encoded(
                        password_token_seen ? url_.password : url_.username, code_point, EncodeSet::Userinfo);
                }
                buffer.clear();
            } else if (c == eof || special_slash(c) || c == '?' || c == '#') {
                if (at_sign_seen && buffer.empty())
                    return std::unexpected(error_empty_host);
                pointer_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else {
                buffer += c;
            }
            break;

        case State::Host:
            // Within brackets a colon belongs to the IPv6 address, so in "[::1]:80" just the last
            // one starts the port.
            if (c == ':' && !inside_brackets) {
                if (buffer.empty())
                    return std::unexpected(error_empty_host);
                auto host = parse_host(buffer, !special_);
                if (!host)
                    return std::unexpected(host.error());
                url_.host = std::move(*host);
                buffer.clear();
                state = State::Port;
            } else if (c == eof || special_slash(c) || c == '?' || c == '#') {
                --pointer_;
                if (special_ && buffer.empty())
                    return std::unexpected(error_empty_host);
                auto host = parse_host(buffer, !special_);
                if (!host)
                    return std::unexpected(host.error());
                url_.host = std::move(*host);
                buffer.clear();
                state = State::PathStart;
            } else {
                if (c == '[')
                    inside_brackets = true;
                if (c == ']')
                    inside_brackets = false;
                buffer += c;
            }
            break;

        case State::Port:
            if (is_ascii_digit(c)) {
                buffer += c;
            } else if (c == eof || special_slash(c) || c == '?' || c == '#') {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (char32_t digit : buffer) {
                        port = port * 10 + (digit - '0');
                        // Testing after each digit stops the loop before the 32-bit value can
                        // overflow. 65535 passes, 65536 fails at its last digit, and leading zeros
                        // do no harm.
                        if (port > std::numeric_limits<std::uint16_t>::max())
                            return std::unexpected(error_invalid_port);
                    }
                    auto const* special = find_special(url_.scheme);
                    if (special && special->default_port == port)
                        url_.port.reset();
                    else
                        url_.port = static_cast<std::uint16_t>(port);
                    buffer.clear();
                }
                state = State::PathStart;
                --pointer_;
            } else {
                return std::unexpected(error_invalid_port);
            }
            break;

        case State::File:
            set_scheme("file");
            // A file URL has a host even when none is written, so it comes out with "//". The
            // branches below may replace this empty one with the base's.
            url_.host = Host { HostKind::Empty, {} };
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            } else if (base_ && base_->scheme == "file") {
                url_.host = base_->host;
                url_.path = base_->path;
                url_.query = base_->query;
                if (c == '?') {
                    url_.query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment = std::string();
                    state = State::Fragment;
                } else if (c != eof) {
                    url_.query.reset();
                    // A reference that brings its own drive letter drops the base path completely.
                    // Otherwise the last segment is removed, as in the relative state.
                    if (!starts_with_windows_drive_letter(from_pointer()))
                        shorten_path(url_);
                    else
                        url_.path.clear();
                    state = State::Path;
                    --pointer_;
                }
            } else {
                state = State::Path;
                --pointer_;
            }
            break;

        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                if (base_ && base_->scheme == "file") {
                    url_.host = base_->host;
                    if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path.empty()
                        && is_normalized_windows_drive_letter(base_->path[0]))
                        url_.path.push_back(base_->path[0]);
                }
                state = State::Path;
                --pointer_;
            }
            break;

        case State::FileHost:
            // The colon does not end the host here, so "C:" is collected whole. A file URL takes
            // no port: "h:80" goes to parse_host as it is and fails on the colon.
            if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --pointer_;
                if (is_windows_drive_letter(buffer)) {
                    // A drive letter where the host would be belongs to the path; the buffer
                    // carries it into the path state.
                    path_buffer = code_points_to_utf8(buffer);
                    buffer.clear();
                    state = State::Path;
                } else if (buffer.empty()) {
                    url_.host = Host { HostKind::Empty, {} };
                    state = State::PathStart;
                } else {
                    auto host = parse_host(buffer, false);
                    if (!host)
                        return std::unexpected(host.error());
                    // "localhost" means the same as no host in a file URL, so both get one
                    // spelling.
                    if (host->serialised == "localhost")
                        host = Host { HostKind::Empty, {} };
                    url_.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer += c;
            }
            break;

        case State::PathStart:
            if (special_) {
                state = State::Path;
                if (c != '/' && c != '\\')
                    --pointer_;
            } else if (c == '?') {
                url_.query = std::string();
                state = State::Query;
            } else if (c == '#') {
                url_.fragment = std::string();
                state = State::Fragment;
            } else if (c != eof) {
                state = State::Path;
                if (c != '/')
                    --pointer_;
            }
            break;

        case State::Path:
            if (c == eof || special_slash(c) || c == '?' || c == '#') {
                bool const ends_with_slash = special_slash(c);
                // Dot segments are resolved as each segment ends. "/a/b/../c" becomes "/a/c". A
                // dot segment at the very end leaves an empty segment in its place, so "/a/b/.."
                // becomes "/a/" with its final slash; a single dot followed by a slash simply
                // vanishes.
                if (is_double_dot_segment(path_buffer)) {
                    shorten_path(url_);
                    if (!ends_with_slash)
                        url_.path.emplace_back();
                } else if (is_single_dot_segment(path_buffer) && !ends_with_slash) {
                    url_.path.emplace_back();
                } else if (!is_single_dot_segment(path_buffer)) {
                    // Applies to the first segment alone: "C|" at the root of a file URL becomes
                    // "C:", while further down it stays an ordinary name.
                    if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(path_buffer))
                        path_buffer[1] = ':';
                    url_.path.push_back(std::move(path_buffer));
                }
                path_buffer.clear();
                if (c == '?') {
                    url_.query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment = std::string();
                    state = State::Fragment;
                }
            } else {
                append_percent_encoded(path_buffer, c, EncodeSet::Path);
            }
            break;

        case State::OpaquePath:
            if (c == '?') {
                url_.query = std::string();
                state = State::Query;
            } else if (c == '#') {
                url_.fragment = std::string();
                state = State::Fragment;
            } else if (c != eof) {
                // Escapes just controls and what lies above U+007E, so spaces and quotes in an
                // opaque path stay as written.
                append_percent_encoded(url_.opaque_path, c, EncodeSet::C0Control);
            }
            break;

        case State::Query:
            if (c == '#' || c == eof) {
                // The query is collected first and escaped in one go. Special schemes use the set
                // that also escapes the apostrophe.
                append_percent_encoded(*url_.query, buffer, special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
                buffer.clear();
                if (c == '#') {
                    url_.fragment = std::string();
                    state = State::Fragment;
                }
            } else {
                buffer += c;
            }
            break;

        case State::Fragment:
            // Without this test the end marker itself would be encoded into the fragment.
            if (c != eof)
                append_percent_encoded(*url_.fragment, c, EncodeSet::Fragment);
            break;
        }
        // Tested after the state has run: a state that stepped back from the end has lowered the
        // pointer, so the loop continues and its successor still sees eof.
        if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size()))
            break;
    }
    return std::move(url_);
}

void append_host_and_port(std::string& out, std::string const& host, std::optional<std::uint16_t> port)
{
    out += host;
    if (port) {
        out += ':';
        out += std::to_string(*port);
    }
}

}

bool Url::is_special() const
{
    return find_special(scheme) != nullptr;
}

// Joins the stored parts without encoding anything again; they were escaped when parsed. An absent
// query and an empty one differ: the second still writes "?". A user name alone is written without
// a colon.
std::string Url::href() const
{
    std::string out;
    out.reserve(scheme.size() + (host ? host->size() : 0) + path.size() + (query ? query->size() + 1 : 0)
        + (fragment ? fragment->size() + 1 : 0) + username.size() + password.size() + 16);
    out += scheme;
    out += ':';
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out += ':';
                out += password;
            }
            out += '@';
        }
        append_host_and_port(out, *host, port);
    } else if (!has_opaque_path && path.starts_with("//")) {
        // Without "/." the first empty segment would read back as an authority.
        out += "/.";
    }
    out += path;
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

std::string Url::origin() const
{
    if (scheme == "blob") {
        auto const inner = parse_url(path);
        if (inner && (inner->scheme == "http" || inner->scheme == "https"))
            return inner->origin();
        return "null";
    }
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
        std::string out = scheme + "://";
        // Credentials and path are left out, and a default port is already absent from parsed
        // URLs, so equal origins compare equal as strings.
        append_host_and_port(out, host.value_or(std::string()), port);
        return out;
    }
    return "null";
}

// Trims the ends, decodes, then removes tabs and line breaks wherever they stand, so a URL broken
// across lines still parses. The decoded text has to be complete before the parser starts, because
// the states look ahead and step back in it.
std::expected<Url, std::string> parse_url(std::string_view input, Url const* base)
{
    if (input.size() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(std::string(error_overflow));
    // C0 controls and spaces are ASCII, so the ends can be trimmed on the bytes.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
        input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
        input.remove_suffix(1);
    std::u32string code_points = utf8_to_code_points(input);
    std::erase_if(code_points, is_tab_or_newline);

    // Kept in this scope because the parser holds just a pointer to it while run() works.
    std::optional<Record> base_record;
    if (base)
        base_record = record_from(*base);
    Parser parser(std::move(code_points), base_record ? &*base_record : nullptr);
    auto record = parser.run();
    if (!record)
        return std::unexpected(std::string(record.error()));
    return url_from(std::move(*record));
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4_dotted(std::string_view text)
{
    std::array<std::uint8_t, 4> address {};
    std::size_t index = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '.')
            continue;
        auto const part = text.substr(start, i - start);
        // The test for index 4 comes before the write below, so a fifth part cannot run past the
        // array. Three digits at most keep the value under 1000.
        if (index == 4 || part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')
            || !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        unsigned value = 0;
        for (char c : part)
            value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255)
            return std::nullopt;
        address[index++] = static_cast<std::uint8_t>(value);
        start = i + 1;
    }
    if (index != 4)
        return std::nullopt;
    return address;
}

// Expects the address without brackets. The bytes come out in network order, high byte first: the
// piece 0x2001 becomes 0x20, 0x01.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text)
{
    // Must precede the widening below: where char is signed, byte 0xff would become 0xffffffff,
    // the value that parse_ipv6_pieces takes for the end of input.
    if (!std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::nullopt;
    std::u32string const code_points(text.begin(), text.end());
    auto const pieces = parse_ipv6_pieces(code_points);
    if (!pieces)
        return std::nullopt;
    std::array<std::uint8_t, 16> bytes {};
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>((*pieces)[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>((*pieces)[i] & 0xff);
    }
    return bytes;
}

}
