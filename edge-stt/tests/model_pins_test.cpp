/*
 * Checks how digests and sizes pinned in a JSON file are merged into the compiled-in speech model
 * catalogue, and which address is reported while a pin is still lacking. The loading tests write
 * JSON text to a temporary file, load it over the compiled-in table, then compare both the
 * resulting catalogue and the warnings. Entries are matched by address, which is a file's own URL,
 * an archive's URL, or the archive's URL followed by # and a member name. An empty digest string
 * stands for a file without a pin.
 */
#include "edge-stt/model/speech_model_pins.h"

#include "testing/temp_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace zarn::stt {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace fs = std::filesystem;

// Made-up digests: the tests only need well-formed ones that differ.
std::string const digest_a(64, 'a');
std::string const digest_b = std::string(63, '0') + "b";

SpeechModelCatalog const& compiled()
{
    return default_speech_model_catalog();
}

// The result is a reference, not a copy, so a caller must keep the catalogue alive while using it.
TranscriptionModelSpec const& model(SpeechModelCatalog const& catalog, std::string_view id)
{
    auto const* found = stt_catalog_lookup(id, catalog);
    EXPECT_NE(found, nullptr) << id;
    return *found;
}

// Builds one member of the pins object without braces or a comma around it, so callers join
// several with ",\n" and add the outer braces. An address u with size 10 gives "u": {"sha256":
// "...", "size": 10}. Nothing is escaped, so the address must hold no quote or backslash.
std::string entry(std::string const& address, std::string const& sha256, std::uint64_t size)
{
    return "\"" + address + "\": {\"sha256\": \"" + sha256 + "\", \"size\": " + std::to_string(size) + "}";
}

class SpeechModelPinsTest : public testing::Test {
protected:
    // Runs the real path through the disk: the text goes to pins_file and the loader reads it
    // back. Table-driven tests call this repeatedly on the same path, so each case depends on its
    // text replacing the previous one.
    PinnedSpeechModelCatalog load(std::string const& text)
    {
        test::write_file(pins_file, text);
        return load_pinned_speech_model_catalog(pins_file, compiled());
    }

    // Every digest of the catalogue, archives included, in a fixed order.
    static std::vector<std::string> digests(SpeechModelCatalog const& catalog)
    {
        std::vector<std::string> all;
        for (auto const& model : catalog.transcription_models) {
            // A row without an archive digest still adds an empty string, so two catalogues with
            // the same rows give lists of equal length that can be compared position by position.
            all.push_back(model.archive_sha256.value_or(""));
            for (auto const& file : model.files)
                all.push_back(file.sha256);
        }
        for (auto const& model : catalog.diarization_models) {
            for (auto const& file : model.files)
                all.push_back(file.sha256);
        }
        all.push_back(catalog.voice_activity_file.sha256);
        return all;
    }

    // Members are initialised in declaration order and each of these three is built from the one
    // before, so the order must stay: folder, then file path, then the text that starts each
    // expected warning.
    test::TempFolder temp { "zarn-model-pins" };
    fs::path pins_file = temp / "speech-model-pins.json";
    std::string prefix = "speech model pins " + pins_file.string() + ": ";
};

// The compiled-in table ships no digest, and each file has its own pin address, so one pins file
// can tell every file apart.
TEST_F(SpeechModelPinsTest, TheCompiledInCatalogueHasNoDigestAndDistinctPinAddresses)
{
    for (auto const& digest : digests(compiled()))
        EXPECT_EQ(digest, "");
    // The set drops repeats while count does not, so two files sharing one address would leave the
    // set smaller than count.
    std::set<std::string> addresses;
    std::size_t count = 0;
    for (auto const& row : compiled().transcription_models) {
        if (row.archive_url) {
            addresses.insert(*row.archive_url);
            ++count;
        }
        for (auto const& file : row.files) {
            // The row is passed along because a file inside an archive takes its address from that
            // row's archive; the diarization and voice-activity files below have no such row and
            // pass nullptr.
            addresses.insert(pin_address(file, &row));
            ++count;
        }
    }
    for (auto const& row : compiled().diarization_models) {
        for (auto const& file : row.files) {
            addresses.insert(pin_address(file, nullptr));
            ++count;
        }
    }
    addresses.insert(pin_address(compiled().voice_activity_file, nullptr));
    ++count;
    EXPECT_EQ(addresses.size(), count);
    // The total covers archives, model files and the voice-activity file, so adding or removing a
    // table entry means changing this number.
    EXPECT_EQ(count, 33u);
}

