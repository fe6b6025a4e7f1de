/*
 * Builds X.509 certificates with OpenSSL and hands them out as PEM text. CA and server
 * certificates both go through make_certificate(): the caller makes a fresh key, chooses the
 * extensions and passes the issuer's certificate and key, or neither to self-sign. A TestCa holds
 * its key, parsed certificate and PEM text in State, from which later certificates are signed. A
 * failing step ends the work at once, and its error text travels up through std::expected.
 * spki_pin() stands apart and needs only PEM text.
 */
#include "testing/test_ca.h"

#include "common/text/base64.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <utility>

namespace zarn::test {

namespace {

// These deleters let the OpenSSL objects live in unique_ptr, so that every early return in the
// functions below frees what was made so far.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BignumDeleter {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
struct ExtensionDeleter {
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};

using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;
using Bignum = std::unique_ptr<BIGNUM, BignumDeleter>;
using Extension = std::unique_ptr<X509_EXTENSION, ExtensionDeleter>;

// The reason for the last OpenSSL failure, with the step that failed; empties the error queue.
std::string openssl_failure(std::string_view step)
{
    // ERR_get_error takes the oldest entry of this thread's queue. The rest is cleared, or a later
    // failure would be reported with a stale reason.
    unsigned long const code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return fmt::format("test CA: {} failed", step);
    char reason[256] {};
    ERR_error_string_n(code, reason, sizeof reason);
    return fmt::format("test CA: {} failed: {}", step, reason);
}

std::expected<Key, std::string> make_key()
{
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key)
        return std::unexpected(openssl_failure("make a P-256 key"));
    return key;
}

// Input of make_certificate(). The pointers are borrowed and must stay valid during the call;
// subject_key is required, and issuer and issuer_key are set together or not at all.
struct CertificateFields {
    std::string common_name;
    EVP_PKEY* subject_key = nullptr;
    // None: self-signed with subject_key.
    X509* issuer = nullptr;
    EVP_PKEY* issuer_key = nullptr;
    std::vector<std::pair<int, std::string>> extensions;
};

// Fills in and signs one certificate. The order matters: the subject is copied as issuer name when
// self-signing, the key identifiers are computed from keys and names already set, and the
// signature covers everything before it.
std::expected<Certificate, std::string> make_certificate(CertificateFields const& fields)
{
    Certificate certificate(X509_new());
    if (!certificate)
        return std::unexpected(openssl_failure("allocate a certificate"));
    X509* const x = certificate.get();

    // A random serial keeps certificates of different runs apart for anything that caches them.
    Bignum serial(BN_new());
    // Version 3 is what permits extensions. A 63-bit serial is below 2^63, so it encodes as a
    // non-negative integer of at most 8 bytes.
    if (!serial || X509_set_version(x, X509_VERSION_3) != 1
        || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1
        || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) == nullptr)
        return std::unexpected(openssl_failure("set the serial number"));
    // Offsets in seconds from now: 3600 back and 86400 ahead. The hour back keeps the certificate
    // acceptable to a peer whose clock runs slightly behind.
    if (X509_gmtime_adj(X509_getm_notBefore(x), -60L * 60) == nullptr
        || X509_gmtime_adj(X509_getm_notAfter(x), 24L * 60 * 60) == nullptr)
        return std::unexpected(openssl_failure("set the validity"));
    if (X509_set_pubkey(x, fields.subject_key) != 1)
        return std::unexpected(openssl_failure("set the public key"));

