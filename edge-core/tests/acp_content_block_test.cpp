/*
 * Checks that content blocks are read from JSON and written back without change, and that bad
 * input is refused with an exact message. The golden test sends each input line through the reader
 * and both writers, reads the result again and compares the collected lines with a stored file.
 * The other tests cover lists of blocks, the wording of errors, and members whose bad values are
 * ignored instead of failing the block.
 */
#include "edge-core/acp/proto/acp_content_block.h"

#include "edge-core/tests/acp_test_support.h"

#include "common/json/json_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;

// A file that cannot be opened gives an empty list, not an error. The golden test therefore checks
// that there are inputs, as it would otherwise loop over nothing.
std::vector<std::string> read_lines(std::string const& path)
{
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

std::string written(ContentBlock const& block)
{
    std::string out;
    acp_content_block_write(block, out);
    return out;
}

// Every input line reads as a block whose two writers give the golden bytes. Regenerate the
// golden file with scripts/regen-json-golden after a deliberate change, and review the diff.
TEST(AcpContentBlockGolden, BothWritersGiveTheGoldenBytes)
{
    std::string const data = ZARN_TEST_DATA_DIR "/acp/";
    auto const inputs = read_lines(data + "content_blocks.input.jsonl");
    ASSERT_FALSE(inputs.empty());
    std::vector<std::string> outputs;
    for (auto const& input : inputs) {
        SCOPED_TRACE(input);
        auto block = acp_content_block_from_json(parse_json(input));
        ASSERT_TRUE(block) << block.error();
        auto const text = written(*block);
        // One writer builds a JSON value that is then serialized, the other writes text directly.
        // Both must agree to the byte, including the order of members.
        EXPECT_EQ(common::json::write(acp_content_block_to_json(*block)), text);
        // What was written reads back to the same block.
        auto again = acp_content_block_from_json(parse_json(text));
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(written(*again), text);
        outputs.push_back(text);
    }
    std::string const golden_path = data + "content_blocks.golden.jsonl";
    // Being set is enough, whatever the value. The file is written only after the loop, so a block
    // that cannot be read ends the test with the old file untouched.
    if (std::getenv("ZARN_REGEN_JSON_GOLDEN") != nullptr) {
        std::ofstream golden(golden_path);
        for (auto const& output : outputs)
            golden << output << '\n';
        return;
    }
    // Compares whole lists, so a missing or surplus line fails just like a changed one.
    EXPECT_EQ(read_lines(golden_path), outputs);
}

TEST(AcpContentBlockTest, ListsAreJoinedByOneCommaBetweenBrackets)
{
    std::string out;
    acp_content_blocks_write({}, out);
    EXPECT_EQ(out, "[]");
    out.clear();
    acp_content_blocks_write({ TextContent { .text = "a" }, AudioContent { .data = "d", .mime_type = "m" } }, out);
    EXPECT_EQ(out, R"([{"type":"text","text":"a"},{"type":"audio","data":"d","mimeType":"m"}])");
}

TEST(AcpContentBlockTest, ReadingFailuresNameTheFirstProblem)
{
    struct Case {
        char const* json;
        char const* message;
    };
    // Messages are compared in full, so their wording is part of what is tested. In the positional
    // form the tag is not counted: ["text",null,"t",null,1] has five elements and is reported as
    // length 4, and ["audio",null,"d"] as length 2 where 4 are expected.
    Case const cases[] = {
        // the block itself
        { R"(null)", "invalid type: null, expected internally tagged enum ContentBlock" },
        { R"("text")", "invalid type: string \"text\", expected internally tagged enum ContentBlock" },
        { R"(5)", "invalid type: integer `5`, expected internally tagged enum ContentBlock" },
        { R"(true)", "invalid type: boolean `true`, expected internally tagged enum ContentBlock" },
        // the tag
        { R"({"text":"a"})", "missing field `type`" },
        { R"({"Type":"text","text":"a"})", "missing field `type`" },
        { R"([])", "missing field `type`" },
        { R"({"type":3,"text":"a"})", "invalid type: integer `3`, expected variant identifier" },
        { R"({"type":"video"})",
            "unknown variant `video`, expected one of `text`, `image`, `audio`, `resource_link`, `resource`" },
        // required members
        { R"({"type":"text"})", "missing field `text`" },
        { R"({"type":"text","text":5})", "invalid type: integer `5`, expected a string" },
        { R"({"type":"text","text":null})", "invalid type: null, expected a string" },
        { R"({"type":"image"})", "missing field `data`" },
        { R"({"type":"resource_link","uri":"u"})", "missing field `name`" },
        { R"({"type":"resource"})", "missing field `resource`" },
        { R"({"type":"resource","resource":{"text":"t"}})",
            "data did not match any variant of untagged enum EmbeddedResourceResource" },
        { R"({"type":"resource","resource":null})",
            "data did not match any variant of untagged enum EmbeddedResourceResource" },
        // positional form
        { R"(["text","alone"])", "invalid length 1, expected struct TextContent with 3 elements" },
        { R"(["text",null,"t",null,1])", "invalid length 4, expected 3 elements in sequence" },
        { R"(["audio",null,"d"])", "invalid length 2, expected struct AudioContent with 4 elements" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.json);
        auto block = acp_content_block_from_json(parse_json(row.json));
        ASSERT_FALSE(block);
        EXPECT_EQ(block.error(), row.message);
    }
}

TEST(AcpContentBlockTest, ForgivingMembersReadAsAbsent)
{
    auto block = acp_content_block_from_json(parse_json(
        R"({"type":"text","text":"a","annotations":{"audience":["user","x"],"lastModified":"l","priority":2}})"));
    ASSERT_TRUE(block);
    auto const& text = std::get<TextContent>(*block);
    ASSERT_TRUE(text.annotations);
    // One unknown entry, "x", makes the whole audience absent, and "user" is not kept either. The
    // members beside it survive, and the integer 2 is read as 2.0.
    EXPECT_FALSE(text.annotations->audience);
    EXPECT_EQ(text.annotations->last_modified, "l");
    EXPECT_EQ(text.annotations->priority, 2.0);
    auto contents = acp_content_block_from_json(
        parse_json(R"({"type":"resource","resource":{"uri":"u","text":"t","blob":"b"}})"));
    ASSERT_TRUE(contents);
    // With both text and blob present, the contents are taken as text.
    EXPECT_TRUE(std::holds_alternative<TextResourceContents>(std::get<EmbeddedResource>(*contents).resource));
}

}
}