// Pins four different kinds of target at once: a file with its own URL, an archive, a member of
// that archive, and the voice-activity file. The sizes have to equal those in the table, since an
// entry with another size is dropped.
TEST_F(SpeechModelPinsTest, ValidPinsFillTheirFilesAndNothingElse)
{
    auto const& nemotron = model(compiled(), "nemotron-3.5-streaming-0.6b");
    auto const& canary = model(compiled(), "canary-180m-flash");
    auto const& vad = compiled().voice_activity_file;
    auto const loaded = load("{" + entry(canary.files[2].url, digest_a, 53555) + ",\n"
        + entry(*nemotron.archive_url, digest_b, 475276334) + ",\n"
        + entry(*nemotron.archive_url + "#joiner.int8.onnx", digest_a, 9504438) + ",\n"
        + entry(vad.url, digest_b, 643854) + "}");

    EXPECT_THAT(loaded.warnings, IsEmpty());
    EXPECT_EQ(loaded.catalog.pins_file, pins_file.string());
    EXPECT_EQ(model(loaded.catalog, "canary-180m-flash").files[2].sha256, digest_a);
    EXPECT_EQ(model(loaded.catalog, "canary-180m-flash").files[0].sha256, "");
    auto const& pinned_nemotron = model(loaded.catalog, "nemotron-3.5-streaming-0.6b");
    EXPECT_EQ(pinned_nemotron.archive_sha256, digest_b);
    // Ties index 2 to the joiner, so a reordered table fails here rather than confusing the digest
    // check that follows.
    EXPECT_EQ(pinned_nemotron.files[2].name, "joiner.int8.onnx");
    EXPECT_EQ(pinned_nemotron.files[2].sha256, digest_a);
    EXPECT_EQ(pinned_nemotron.files[0].sha256, "");
    EXPECT_EQ(loaded.catalog.voice_activity_file.sha256, digest_b);
    // The same file name in the other Nemotron row is a different address.
    EXPECT_EQ(model(loaded.catalog, "nemotron-3.5-streaming-0.6b-fp32").files[3].sha256, "");

    auto const all = digests(loaded.catalog);
    // Four entries went in, so exactly four digests may be set; this catches a pin that also
    // landed on a file not checked by name above.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](std::string const& d) { return !d.empty(); }), 4);
    // The sizes stay those of the table.
    EXPECT_EQ(stt_model_total_size("nemotron-3.5-streaming-0.6b", loaded.catalog), 682859328u);
}

TEST_F(SpeechModelPinsTest, MissingFileGivesNoPinsAndNoWarning)
{
    // Calls the loader directly because the fixture's helper would create the file first.
    auto const loaded = load_pinned_speech_model_catalog(temp / "absent.json", compiled());

    EXPECT_THAT(loaded.warnings, IsEmpty());
    // The path is recorded even though nothing exists there.
    EXPECT_EQ(loaded.catalog.pins_file, (temp / "absent.json").string());
    EXPECT_EQ(digests(loaded.catalog), digests(compiled()));
    EXPECT_EQ(loaded.catalog.transcription_models.size(), 6u);
}

