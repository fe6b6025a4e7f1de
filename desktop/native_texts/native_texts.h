// The few texts the native side shows itself (tray menu labels, the recorder bar's title, the body
// of the meeting-detected notification), in English or French.
//
// Two string tables are compiled in, each a JSON object of key -> text, generated at build time from
// the "native." keys of the web interface's catalogue (web/src/i18n/desktop.json). The language is decided
// once per process from the user's locale environment; the web interface's own language setting
// does not affect it. A lookup falls back to English, then to the key itself, so it never fails.
// Texts keep their placeholders ("{brand}", "{platform}"): callers replace them with
// replace_placeholder.
//
// native_text() may be called from any thread; the first call builds the tables (concurrent first
// callers wait for it) and later calls only read them.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::desktop {

// Reads one environment variable; nullopt when it is not set.
using LocaleEnvironment = std::function<std::optional<std::string>(std::string_view name)>;

// Whether the user's interface language is French: the first of LANGUAGE (its first non-empty
// entry of the colon-separated list), LC_ALL, LC_MESSAGES and LANG that is set and not empty names
// the language, and it is French when its lower-cased text begins with "fr" (fr, fr_FR.UTF-8,
// FR_be, fr-CA). Nothing set, or "C"/"POSIX": not French.
bool ui_language(LocaleEnvironment const& environment);

// The compiled-in tables, as JSON text (defined in the generated native_text_tables.cpp).
std::string_view english_native_texts();
std::string_view french_native_texts();

class NativeStrings {
public:
    // Parses the tables; a table that is not a JSON object of strings counts as empty. The
    // French table is read only when `is_french`.
    static NativeStrings load(std::string_view english_document, std::string_view french_document, bool is_french);

    // The text of `key` in the selected language, else in English, else the key itself.
    std::string text(std::string_view key) const;

private:
    std::map<std::string, std::string, std::less<>> selected_;
    std::map<std::string, std::string, std::less<>> english_;
};

// The process-wide lookup: the compiled-in tables and the process environment, read once.
std::string native_text(std::string_view key);

// `text` with every occurrence of `placeholder` replaced by `value`.
std::string replace_placeholder(std::string_view text, std::string_view placeholder, std::string_view value);

// The lookup as a value, so that code which shows native texts can be given other tables in tests.
using NativeTextLookup = std::function<std::string(std::string_view key)>;

}