    // This is the certificate's own name object, so the entries land in it directly. OpenSSL
    // limits a common name to 64 characters, and a longer one fails here.
    X509_NAME* const name = X509_get_subject_name(x);
    auto const* organisation = reinterpret_cast<unsigned char const*>("zarn edge tests");
    auto const* common_name = reinterpret_cast<unsigned char const*>(fields.common_name.c_str());
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, organisation, -1, -1, 0) != 1
        || X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, common_name, -1, -1, 0) != 1)
        return std::unexpected(openssl_failure("set the subject name"));
    X509* const issuer = fields.issuer != nullptr ? fields.issuer : x;
    if (X509_set_issuer_name(x, X509_get_subject_name(issuer)) != 1)
        return std::unexpected(openssl_failure("set the issuer name"));

    // The context gives the extension code its issuer and subject: "hash" digests the subject's
    // public key, and "keyid:always" copies the issuer's subject key identifier, failing if the
    // issuer has none.
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, x, nullptr, nullptr, 0);
    for (auto const& [nid, value] : fields.extensions) {
        Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
        // X509_add_ext stores a copy, so `extension` still frees its own object.
        if (!extension || X509_add_ext(x, extension.get(), -1) != 1)
            return std::unexpected(openssl_failure(fmt::format("add the extension '{}'", value)));
    }
    EVP_PKEY* const signing_key = fields.issuer_key != nullptr ? fields.issuer_key : fields.subject_key;
    // X509_sign returns the signature's size on success, hence the test against zero rather than
    // for 1.
    if (X509_sign(x, signing_key, EVP_sha256()) <= 0)
        return std::unexpected(openssl_failure("sign the certificate"));
    return certificate;
}

std::expected<std::string, std::string> bio_text(BIO* bio)
{
    char* data = nullptr;
    long const size = BIO_get_mem_data(bio, &data);
    if (size <= 0 || data == nullptr)
        return std::unexpected(openssl_failure("write PEM"));
    // The bytes belong to the BIO, which the caller frees on return, so they are copied.
    return std::string(data, static_cast<std::size_t>(size));
}

std::expected<std::string, std::string> certificate_pem(X509* certificate)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
        return std::unexpected(openssl_failure("write the certificate as PEM"));
    return bio_text(bio.get());
}

std::expected<std::string, std::string> private_key_pem(EVP_PKEY* key)
{
    Bio bio(BIO_new(BIO_s_mem()));
    // The null cipher and passphrase arguments leave the key unencrypted.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::unexpected(openssl_failure("write the private key as PEM"));
    return bio_text(bio.get());
}

bool is_dns_name(std::string const& name)
{
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '*';
    });
}

// inet_pton returns 1 only for a complete numeric address, so host names are refused and nothing
// is looked up.
bool is_ip_address(std::string const& text)
{
    in_addr v4 {};
    in6_addr v6 {};
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

}

// The PEM text is made once, at creation, so certificate_pem() cannot fail and can return a
// reference. That reference survives a move of the TestCa, since the State itself stays in place.
struct TestCa::State {
    Key key;
    Certificate certificate;
    std::string certificate_pem;
};

TestCa::TestCa(std::unique_ptr<State> state)
    : state_(std::move(state))
{
}

// Defaulted here because unique_ptr needs the complete State to delete it. A moved-from TestCa has
// no State and may only be assigned to or destroyed.
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;
TestCa::~TestCa() = default;

std::expected<TestCa, std::string> TestCa::create()
{
    // One intermediate below the root at most (issue_intermediate).
    return make("zarn edge test CA", "critical,CA:TRUE,pathlen:1", nullptr);
}

std::expected<TestCa, std::string> TestCa::issue_intermediate() const
{
    // With pathlen:0 the new CA can issue server certificates, but a further CA below it would
    // exceed the limit when a chain is verified. The result holds its own key and certificate, so
    // it can outlive this object.
    return make("zarn edge test intermediate CA", "critical,CA:TRUE,pathlen:0", state_.get());
}

