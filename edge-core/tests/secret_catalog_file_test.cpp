/*
 * These tests pin the catalog file format from both sides: the exact bytes written, and what a
 * reader accepts or refuses. Aliases go through the encoder into a file that is replaced in one
 * step, and come back either as a document with its revision or as the bare list. Most tests write
 * a file by hand or through the writer, read it back and compare, each in a temporary folder of
 * its own. The remaining ones cover file kinds, the size limit, failed writes, the alias lists of
 * the web interface and the error texts.
 */
#include "edge-core/secrets/secret_catalog_file.h"

#include "edge-core/secrets/secret_alias_json.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace zarn::edge::secrets {
namespace {

using test::TempFolder;

// The encoder takes the revision from its caller, so a fixed one makes the whole output
// comparable; the file writer picks a new one for each write.
constexpr std::string_view zero_revision = "00000000000000000000000000000000";

// One entry of each kind, every optional member set, so that a round trip covers every record.
std::vector<SecretAlias> full_catalog()
{
    SecretAlias github;
    github.alias = "github";
    github.provider = SecretProvider::OnePassword;
    github.locator = "op://Private/abc123";
    github.fields = { "token", "user" };
    // The three http grants cover the three kinds of authentication. This one sets every optional
    // member; the next two leave them at their defaults, which shows how a default is written.
    github.usages.push_back(HttpGrant { .origin = "https://api.example.com",
        .methods = { "GET", "POST" },
        .paths = { "/user", "/repos" },
        .auth = BearerAuth { "token" },
        .allow_private = true,
        .allowed_headers = { "x-trace" },
        .ca_pem = "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----" });
    github.usages.push_back(HttpGrant { .origin = "https://h.example.com",
        .methods = { "PUT" },
        .paths = { "/" },
        .auth = HeaderAuth { "token", "x-api-key" } });
    github.usages.push_back(HttpGrant { .origin = "https://b.example.com",
        .methods = { "GET" },
        .paths = { "/" },
        .auth = BasicAuth { "token", "user" } });
    // The bindings name both fields of the alias, and ca_pem stays unset to show that it is then
    // left out of the text.
    github.usages.push_back(BrowserGrant { .server = "browser",
        .field = "token",
        .origin = "https://login.example.com",
        .page_url = "https://login.example.com/login",
        .submit_url = "https://login.example.com/session",
        .form_selector = "form#login",
        .bindings = { { "user", "#name" }, { "token", "#password" } },
        .actions = { { "accept", "#ok" } },
        .allow_private = false,
        .ca_pem = std::nullopt });
    github.url = "https://github.com";
    // The quotes must be escaped in the file, while the accented letter is written as it is and
    // not as an escape.
    github.label = "GitHub \"main\" é";
    github.account = "me@example.com";

    // The second entry leaves usages, url, label and account unset. The first of these is written
    // as an empty array, the others as null.
    SecretAlias local;
    local.alias = "local:key";
    local.provider = SecretProvider::Native;
    local.locator = "native://0123456789abcdef0123456789abcdef";
    local.fields = { "key" };
    return { github, local };
}

// Absence has two forms here: an unset url, label or account is written as null, but an unset
// ca_pem has no member at all. False flags and empty lists are written out. Changing any of this
// changes the bytes of existing catalogs at their next write.
constexpr std::string_view full_catalog_text
    = R"({"revision":"00000000000000000000000000000000","aliases":[)"
      R"({"alias":"github","provider":"one_password","locator":"op://Private/abc123","fields":["token","user"],)"
      R"("usages":[{"kind":"http","origin":"https://api.example.com","methods":["GET","POST"],)"
      R"("paths":["/user","/repos"],"auth":{"mode":"bearer","field":"token"},"allow_private":true,)"
      R"("allowed_headers":["x-trace"],)"
      R"("ca_pem":"-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----"},)"
      R"({"kind":"http","origin":"https://h.example.com","methods":["PUT"],"paths":["/"],)"
      R"("auth":{"mode":"header","field":"token","name":"x-api-key"},"allow_private":false,"allowed_headers":[]},)"
      R"({"kind":"http","origin":"https://b.example.com","methods":["GET"],"paths":["/"],)"
      R"("auth":{"mode":"basic","field":"token","username_field":"user"},"allow_private":false,)"
      R"("allowed_headers":[]},)"
      R"({"kind":"browser","server":"browser","field":"token","origin":"https://login.example.com",)"
      R"("page_url":"https://login.example.com/login","submit_url":"https://login.example.com/session",)"
      R"("form_selector":"form#login","bindings":[{"field":"user","selector":"#name"},)"
      R"({"field":"token","selector":"#password"}],"actions":[{"name":"accept","selector":"#ok"}],)"
      R"("allow_private":false}],)"
      R"("url":"https://github.com","label":"GitHub \"main\" é","account":"me@example.com"},)"
      R"({"alias":"local:key","provider":"native","locator":"native://0123456789abcdef0123456789abcdef",)"
      R"("fields":["key"],"usages":[],"url":null,"label":null,"account":null}]})";

bool is_revision(std::string const& text)
{
    // The length is tested as well because the search alone would accept an empty string or a
    // shorter run of digits. Just lower-case digits count, so "r", which the reader accepts as a
    // revision, fails here.
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Compares the encoder's output byte by byte, so a member that moves, a space that creeps in or a
// changed escape fails, even where a reader would see the same data.
TEST(SecretCatalogFile, WritesEveryMemberInDeclarationOrder)
{
    auto text = encode_secret_catalog(zero_revision, full_catalog());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, full_catalog_text);
}

// Reads the file by both routes, as a document with its revision and as the bare alias list, and
// expects the same aliases from each. This relies on the sample catalog using every kind of
// record: a member that the writer or the reader forgot would make the lists unequal.
TEST(SecretCatalogFile, AWrittenCatalogReadsBackEqual)
{
    TempFolder vault;
    auto const aliases = full_catalog();
    ASSERT_TRUE(write_secret_catalog(vault.path(), aliases));
    auto document = read_secret_catalog(vault.path());
    ASSERT_TRUE(document) << document.error();
    EXPECT_TRUE(is_revision(document->revision)) << document->revision;
    EXPECT_EQ(document->aliases, aliases);
    auto stored = read_catalog_aliases(vault.path());
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, aliases);
}