// A file that cannot be read or parsed as a whole gives no pins at all, with one warning naming it.
TEST_F(SpeechModelPinsTest, UnreadableOrMalformedFilesGiveNoPins)
{
    auto const& vad = compiled().voice_activity_file;
    struct Case {
        char const* name;
        std::string text;
        // Only a fragment of the message: the trailing comma case stops before the column number,
        // which is left open.
        std::string warning;
    };
    Case const cases[] = {
        { "malformed JSON", "{" + entry(vad.url, digest_a, 643854) + ",}", "trailing comma at line 1 column " },
        { "duplicate address", "{" + entry(vad.url, digest_a, 643854) + ",\n" + entry(vad.url, digest_b, 643854) + "}",
            "duplicate field `" + vad.url + "` at line 2" },
        { "not an object", "[" + std::string("\"") + digest_a + "\"]", "invalid type: sequence, expected a map" },
        { "empty file", "", "EOF while parsing a value at line 1 column 0" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto const loaded = load(row.text);
        // Must be an ASSERT, because the lines below index the first warning and would read past
        // an empty list.
        ASSERT_EQ(loaded.warnings.size(), 1u);
        EXPECT_THAT(loaded.warnings[0], testing::StartsWith(prefix));
        EXPECT_THAT(loaded.warnings[0], HasSubstr(row.warning));
        EXPECT_THAT(loaded.warnings[0], testing::EndsWith("; no digest is configured"));
        // Holds for the duplicate case too, where both entries are well formed on their own:
        // neither the first nor the second digest is taken.
        EXPECT_EQ(loaded.catalog.voice_activity_file.sha256, "");
    }

    // The cases above left a regular file at this path, and it has to go before a directory can
    // take its place. The path then exists but cannot be read as a file, which earns a warning,
    // unlike a path that is absent.
    fs::remove(pins_file);
    fs::create_directory(pins_file);
    auto const directory = load_pinned_speech_model_catalog(pins_file, compiled());
    EXPECT_THAT(directory.warnings, ElementsAre(prefix + "Is a directory (os error 21); no digest is configured"));
}

// A wrong entry is left out with a warning naming it; the good entries beside it still count.
TEST_F(SpeechModelPinsTest, WrongEntriesAreLeftOutWithAWarningNamingThem)
{
    auto const& canary = model(compiled(), "canary-180m-flash");
    auto const& bad = canary.files[0].url;
    auto const good = entry(canary.files[2].url, digest_a, 53555);
    struct Case {
        char const* name;
        // Raw JSON placed after the address, so a case can also supply something that is not an
        // object.
        std::string value;
        std::string reason;
    };
    // Each case spoils one thing and keeps the rest valid, so the reason is unambiguous. For
    // example, 63 letters a plus a g has the right length of 64 and fails only on the character,
    // while size 132678644 is well formed but one more than the table's 132678643.
    Case const cases[] = {
        { "upper-case digest", R"({"sha256": ")" + std::string(64, 'A') + R"(", "size": 132678643})",
            "sha256: expected 64 lower-case hexadecimal digits" },
        { "short digest", R"({"sha256": ")" + std::string(63, 'a') + R"(", "size": 132678643})",
            "sha256: expected 64 lower-case hexadecimal digits" },
        { "not hexadecimal", R"({"sha256": ")" + std::string(63, 'a') + R"(g", "size": 132678643})",
            "sha256: expected 64 lower-case hexadecimal digits" },
        { "digest not text", R"({"sha256": 12, "size": 132678643})",
            "sha256: invalid type: integer `12`, expected a string" },
        { "no digest", R"({"size": 132678643})", "sha256: missing field `sha256`" },
        { "no size", R"({"sha256": ")" + digest_b + R"("})", "size: missing field `size`" },
        { "negative size", R"({"sha256": ")" + digest_b + R"(", "size": -1})",
            "size: invalid value: integer `-1`, expected u64" },
        { "size as text", R"({"sha256": ")" + digest_b + R"(", "size": "132678643"})",
            "size: invalid type: string \"132678643\", expected u64" },
        { "not an object", "\"" + digest_b + "\"",
            "invalid type: string \"" + digest_b + "\", expected a pin {\"sha256\", \"size\"}" },
        { "another size than the table's", R"({"sha256": ")" + digest_b + R"(", "size": 132678644})",
            "size 132678644 differs from the catalogue's 132678643" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // The good entry comes after the bad one, which shows that loading carries on past a
        // rejected entry.
        auto const loaded = load("{\"" + bad + "\": " + row.value + ",\n" + good + "}");
        EXPECT_THAT(loaded.warnings, ElementsAre(prefix + "entry " + bad + ": " + row.reason + "; entry ignored"));
        EXPECT_EQ(model(loaded.catalog, "canary-180m-flash").files[0].sha256, "");
        EXPECT_EQ(model(loaded.catalog, "canary-180m-flash").files[2].sha256, digest_a);
    }
}

TEST_F(SpeechModelPinsTest, UnknownAddressesAreIgnoredWithAWarning)
{
    auto const& vad = compiled().voice_activity_file;
    auto const& nemotron = model(compiled(), "nemotron-3.5-streaming-0.6b");
    // An archive's member is pinned as archive#name, never under the archive's address alone, and
    // only members of the archive count.
    auto const loaded = load("{" + entry("https://example.invalid/model.onnx", digest_a, 10) + ",\n"
        + entry(*nemotron.archive_url + "#missing.onnx", digest_a, 10) + ",\n" + entry(vad.url, digest_b, 643854)
        + "}");

    // The match is exact, so the valid third entry must add no warning, and the two expected ones
    // come in the order of the entries in the text.
    EXPECT_THAT(loaded.warnings,
        ElementsAre(
            prefix + "entry https://example.invalid/model.onnx: no catalogue file has this address; entry ignored",
            prefix + "entry " + *nemotron.archive_url
                + "#missing.onnx: no catalogue file has this address; entry ignored"));
    EXPECT_EQ(loaded.catalog.voice_activity_file.sha256, digest_b);
}

// Walks one model at a time from unpinned to pinned. The archive is reported first, then the
// model's files, then the voice-activity file for models that need it.
TEST_F(SpeechModelPinsTest, MissingPinAddressFollowsTheDownloadOrder)
{
    // A copy, so the edits below do not touch the shared compiled-in catalogue.
    auto catalog = compiled();
    auto const& nemotron = model(catalog, "nemotron-3.5-streaming-0.6b");
    EXPECT_EQ(
        missing_pin_address("parakeet-tdt-0.6b-v3", catalog), model(catalog, "parakeet-tdt-0.6b-v3").files[0].url);
    EXPECT_EQ(missing_pin_address("nemotron-3.5-streaming-0.6b", catalog), *nemotron.archive_url);
    // An unknown id gives the same empty result as a fully pinned model, so this call alone cannot
    // tell the two apart.
    EXPECT_EQ(missing_pin_address("no-such-model", catalog), std::nullopt);

    // Fills file digests only and leaves archive_sha256 alone, which is why the Nemotron archive
    // is still reported further down.
    auto pin_all = [](std::vector<ModelFileSpec>& files) {
        for (auto& file : files)
            file.sha256 = digest_a;
    };
    for (auto& row : catalog.transcription_models)
        pin_all(row.files);
    for (auto& row : catalog.diarization_models)
        pin_all(row.files);
    EXPECT_EQ(missing_pin_address("parakeet-tdt-0.6b-v3", catalog), catalog.voice_activity_file.url);
    EXPECT_EQ(missing_pin_address("speaker-diarization", catalog), std::nullopt) << "no voice-activity file needed";
    catalog.voice_activity_file.sha256 = digest_b;
    EXPECT_EQ(missing_pin_address("parakeet-tdt-0.6b-v3", catalog), std::nullopt);
    EXPECT_EQ(missing_pin_address("nemotron-3.5-streaming-0.6b", catalog), *nemotron.archive_url);

    // Index 4 must be the Nemotron row and its file 3 must be tokens.txt for the expected address
    // to match. With the archive pinned and that one digest emptied, the member is reported, so an
    // archive's pin does not stand in for those of its members.
    catalog.transcription_models[4].archive_sha256 = digest_b;
    catalog.transcription_models[4].files[3].sha256.clear();
    EXPECT_EQ(missing_pin_address("nemotron-3.5-streaming-0.6b", catalog), *nemotron.archive_url + "#tokens.txt");
}

}
}
