/*
 * Tests the catalogue, status and download commands for language models by calling them as the
 * page does and then looking at the reply, the progress channel and the models folder. Downloads
 * are served from a local HTTP server: a test replaces the shared catalogue with one small row
 * that points there, then issues the command. The cases cover a published download, a repeated
 * one, a wrong digest and HTTP failures, with attention to which files remain afterwards.
 */
#include "desktop/model/language_model_commands.h"

#include "common/crypto/sha256.h"
#include "common/http/http_client.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "desktop/tests/cloud_commands_harness.h"
#include "edge-core/llama/local_inference.h"
#include "edge-stt/model/model_downloader.h"
#include "testing/fake_llama.h"
#include "testing/http_test_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace zarn::desktop {
namespace {

using namespace std::chrono_literals;
using common::json::Value;
using zarn::test::HttpTestReply;
using zarn::test::HttpTestServer;
using zarn::test::read_file;
using zarn::test::write_file;

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1'048'576;

// The language-model commands through the dispatcher and the fake shell; downloads come from a
// loopback server through a small catalogue of the test's own.
class ModelLanguageCommands : public ::testing::Test {
protected:
    // The HTTP server and the client must exist before the commands are registered, since the
    // downloader is built from the client and handed over at registration.
    void SetUp() override
    {
        auto started = HttpTestServer::start();
        ASSERT_TRUE(started) << started.error();
        server_ = std::move(*started);
        auto const folders = page_.folders();
        models_ = *folders.roaming() / "models";
        auto client = common::http::HttpClient::create();
        ASSERT_TRUE(client) << client.error();
        local_ = std::make_shared<edge::LocalInferenceServices>();
        // The speech catalogue is left empty because the rows for these commands come from
        // `local_->catalog`.
        auto downloader = std::make_shared<stt::ModelDownloader const>(
            std::make_shared<common::http::HttpClient const>(std::move(*client)), stt::ModelDownloadSettings {},
            stt::SpeechModelCatalog {});
        page_.start([&](CommandBodies& bodies) {
            // `local_` is shared, not rebuilt per call, so a catalogue that a test sets after
            // registration is the one the commands look up.
            return register_language_model_commands(bodies,
                std::make_shared<LanguageModelServices const>(LanguageModelServices { folders, local_, downloader }));
        });
    }

    std::shared_ptr<platform::shell::ShellFake::Call const> call(std::string command, Value arguments)
    {
        return page_.call(std::move(command), std::move(arguments));
    }

    std::vector<Value> channel_messages(std::uint64_t id) { return page_.channel_messages(id); }

    // A one-row catalogue whose file the server holds at "/tiny.gguf" (or `url`).
    void serve_tiny(std::string const& content, std::string const& digest, std::string url = {})
    {
        server_->on("/tiny.gguf", HttpTestReply::text(200, content, "application/octet-stream"));
        local_->catalog = { edge::LlmModelSpec {
            .id = "tiny",
            .label = "Tiny",
            .file = "tiny.gguf",
            .url = url.empty() ? server_->url("/tiny.gguf") : url,
            .sha256 = digest,
            .size = content.size(),
        } };
    }

    // Builds the expected channel message; `total` is the full file size in the finished message
    // as well.
    static Value progress(std::uint64_t downloaded, std::uint64_t total, bool done)
    {
        return Value { { "downloaded", downloaded }, { "total", total }, { "done", done } };
    }

