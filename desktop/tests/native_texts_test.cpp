/*
 * Checks how the native texts are chosen and filled in. A locale lookup decides between French and
 * English, NativeStrings::load turns two JSON documents and that choice into a table, and text()
 * falls back from French to English to the key itself. Placeholders stay in the looked-up text
 * until replace_placeholder puts a value in. The tests use both the built-in tables and small
 * documents of their own, the latter to reach the fallbacks.
 */
#include "desktop/native_texts/native_texts.h"

#include <gtest/gtest.h>

#include <map>

#include "common/json/json_reader.h"
#include "common/json/json_value.h"

namespace zarn::desktop {
namespace {

using Environment = std::map<std::string, std::string>;

// Turns a map into the callback ui_language expects. The callback owns the map, so it stays valid
// after the argument is gone. An absent name gives nullopt and an empty variable gives "", which
// lets the cases tell the two apart.
LocaleEnvironment lookup(Environment variables)
{
    return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        auto found = variables.find(std::string(name));
        if (found == variables.end())
            return std::nullopt;
        return found->second;
    };
}

TEST(NativeTextsLanguage, TheFirstSetLocaleVariableDecidesAndFrenchIsAnyFrPrefix)
{
    struct Case {
        Environment environment;
        bool is_french;
    };
    // The cases also fix the precedence: LANGUAGE wins over LANG, LC_ALL over LC_MESSAGES, and
    // LC_MESSAGES over LANG. With "en_GB:fr_FR" the answer is English, as the list is not searched
    // for a French entry; ":" has no entry at all, so LANG decides.
    std::vector<Case> const cases {
        { {}, false },
        { { { "LANG", "fr_FR.UTF-8" } }, true },
        { { { "LANG", "FR_be" } }, true },
        { { { "LANG", "en_US.UTF-8" } }, false },
        { { { "LANG", "C.UTF-8" } }, false },
        { { { "LANG", "POSIX" } }, false },
        // LANGUAGE is a list: its first non-empty entry counts.
        { { { "LANGUAGE", "fr_CA:en_US" }, { "LANG", "en_US.UTF-8" } }, true },
        { { { "LANGUAGE", "en_GB:fr_FR" }, { "LANG", "fr_FR.UTF-8" } }, false },
        { { { "LANGUAGE", "::fr" } }, true },
        // An empty variable is passed over for the next one.
        { { { "LANGUAGE", "" }, { "LC_ALL", "" }, { "LC_MESSAGES", "fr_FR" }, { "LANG", "en_US" } }, true },
        { { { "LC_ALL", "en_US" }, { "LC_MESSAGES", "fr_FR" } }, false },
        { { { "LANGUAGE", ":" }, { "LANG", "fr" } }, true },
    };
    for (auto const& c : cases) {
        // The cases have no names, so a failure prints the variables instead, for example "LANG=fr
        // ".
        std::string described;
        for (auto const& [name, value] : c.environment)
            described += name + "=" + value + " ";
        EXPECT_EQ(ui_language(lookup(c.environment)), c.is_french) << described;
    }
}

TEST(NativeTextsTables, BothTablesHoldTheTwelveNativeKeysAsStrings)
{
    for (auto document : { english_native_texts(), french_native_texts() }) {
        auto parsed = common::json::parse(document);
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        ASSERT_TRUE(parsed->is_object());
        // The count catches a key added to or dropped from just one language; a new native key
        // means changing it here.
        EXPECT_EQ(parsed->size(), 12u);
        for (auto const& [key, value] : parsed->items()) {
            EXPECT_TRUE(key.starts_with("native.")) << key;
            EXPECT_TRUE(value.is_string()) << key;
        }
    }
}

TEST(NativeTextsTables, TextsAreTheExactStoredOnesInEachLanguage)
{
    // Both documents are passed either way; the last argument alone selects French.
    auto const english = NativeStrings::load(english_native_texts(), french_native_texts(), false);
    auto const french = NativeStrings::load(english_native_texts(), french_native_texts(), true);
    EXPECT_EQ(english.text("native.tray.quit"), "Quit");
    EXPECT_EQ(french.text("native.tray.quit"), "Quitter");
    EXPECT_EQ(english.text("native.tray.people_today"), "People you'll meet today");
    // The comparison is exact down to the punctuation: this text has the curly apostrophe U+2019,
    // while the English one above has the plain one.
    EXPECT_EQ(french.text("native.tray.upcoming_today"), "R\u00e9unions \u00e0 venir aujourd\u2019hui");
    EXPECT_EQ(english.text("native.tray.taking_notes"), "{brand} is taking notes\u2026");
    EXPECT_EQ(
        french.text("native.meeting_detected"), "R\u00e9union {platform} d\u00e9tect\u00e9e \u2014 enregistrer ?");
    EXPECT_EQ(french.text("native.recorder.title"), "Enregistrement {brand}");
}

TEST(NativeTextsLookup, FallsBackToEnglishThenToTheKey)
{
    constexpr std::string_view english = R"({"a": "A in English", "b": "B in English"})";
    constexpr std::string_view french = R"({"a": "A en français"})";
    auto const strings = NativeStrings::load(english, french, true);
    EXPECT_EQ(strings.text("a"), "A en français");
    EXPECT_EQ(strings.text("b"), "B in English");
    // This key exists in the built-in tables, yet it comes back as itself: load uses only the
    // documents it is given.
    EXPECT_EQ(strings.text("native.tray.quit"), "native.tray.quit");
}

TEST(NativeTextsLookup, ATableThatIsNotAnObjectOfStringsCountsAsEmpty)
{
    constexpr std::string_view english = R"({"a": "A"})";
    // One wrong member spoils the whole table: in the third document "a" is a valid string, but
    // with n being 5 the lookup below returns the key "a" and not "A".
    for (std::string_view broken : { "not json", "[\"a\"]", R"({"a": "A", "n": 5})" }) {
        auto const french = NativeStrings::load(english, broken, true);
        EXPECT_EQ(french.text("a"), "A") << broken;
        auto const no_english = NativeStrings::load(broken, broken, false);
        EXPECT_EQ(no_english.text("a"), "a") << broken;
    }
}

TEST(NativeTextsLookup, TheProcessLookupNeverFailsAndKeepsPlaceholders)
{
    // The language depends on the process running the test, so the check looks for the placeholder
    // and not for a wording.
    std::string const notes = native_text("native.tray.taking_notes");
    EXPECT_NE(notes.find("{brand}"), std::string::npos);
    EXPECT_EQ(native_text("no.such.key"), "no.such.key");
}

// The search has to continue behind the inserted value; starting again at it would never end for a
// value that contains the placeholder.
TEST(NativeTextsPlaceholders, EveryOccurrenceIsReplaced)
{
    EXPECT_EQ(replace_placeholder("{brand} is taking notes…", "{brand}", "QzX"), "QzX is taking notes…");
    EXPECT_EQ(replace_placeholder("{brand}/{brand}", "{brand}", "b"), "b/b");
    EXPECT_EQ(replace_placeholder("no placeholder", "{brand}", "b"), "no placeholder");
    // A value holding the placeholder is not replaced again.
    EXPECT_EQ(replace_placeholder("{brand}!", "{brand}", "{brand}"), "{brand}!");
    EXPECT_EQ(replace_placeholder("R\u00e9union {platform}", "{platform}", "Zoom"), "R\u00e9union Zoom");
}

}
}