// A revision marks one write and not the content: saving an unchanged list still gives a new one.
// A caller holding the first revision can therefore tell that the file was written again.
TEST(SecretCatalogFile, TwoWritesOfTheSameAliasesGiveTwoRevisions)
{
    TempFolder vault;
    auto const aliases = full_catalog();
    ASSERT_TRUE(write_secret_catalog(vault.path(), aliases));
    auto first = read_secret_catalog(vault.path());
    ASSERT_TRUE(write_secret_catalog(vault.path(), aliases));
    auto second = read_secret_catalog(vault.path());
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(is_revision(first->revision));
    EXPECT_TRUE(is_revision(second->revision));
    EXPECT_NE(first->revision, second->revision);
}

// Reading fills the defaults and drops the members a record does not know; the next write puts
// the defaults in and leaves the unknown members out.
TEST(SecretCatalogFile, DefaultsAreWrittenBackAndUnknownMembersVanish)
{
    TempFolder vault;
    // The unknown members are "extra" in the document and "accountLabel" in the first alias. The
    // http grant lacks allow_private and allowed_headers, the browser grant lacks actions and
    // allow_private, and alias "b" stops after its fields.
    test::write_file(vault / "secret-catalog.json",
        R"({"revision":"r","extra":{"a":[1,2]},"aliases":[)"
        R"({"alias":"a","accountLabel":"Work","provider":"one_password","locator":"op://v/i","fields":["f"],)"
        R"("usages":[{"kind":"http","origin":"https://x.test","methods":["GET"],"paths":["/"],)"
        R"("auth":{"mode":"bearer","field":"f"},"ca_pem":null},)"
        R"({"kind":"browser","server":"s","field":"f","origin":"https://x.test","page_url":"https://x.test/",)"
        R"("submit_url":"https://x.test/","form_selector":"form","bindings":[{"field":"f","selector":"#f"}]}]},)"
        R"({"alias":"b","provider":"native","locator":"native://x","fields":[]}]})");
    auto aliases = read_catalog_aliases(vault.path());
    ASSERT_TRUE(aliases) << aliases.error();
    // The file is overwritten from the parsed aliases alone, so what the reader dropped cannot
    // come back.
    ASSERT_TRUE(write_secret_catalog(vault.path(), *aliases));
    auto const text = test::read_file(vault / "secret-catalog.json");
    // Holds the text from the aliases member to the end, since the revision before it differs from
    // run to run. The null ca_pem of the input is gone, and the defaults are spelled out.
    auto const expected_aliases
        = R"("aliases":[{"alias":"a","provider":"one_password","locator":"op://v/i","fields":["f"],)"
          R"("usages":[{"kind":"http","origin":"https://x.test","methods":["GET"],"paths":["/"],)"
          R"("auth":{"mode":"bearer","field":"f"},"allow_private":false,"allowed_headers":[]},)"
          R"({"kind":"browser","server":"s","field":"f","origin":"https://x.test","page_url":"https://x.test/",)"
          R"("submit_url":"https://x.test/","form_selector":"form","bindings":[{"field":"f","selector":"#f"}],)"
          R"("actions":[],"allow_private":false}],"url":null,"label":null,"account":null},)"
          R"({"alias":"b","provider":"native","locator":"native://x","fields":[],"usages":[],"url":null,)"
          R"("label":null,"account":null}]})";
    // The opening text takes 13 bytes, the revision 32, and its closing quote and comma 2. With
    // the total fixed, no further member can hide between the revision and the aliases, which the
    // two checks below would miss.
    ASSERT_EQ(text.size(), std::string_view(R"({"revision":")").size() + 32 + 2 + std::strlen(expected_aliases));
    EXPECT_TRUE(text.starts_with(R"({"revision":")"));
    EXPECT_TRUE(text.ends_with(expected_aliases)) << text;
}

// Every record may come as an array of its members in declaration order (the tag first); members
// with defaults may be left off the end.
TEST(SecretCatalogFile, ReadsThePositionalFormOfEveryRecord)
{
    TempFolder vault;
    // The first http grant ends after auth and takes its defaults, the second gives all its
    // members, and the browser grant ends after its actions. The alias gives a url and a null
    // label and leaves the account off the end.
    test::write_file(vault / "secret-catalog.json",
        R"(["r",[["a","one_password","op://v/i",["f","u"],[)"
        R"(["http","https://x.test",["GET"],["/"],["basic","f","u"]],)"
        R"(["http","https://y.test",["GET"],["/"],["header","f","x-key"],true,["x-a"],"PEM"],)"
        R"(["browser","s","f","https://x.test","https://x.test/p","https://x.test/s","form",[["f","#f"]],)"
        R"([["go","#go"]]]],"https://x.test",null]]])");
    auto document = read_secret_catalog(vault.path());
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(document->revision, "r");
    ASSERT_EQ(document->aliases.size(), 1u);
    auto const& alias = document->aliases[0];
    EXPECT_EQ(alias.fields, (std::vector<std::string> { "f", "u" }));
    EXPECT_EQ(alias.url, "https://x.test");
    // A null in its place and a member left off the end read the same: no value.
    EXPECT_EQ(alias.label, std::nullopt);
    EXPECT_EQ(alias.account, std::nullopt);
    ASSERT_EQ(alias.usages.size(), 3u);
    EXPECT_EQ(std::get<HttpGrant>(alias.usages[0]).auth, HttpAuth(BasicAuth { "f", "u" }));
    // Compares the full grant, so a value that slipped by one position would be noticed.
    EXPECT_EQ(std::get<HttpGrant>(alias.usages[1]),
        (HttpGrant { "https://y.test", { "GET" }, { "/" }, HeaderAuth { "f", "x-key" }, true, { "x-a" }, "PEM" }));
    auto const& browser = std::get<BrowserGrant>(alias.usages[2]);
    EXPECT_EQ(browser.origin, "https://x.test");
    EXPECT_EQ(browser.bindings, (std::vector<BrowserBinding> { { "f", "#f" } }));
    EXPECT_EQ(browser.actions, (std::vector<BrowserAction> { { "go", "#go" } }));
    EXPECT_FALSE(browser.allow_private);
}

std::string catalog_with_alias(std::string_view alias)
{
    // The helpers from here on wrap a fragment in an otherwise valid catalog, each building on the
    // one before, so a refused row can be blamed on its fragment.
    return std::string(R"({"revision":"r","aliases":[)") + std::string(alias) + "]}";
}

std::string catalog_with_usage(std::string_view usage)
{
    // The alias around the usage is complete and valid; its one field is "f", the name used by the
    // grants below.
    return catalog_with_alias(
        std::string(R"({"alias":"a","provider":"one_password","locator":"op://v/i","fields":["f"],"usages":[)")
        + std::string(usage) + "]}");
}

// Left open after "auth": so that a row can supply the authentication and then add further members
// before closing the grant.
constexpr std::string_view http_auth_prefix
    = R"({"kind":"http","origin":"https://x.test","methods":["GET"],"paths":["/"],"auth":)";

std::string catalog_with_auth(std::string_view auth)
{
    return catalog_with_usage(std::string(http_auth_prefix) + std::string(auth) + "}");
}

// The default action is valid, so a row about bindings need not mention it. To test an action,
// pass a good binding along with it.
std::string catalog_with_binding(std::string_view binding, std::string_view action = R"({"name":"n","selector":"s"})")
{
    return catalog_with_usage(std::string(R"({"kind":"browser","server":"s","field":"f","origin":"https://x.test",)")
        + R"("page_url":"https://x.test/","submit_url":"https://x.test/","form_selector":"form","bindings":[)"
        + std::string(binding) + R"(],"actions":[)" + std::string(action) + "]}");
}

// A refused row needs no text of its own, because all of them expect the same one.
struct ContentCase {
    std::string what;
    std::string content;
    bool is_valid;
};

// Strictness depends on the level. The document and its aliases ignore unknown members, even
// repeated ones, while usages, authentication, bindings and actions refuse them. A known member
// given twice is refused at each level tested, even if both values agree, and names such as
// "Native", "HTTP" or "Bearer" must be in lower case.
TEST(SecretCatalogFile, ContentThatIsNoValidCatalogIsRefusedWithOneText)
{
    // Has no braces, so that a row can add a repeated or optional member to the same object. It
    // holds the four members an alias cannot do without.
    std::string const alias_head = R"("alias":"a","provider":"one_password","locator":"op://v/i","fields":["f"])";
    // Null is accepted for url, label, account and ca_pem, whose absence is a value of its own. It
    // is refused for aliases, usages, allow_private and allowed_headers: those with a default must
    // be left out to get it.
    std::vector<ContentCase> const cases {
        // The document.
        { "empty file", "", false },
        { "white space only", " \n", false },
        { "bad syntax", R"({"revision":"r","aliases":[})", false },
        { "characters after the value", R"({"revision":"r","aliases":[]} x)", false },
        { "white space around the value", " \n{\"revision\":\"r\",\"aliases\":[]}\n ", true },
        { "no revision", R"({"aliases":[]})", false },
        { "no aliases", R"({"revision":"r"})", false },
        { "revision of another type", R"({"revision":1,"aliases":[]})", false },
        { "any revision string", R"({"revision":"","aliases":[]})", true },
        { "revision twice", R"({"revision":"r","revision":"s","aliases":[]})", false },
        { "aliases null", R"({"revision":"r","aliases":null})", false },
        { "top-level array too long", R"(["r",[],1])", false },
        { "top-level array too short", R"(["r"])", false },
        { "not an object", R"("r")", false },
        // Entries.
        { "alias member twice", catalog_with_alias("{" + alias_head + R"(,"alias":"b"})"), false },
        { "unknown member twice is still ignored", catalog_with_alias("{" + alias_head + R"(,"x":1,"x":2})"), true },
        { "fields missing", catalog_with_alias(R"({"alias":"a","provider":"native","locator":"l"})"), false },
        { "usages null", catalog_with_alias("{" + alias_head + R"(,"usages":null})"), false },
        { "url, label, account null",
            catalog_with_alias("{" + alias_head + R"(,"url":null,"label":null,"account":null})"), true },
        { "label of another type", catalog_with_alias("{" + alias_head + R"(,"label":7})"), false },
        { "field that is not a string",
            catalog_with_alias(R"({"alias":"a","provider":"native","locator":"l","fields":[1]})"), false },
        { "provider in capitals", catalog_with_alias(R"({"alias":"a","provider":"Native","locator":"l","fields":[]})"),
            false },
        { "unknown provider", catalog_with_alias(R"({"alias":"a","provider":"vault","locator":"l","fields":[]})"),
            false },
        // Usages.
        { "usage without kind", catalog_with_usage(R"({"origin":"https://x.test"})"), false },
        { "kind in capitals",
            catalog_with_usage(
                R"({"kind":"HTTP","origin":"o","methods":[],"paths":[],"auth":{"mode":"bearer","field":"f"}})"),
            false },
        { "kind twice",
            catalog_with_usage(R"({"kind":"http","kind":"http","origin":"o","methods":[],"paths":[],)"
                               R"("auth":{"mode":"bearer","field":"f"}})"),
            false },
        { "kind after the members",
            catalog_with_usage(R"({"origin":"o","methods":[],"paths":[],"auth":{"field":"f","mode":"bearer"},)"
                               R"("kind":"http"})"),
            true },
        { "unknown member in a usage",
            catalog_with_usage(std::string(http_auth_prefix) + R"({"mode":"bearer","field":"f"},"x":1})"), false },
        { "browser member in an http grant",
            catalog_with_usage(std::string(http_auth_prefix) + R"({"mode":"bearer","field":"f"},"server":"s"})"),
            false },
        { "http grant without paths",
            catalog_with_usage(R"({"kind":"http","origin":"o","methods":[],"auth":{"mode":"bearer","field":"f"}})"),
            false },
        { "allow_private null",
            catalog_with_usage(
                std::string(http_auth_prefix) + R"({"mode":"bearer","field":"f"},"allow_private":null})"),
            false },
        { "allowed_headers null",
            catalog_with_usage(
                std::string(http_auth_prefix) + R"({"mode":"bearer","field":"f"},"allowed_headers":null})"),
            false },
        { "ca_pem null",
            catalog_with_usage(std::string(http_auth_prefix) + R"({"mode":"bearer","field":"f"},"ca_pem":null})"),
            true },
        { "ca_pem twice",
            catalog_with_usage(
                std::string(http_auth_prefix) + R"({"mode":"bearer","field":"f"},"ca_pem":null,"ca_pem":null})"),
            false },
        // Authentication.
        { "mode missing", catalog_with_auth(R"({"field":"f"})"), false },
        { "mode in capitals", catalog_with_auth(R"({"mode":"Bearer","field":"f"})"), false },
        { "unknown mode", catalog_with_auth(R"({"mode":"digest","field":"f"})"), false },
        { "unknown member in auth", catalog_with_auth(R"({"mode":"bearer","field":"f","x":1})"), false },
        { "member of another mode", catalog_with_auth(R"({"mode":"bearer","field":"f","name":"n"})"), false },
        { "header without name", catalog_with_auth(R"({"mode":"header","field":"f"})"), false },
        { "basic without username_field", catalog_with_auth(R"({"mode":"basic","field":"f"})"), false },
        { "auth field twice", catalog_with_auth(R"({"mode":"bearer","field":"f","field":"f"})"), false },
        { "auth as an array with too many members", catalog_with_auth(R"(["bearer","f","g"])"), false },
        // Bindings and actions.
        { "well-formed browser grant", catalog_with_binding(R"({"field":"f","selector":"#f"})"), true },
        { "unknown member in a binding", catalog_with_binding(R"({"field":"f","selector":"#f","x":1})"), false },
        { "binding without selector", catalog_with_binding(R"({"field":"f"})"), false },
        { "binding selector twice", catalog_with_binding(R"({"field":"f","selector":"a","selector":"b"})"), false },
        { "unknown member in an action",
            catalog_with_binding(R"({"field":"f","selector":"#f"})", R"({"name":"n","selector":"s","x":null})"),
            false },
        { "action without name", catalog_with_binding(R"({"field":"f","selector":"#f"})", R"({"selector":"s"})"),
            false },
        // Text.
        { "invalid UTF-8 in a string", catalog_with_alias("{" + alias_head + ",\"label\":\"\xff\"}"), false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.what);
        // A new folder for each row, so that no file from an earlier row can be read by mistake.
        TempFolder vault;
        test::write_file(vault / "secret-catalog.json", row.content);
        auto document = read_secret_catalog(vault.path());
        if (row.is_valid) {
            // The error is read just when the check fails, which is when there is one.
            EXPECT_TRUE(document) << document.error();
        } else {
            ASSERT_FALSE(document);
            // The file error does not say what was wrong with the content; the alias list parser
            // tested further down does.
            EXPECT_EQ(document.error(), catalog_invalid);
        }
    }
}

// The three cases use the same path one after the other. Each gives the text for a file that could
// not be opened, so a caller sees no difference between a missing catalog and something else in
// its place.
TEST(SecretCatalogFile, OnlyARegularFileOpensAsTheCatalog)
{
    TempFolder vault;
    auto missing = read_secret_catalog(vault.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), catalog_not_opened);

    // A directory can be opened for reading on POSIX systems, so a successful open does not prove
    // that the path is a file.
    std::filesystem::create_directory(vault / "secret-catalog.json");
    auto folder = read_secret_catalog(vault.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), catalog_not_opened);
    // Frees the name, since mkfifo fails on a path that exists.
    std::filesystem::remove(vault / "secret-catalog.json");

    // A FIFO without a writer would hold a blocking open or read forever.
    ASSERT_EQ(::mkfifo((vault / "secret-catalog.json").c_str(), 0600), 0);
    // Returning at all is part of this check: a reader that waited for a writer would hang the
    // test here.
    auto fifo = read_secret_catalog(vault.path());
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), catalog_not_opened);
}

TEST(SecretCatalogFile, AFileOfExactlyTheLimitIsReadAndOneByteMoreIsNot)
{
    // This is 16 times 1024 times 1024 bytes. It repeats the reader's default as a plain number,
    // so a change of that default fails here.
    constexpr std::size_t limit = 16'777'216;
    std::string const head = R"({"revision":"r","aliases":[],"padding":")";
    // The filler sits in an unknown member, which the document ignores. Two bytes are set aside
    // for the closing quote and brace, so the total is the limit exactly.
    std::string content = head + std::string(limit - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(content.size(), limit);
    TempFolder vault;
    test::write_file(vault / "secret-catalog.json", content);
    auto at_limit = read_secret_catalog(vault.path());
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(at_limit->revision, "r");

    // The extra byte goes inside the filler string, so the JSON stays valid and size is the one
    // reason left to refuse it.
    content.insert(head.size(), "x");
    test::write_file(vault / "secret-catalog.json", content);
    auto over = read_secret_catalog(vault.path());
    ASSERT_FALSE(over);
    // The size has an error of its own, so an oversized file is not reported as invalid JSON.
    EXPECT_EQ(over.error(), catalog_too_large);
}

// The writer keeps to the limit too, since a larger file would be saved and then refused by each
// later read.
TEST(SecretCatalogFile, AnEncodingOverTheLimitIsNotWritten)
{
    TempFolder vault;
    auto const aliases = full_catalog();
    ASSERT_TRUE(write_secret_catalog(vault.path(), aliases));
    auto const before = test::read_file(vault / "secret-catalog.json");

    // The limit set to the size of the file now: the same aliases fit exactly; one more byte does not.
    SecretCatalogWriteOptions exact;
    // The size can be reused because a new revision is as long as the old one, so writing the same
    // aliases again gives the same number of bytes.
    exact.limits.max_file_bytes = before.size();
    EXPECT_TRUE(write_secret_catalog(vault.path(), aliases, exact));
    auto longer = aliases;
    // Replaces null, 4 bytes, by a quoted text of 16, which puts the file 12 bytes over the limit.
    longer[1].label = "a longer label";
    auto refused = write_secret_catalog(vault.path(), longer, exact);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), catalog_too_large);
    // The refusal comes before the stored file is touched, so the earlier aliases are still there.
    auto stored = read_catalog_aliases(vault.path());
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, aliases);
}

TEST(SecretCatalogFile, TextThatWouldNotReadBackIsNotWritten)
{
    TempFolder vault;
    auto aliases = full_catalog();
    // The byte 0xC3 opens a two-byte UTF-8 sequence that never continues. The reader refuses such
    // a string, so writing it would leave a catalog that cannot be loaded.
    aliases[0].fields.push_back("bad\xc3");
    auto refused = write_secret_catalog(vault.path(), aliases);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), catalog_not_encoded);
    // Encoding fails before any file is made, so not even an empty catalog is left behind.
    EXPECT_FALSE(std::filesystem::exists(vault / "secret-catalog.json"));
}

// Simulates a disk error at the last moment: the new content is complete, but putting it in place
// of the old file fails. Readers must go on seeing the old catalog as a whole.
TEST(SecretCatalogFile, AFailedReplaceKeepsThePreviousContentAndRevision)
{
    TempFolder vault;
    auto const aliases = full_catalog();
    ASSERT_TRUE(write_secret_catalog(vault.path(), aliases));
    auto const before = read_secret_catalog(vault.path());
    ASSERT_TRUE(before);

    common::files::AtomicWriteFaults faults;
    // Asked with a step of the write, it returns the error number to fail with, or 0 to let the
    // step go ahead. Just the rename fails here, so the earlier steps really run.
    faults.fail_with
        = [](common::files::AtomicWriteStep step) { return step == common::files::AtomicWriteStep::Rename ? EIO : 0; };
    SecretCatalogWriteOptions options;
    // The options keep a pointer, so the faults must live until the write returns.
    options.faults = &faults;
    // Writes one alias instead of two, so new content that slipped through could not pass for the
    // old.
    auto failed = write_secret_catalog(vault.path(), std::span<SecretAlias const>(aliases).first(1), options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), catalog_not_saved);

    auto after = read_secret_catalog(vault.path());
    ASSERT_TRUE(after);
    // Compares the revision as well as the aliases, so a caller that still holds the old revision
    // is not out of date after a failed save.
    EXPECT_EQ(*after, *before);
    // The new content waited beside the file, readable by its owner only.
    struct stat status { };
    // The mask removes the file type bits from the mode and leaves the permissions. They matter
    // even for a leftover, since it holds the same metadata as the catalog.
    ASSERT_EQ(::stat((vault / "secret-catalog.tmp").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // The next write removes the leftover and succeeds.
    ASSERT_TRUE(write_secret_catalog(vault.path(), aliases));
    // A leftover must not block later saves, and after a successful one nothing remains beside the
    // catalog.
    EXPECT_FALSE(std::filesystem::exists(vault / "secret-catalog.tmp"));
}

// The alias lists of the web interface are read by the same rules; their errors say what was wrong.
TEST(SecretAliasList, ReadsByTheCatalogRulesWithThePlaceOfTheFault)
{
    // The text is the bare array, without the document and revision around it. The unknown
    // "accountLabel" is ignored, as it is in the file.
    auto aliases = parse_secret_alias_list(
        R"([{"alias":"a","provider":"native","locator":"l","fields":["f"],"accountLabel":"x"}])");
    ASSERT_TRUE(aliases);
    ASSERT_EQ(aliases->size(), 1u);
    EXPECT_EQ((*aliases)[0].alias, "a");

    struct Row {
        std::string text;
        std::string message;
    };
    // Columns count from 1 and point at the last character read when the fault was found. In the
    // first row the second "alias" key ends with its quote at column 21; in the second row the
    // missing member is noticed at the closing brace, column 48. The third and fourth rows show
    // that positional records report their faults in the same way.
    std::vector<Row> const rows {
        { R"([{"alias":"a","alias":"b"}])", "duplicate field `alias` at line 1 column 21" },
        { R"([{"alias":"a","provider":"native","locator":"l"}])", "missing field `fields` at line 1 column 48" },
        { R"([["a","native","l",[],[{"kind":"http","x":1}]]])", "unknown field `x` at line 1 column 41" },
        { R"([["a","web","l",[]]])", "unknown variant `web` at line 1 column 11" },
        { "null", "invalid type: null, expected a sequence at line 1 column 4" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        auto refused = parse_secret_alias_list(row.text);
        ASSERT_FALSE(refused);
        // Compares the full message with its place, since callers of this parser get to see which
        // member was wrong and where.
        EXPECT_EQ(refused.error().to_string(), row.message);
    }
}

// The rows above name the texts by constant; each constant is pinned to the text callers see.
TEST(SecretCatalogFile, TextsAreTheOnesCallersSee)
{
    // The text for a failed read appears in no test above, so this table alone pins it. Two of the
    // texts also tell the user what to do next, to repair the file or to reload, and that advice
    // is part of what is pinned.
    std::vector<std::pair<std::string_view, std::string_view>> const texts {
        { catalog_not_opened, "secret catalog could not be opened" },
        { catalog_not_read, "secret catalog could not be read" },
        { catalog_too_large, "secret catalog exceeds the size limit" },
        { catalog_invalid, "secret catalog JSON is invalid; repair the local metadata file" },
        { catalog_not_encoded, "secret catalog could not be encoded" },
        { catalog_not_saved, "secret catalog could not be saved; reload before retrying" },
    };
    // Goes on after a mismatch, so one run lists every text that changed.
    for (auto const& [constant, text] : texts)
        EXPECT_EQ(constant, text);
}

}
}