    test_support::CloudCommandsHarness page_ { "zarn-language-models" };
    fs::path models_;
    std::unique_ptr<HttpTestServer> server_;
    std::shared_ptr<edge::LocalInferenceServices> local_;
};

// Uses the shipped catalogue, so adding, removing or reordering a row there means changing the
// expected list here.
TEST_F(ModelLanguageCommands, CatalogAndStatusOfTheShippedRows)
{
    auto const catalog = call("model_catalog", Value::object())->body();
    std::vector<std::string> ids;
    for (auto const& item : catalog)
        ids.push_back(item["id"].get<std::string>());
    EXPECT_THAT(ids,
        testing::ElementsAre("qwen3.5-4b-q4", "gemma-4-e2b-q4", "gemma-4-e4b-q4", "qwen3.5-9b-q4", "ornith-1.5-9b-q4",
            "gemma-4-12b-q4", "gemma-4-26b-a4b-q4", "qwen3.8-27b-q4", "ornith-1.5-35b-q4", "qwen3.6-35b-a3b-q4"));
    EXPECT_EQ(common::json::write(catalog[0]), R"({"id":"qwen3.5-4b-q4","label":"Qwen3.5 4B","size":2740937888})");

    // An absent model still reports its size, with a null path.
    EXPECT_EQ(common::json::write(call("model_status", Value { { "id", "qwen3.5-9b-q4" } })->body()),
        R"({"id":"qwen3.5-9b-q4","present":false,"path":null,"size":5680522464})");
    auto const unknown = call("model_status", Value { { "id", "llama-9000" } });
    EXPECT_EQ(unknown->reply().status, 400);
    EXPECT_EQ(unknown->body(), "unknown model id: llama-9000");

    // A file of the row's size with its marker is present without being hashed.
    auto const row = *edge::llm_catalog_lookup(local_->catalog, "qwen3.5-9b-q4");
    // Creates a sparse file of several gigabytes in name only, together with the digest marker, so
    // the status can be tested without the weights.
    zarn::test::install_sparse_model(models_ / row.file, row.size, row.sha256);
    auto const present = call("model_status", Value { { "id", "qwen3.5-9b-q4" } })->body();
    EXPECT_EQ(present["present"], true);
    EXPECT_EQ(present["path"], (models_ / row.file).string());
}

// The file is 20 MiB + 123 bytes, or 20971643. Reports at least 8 MiB apart fit twice before the
// end, as a third would need 24 MiB, so two unfinished messages and one finished message are
// expected.
TEST_F(ModelLanguageCommands, DownloadReportsProgressAtLeastEightMiBApartThenPublishes)
{
    std::string content(20 * MiB + 123, '\0');
    // Gives the bytes a pattern that repeats every 251 positions, which does not line up with
    // power-of-two buffer sizes. A block written twice or in the wrong place would therefore
    // change the digest, which it would not do in a file of equal bytes.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 7919) % 251);
    serve_tiny(content, common::crypto::sha256_hex(content));

    auto const reply = call("download_model", Value { { "id", "tiny" }, { "onProgress", "__CHANNEL__:3" } });
    ASSERT_EQ(reply->reply().status, 200) << reply->reply().body_json;
    EXPECT_EQ(reply->body(), (models_ / "tiny.gguf").string());
    auto const messages = channel_messages(3);
    // Stops here on too few messages, since the code below subtracts from the count and reads the
    // last element.
    ASSERT_GE(messages.size(), 2u);
    std::uint64_t last = 0;
    // Leaves out the last message, which is the finished one and may follow the previous report by
    // less than 8 MiB. `last` starts at 0, so the first report is held to the same distance from
    // the beginning.
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
        SCOPED_TRACE(common::json::write(messages[i]));
        EXPECT_EQ(messages[i]["done"], false);
        auto const downloaded = messages[i]["downloaded"].get<std::uint64_t>();
        EXPECT_GE(downloaded - last, 8 * MiB);
        EXPECT_LT(downloaded, content.size());
        last = downloaded;
    }
    EXPECT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages.back(), progress(content.size(), content.size(), true));
    // The marker holds the digest itself, and the temporary `.part` file is gone once the model
    // has its final name.
    EXPECT_EQ(read_file(models_ / "tiny.gguf.verified"), common::crypto::sha256_hex(content));
    EXPECT_FALSE(fs::exists(models_ / "tiny.gguf.part"));
    EXPECT_EQ(call("model_status", Value { { "id", "tiny" } })->body()["present"], true);

    // Already present: one message, no request.
    auto const before = server_->requests().size();
    ASSERT_EQ(
        call("download_model", Value { { "id", "tiny" }, { "onProgress", "__CHANNEL__:4" } })->reply().status, 200);
    EXPECT_EQ(channel_messages(4), (std::vector<Value> { progress(content.size(), content.size(), true) }));
    EXPECT_EQ(server_->requests().size(), before);
}

