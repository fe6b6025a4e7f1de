// The records of the secret catalog: one `SecretAlias` per secret the edge may use, naming where
// its values live (never the values themselves), which of its fields may be used, and the usage
// grants that say where each field may go (an HTTPS request, a form the protected browser fills).
//
// The members are declared in the order the catalog file writes them. `Document` is the whole
// file: a revision (new on every write) and the aliases in the order the user gave them. Every
// record owns its strings and lists, so a copy (`clone_secret_alias`) is a deep copy; two entries
// are equal when all their members are.
//
// Plain values: one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zarn::edge::secrets {

// Where the values of an alias live.
enum class SecretProvider {
    OnePassword, // read through the password manager's command-line tool ("one_password")
    Native,      // kept in the desktop's credential store ("native")
};

// The value of the selected field `field` is the bearer token.
struct BearerAuth {
    std::string field {};
    bool operator==(BearerAuth const&) const = default;
};

// The value of `field` goes into the request header `name`.
struct HeaderAuth {
    std::string field {};
    std::string name {};
    bool operator==(HeaderAuth const&) const = default;
};

// Basic authentication: the user name is the value of `username_field`, the password that of `field`.
struct BasicAuth {
    std::string field {};
    std::string username_field {};
    bool operator==(BasicAuth const&) const = default;
};

// How a secret goes into a request; tagged by "mode" ("bearer", "header", "basic") in the file.
using HttpAuth = std::variant<BearerAuth, HeaderAuth, BasicAuth>;

// Permission to send a field in authenticated HTTPS requests.
struct HttpGrant {
    std::string origin {};
    std::vector<std::string> methods {};
    std::vector<std::string> paths {};
    HttpAuth auth {};
    bool allow_private = false;
    std::vector<std::string> allowed_headers {};
    std::optional<std::string> ca_pem {};
    bool operator==(HttpGrant const&) const = default;
};

struct BrowserBinding {
    std::string field {};
    std::string selector {};
    bool operator==(BrowserBinding const&) const = default;
};

struct BrowserAction {
    std::string name {};
    std::string selector {};
    bool operator==(BrowserAction const&) const = default;
};

// Permission to fill one web form with the protected browser.
struct BrowserGrant {
    std::string server {};
    std::string field {};
    std::string origin {};
    std::string page_url {};
    std::string submit_url {};
    std::string form_selector {};
    std::vector<BrowserBinding> bindings {};
    std::vector<BrowserAction> actions {};
    bool allow_private = false;
    std::optional<std::string> ca_pem {};
    bool operator==(BrowserGrant const&) const = default;
};

// One usage grant; tagged by "kind" ("http", "browser") in the file.
using SecretUsage = std::variant<HttpGrant, BrowserGrant>;

struct SecretAlias {
    std::string alias {};
    SecretProvider provider = SecretProvider::OnePassword;
    std::string locator {};
    std::vector<std::string> fields {};
    std::vector<SecretUsage> usages {};
    std::optional<std::string> url {};
    std::optional<std::string> label {};
    std::optional<std::string> account {};
    bool operator==(SecretAlias const&) const = default;
};

// The content of the catalog file.
struct Document {
    std::string revision {};
    std::vector<SecretAlias> aliases {};
    bool operator==(Document const&) const = default;
};

inline SecretAlias clone_secret_alias(SecretAlias const& alias)
{
    return alias;
}

// The field whose value the grant's authentication carries.
inline std::string const& auth_field(HttpAuth const& auth)
{
    return std::visit([](auto const& mode) -> std::string const& { return mode.field; }, auth);
}

}
