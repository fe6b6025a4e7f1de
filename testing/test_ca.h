// A certificate authority made fresh for each test run, and the server certificates it issues,
// so that TLS tests exercise real verification without any key or certificate on disk.
//
// Everything is in memory: EC P-256 keys, SHA-256 signatures, PEM text out. Trust the CA in a
// client with its certificate_pem() (for the HTTP client: TlsTrustPem); serve with a certificate
// from issue_server_certificate() (for HttpTestServer: HttpTestServerOptions::tls). Certificates
// are valid from an hour before issue for a day.
//
// Threads: a TestCa is immutable once created; issue_server_certificate may be called from
// several threads at once.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace zarn::test {

struct TestCertificate {
    std::string certificate_pem {};
    // PKCS #8, unencrypted.
    std::string private_key_pem {};
};

class TestCa {
public:
    static std::expected<TestCa, std::string> create();

    TestCa(TestCa&&) noexcept;
    TestCa& operator=(TestCa&&) noexcept;
    ~TestCa();

    std::string const& certificate_pem() const;

    // A CA whose certificate this CA signs: the certificates it issues chain to this CA through it
    // (a server that sends only its own certificate can then be trusted only by a client that takes
    // the intermediate itself as its anchor).
    std::expected<TestCa, std::string> issue_intermediate() const;

    // A server certificate (TLS server authentication only) for these host names and numeric IP
    // addresses, signed by this CA. The defaults cover every loopback spelling.
    std::expected<TestCertificate, std::string> issue_server_certificate(
        std::vector<std::string> const& dns_names = { "localhost" },
        std::vector<std::string> const& ip_addresses = { "127.0.0.1", "::1" }) const;

private:
    struct State;
    explicit TestCa(std::unique_ptr<State> state);
    // A CA certificate with these basic constraints, self-signed without an issuer.
    static std::expected<TestCa, std::string> make(
        std::string const& common_name, std::string const& constraints, State const* issuer);
    std::unique_ptr<State> state_;
};

// Base64 of the SHA-256 digest of the certificate's public key (SPKI), as Chromium pins it; empty
// when the text holds no certificate.
std::string spki_pin(std::string const& certificate_pem);

}