// Puts an older file and marker in place first, to show that a failed download replaces neither of
// them.
TEST_F(ModelLanguageCommands, AWrongDigestKeepsThePreviousFileAndMarker)
{
    std::string const content = "these are not the weights you are looking for";
    // The row announces the digest of another text, so the transfer itself succeeds and only the
    // check at the end fails.
    serve_tiny(content, common::crypto::sha256_hex(std::string("the real weights")));
    fs::create_directories(models_);
    write_file(models_ / "tiny.gguf", "previous file");
    write_file(models_ / "tiny.gguf.verified", "previous marker");

    auto const reply = call("download_model", Value { { "id", "tiny" }, { "onProgress", "__CHANNEL__:2" } });
    EXPECT_EQ(reply->reply().status, 400);
    EXPECT_EQ(reply->body(),
        "checksum mismatch for " + (models_ / "tiny.gguf").string() + ": expected "
            + common::crypto::sha256_hex(std::string("the real weights")) + ", got "
            + common::crypto::sha256_hex(content));
    EXPECT_FALSE(fs::exists(models_ / "tiny.gguf.part"));
    EXPECT_EQ(read_file(models_ / "tiny.gguf"), "previous file");
    EXPECT_EQ(read_file(models_ / "tiny.gguf.verified"), "previous marker");
    // The content is far below 8 MiB, so no interim report is due, and the finished message is not
    // sent for a download that fails.
    EXPECT_TRUE(channel_messages(2).empty());
}

TEST_F(ModelLanguageCommands, HttpFailuresLeaveNoPartFile)
{
    std::string const content = "weights";
    struct Row {
        char const* name;
        std::string url;
        std::string error;
    };
    // Builds a chain in which `/hop/n` redirects to `/hop/n-1` and `/hop/1` to the file. Starting
    // at `/hop/6` thus takes six redirects and starting at `/hop/5` takes five, which puts the two
    // cases on either side of the limit.
    for (int hop = 1; hop <= 6; ++hop)
        server_->on("/hop/" + std::to_string(hop),
            HttpTestReply::redirect(302, hop == 1 ? "/tiny.gguf" : "/hop/" + std::to_string(hop - 1)));
    std::vector<Row> const rows = {
        { "not found", server_->url("/missing.gguf"), "download HTTP 404" },
        { "a sixth redirect", server_->url("/hop/6"),
            "download transport: follow redirect from " + server_->origin() + ": more than 5 redirects" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Sets the catalogue row again with this case's address; the file stays available at its
        // usual path, so only the address causes the failure.
        serve_tiny(content, common::crypto::sha256_hex(content), row.url);
        auto const reply = call("download_model", Value { { "id", "tiny" }, { "onProgress", "__CHANNEL__:9" } });
        EXPECT_EQ(reply->reply().status, 400);
        EXPECT_EQ(reply->body(), row.error);
        EXPECT_FALSE(fs::exists(models_ / "tiny.gguf.part"));
        // Neither the temporary nor the final file may exist, so the next row starts from an empty
        // state too.
        EXPECT_FALSE(fs::exists(models_ / "tiny.gguf"));
        EXPECT_TRUE(channel_messages(9).empty());
    }
    // Five redirects are followed.
    serve_tiny(content, common::crypto::sha256_hex(content), server_->url("/hop/5"));
    EXPECT_EQ(
        call("download_model", Value { { "id", "tiny" }, { "onProgress", "__CHANNEL__:10" } })->reply().status, 200);

    // The one-row catalogue does not hold this id, and the message is the same one that
    // `model_status` gives for an unknown id.
    auto const unknown = call("download_model", Value { { "id", "nope" }, { "onProgress", "__CHANNEL__:11" } });
    EXPECT_EQ(unknown->body(), "unknown model id: nope");
}

}
}