// Shared by create() and issue_intermediate(); a null issuer makes a self-signed root.
std::expected<TestCa, std::string> TestCa::make(
    std::string const& common_name, std::string const& constraints, State const* issuer)
{
    auto key = make_key();
    if (!key)
        return std::unexpected(key.error());
    std::vector<std::pair<int, std::string>> extensions {
        { NID_basic_constraints, constraints },
        { NID_key_usage, "critical,keyCertSign,cRLSign" },
        { NID_subject_key_identifier, "hash" },
    };
    if (issuer != nullptr)
        extensions.emplace_back(NID_authority_key_identifier, "keyid:always");
    auto certificate = make_certificate(CertificateFields {
        .common_name = common_name,
        .subject_key = key->get(),
        .issuer = issuer != nullptr ? issuer->certificate.get() : nullptr,
        .issuer_key = issuer != nullptr ? issuer->key.get() : nullptr,
        .extensions = std::move(extensions),
    });
    if (!certificate)
        return std::unexpected(certificate.error());
    auto pem = zarn::test::certificate_pem(certificate->get());
    if (!pem)
        return std::unexpected(pem.error());
    auto state = std::make_unique<State>(
        State { .key = std::move(*key), .certificate = std::move(*certificate), .certificate_pem = std::move(*pem) });
    return TestCa(std::move(state));
}

std::string const& TestCa::certificate_pem() const
{
    return state_->certificate_pem;
}

std::expected<TestCertificate, std::string> TestCa::issue_server_certificate(
    std::vector<std::string> const& dns_names, std::vector<std::string> const& ip_addresses) const
{
    // Checked, so that no name can add entries of its own to the extension's text.
    std::string alt_names;
    for (auto const& name : dns_names) {
        if (!is_dns_name(name))
            return std::unexpected(fmt::format("test CA: '{}' is not a host name", name));
        alt_names += fmt::format("{}DNS:{}", alt_names.empty() ? "" : ",", name);
    }
    for (auto const& address : ip_addresses) {
        if (!is_ip_address(address))
            return std::unexpected(fmt::format("test CA: '{}' is not an IP address", address));
        alt_names += fmt::format("{}IP:{}", alt_names.empty() ? "" : ",", address);
    }
    if (alt_names.empty())
        return std::unexpected("test CA: a server certificate needs at least one name");

    auto key = make_key();
    if (!key)
        return std::unexpected(key.error());
    auto certificate = make_certificate(CertificateFields {
        .common_name = !dns_names.empty() ? dns_names.front() : ip_addresses.front(),
        .subject_key = key->get(),
        .issuer = state_->certificate.get(),
        .issuer_key = state_->key.get(),
        .extensions = {
            { NID_basic_constraints, "critical,CA:FALSE" },
            { NID_key_usage, "critical,digitalSignature" },
            { NID_ext_key_usage, "serverAuth" },
            { NID_subject_key_identifier, "hash" },
            { NID_authority_key_identifier, "keyid:always" },
            { NID_subject_alt_name, alt_names },
        },
    });
    if (!certificate)
        return std::unexpected(certificate.error());
    auto certificate_text = zarn::test::certificate_pem(certificate->get());
    if (!certificate_text)
        return std::unexpected(certificate_text.error());
    auto key_text = private_key_pem(key->get());
    if (!key_text)
        return std::unexpected(key_text.error());
    return TestCertificate { .certificate_pem = std::move(*certificate_text), .private_key_pem = std::move(*key_text) };
}

// Only the first certificate in the text counts. The digest covers the encoded algorithm and key,
// not the whole certificate, so two certificates for the same key give the same pin.
std::string spki_pin(std::string const& certificate_pem)
{
    BIO* bio = BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (certificate == nullptr)
        return {};
    unsigned char* der = nullptr;
    // With `der` null, OpenSSL allocates the output buffer itself, which is why it is released
    // with OPENSSL_free.
    int const length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
    unsigned char digest[32];
    unsigned int digest_length = 0;
    EVP_Digest(der, static_cast<std::size_t>(length), digest, &digest_length, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    X509_free(certificate);
    return common::text::base64_encode(std::string_view(reinterpret_cast<char const*>(digest), digest_length));
}

}
