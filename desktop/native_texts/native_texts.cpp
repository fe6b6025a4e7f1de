#include "desktop/native_texts/native_texts.h"

#include <cstdlib>

#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/text/ascii.h"

namespace zarn::desktop {

namespace {

using TextMap = std::map<std::string, std::string, std::less<>>;

// The native group of the catalogue the web interface also carries; the native side reads only
// these keys. Apostrophes in "aujourd’hui" are U+2019, the ellipsis U+2026, the dash U+2014.
constexpr std::string_view english_document = R"json({
  "native.tray.link_recording": "Open the app to link your recording",
  "native.tray.upcoming_today": "Upcoming meetings today",
  "native.tray.show_event_names": "Show calendar event names in the menu bar",
  "native.tray.people_today": "People you'll meet today",
  "native.tray.autopilot_enabled": "VadoDurev (auto-record)",
  "native.tray.launch_autopilot": "Manually launch {brand} VadoDurev",
  "native.tray.taking_notes": "{brand} is taking notes…",
  "native.tray.check_updates": "Check for updates",
  "native.tray.show_hide": "Show / hide window",
  "native.tray.quit": "Quit",
  "native.recorder.title": "{brand} Recording",
  "native.meeting_detected": "{platform} meeting detected — record?"
})json";

constexpr std::string_view french_document = R"json({
  "native.tray.link_recording": "Ouvrir l'application pour lier votre enregistrement",
  "native.tray.upcoming_today": "Réunions à venir aujourd’hui",
  "native.tray.show_event_names": "Afficher les noms des événements du calendrier dans la barre de menu",
  "native.tray.people_today": "Personnes que vous rencontrerez aujourd’hui",
  "native.tray.autopilot_enabled": "VadoDurev (enregistrement auto)",
  "native.tray.launch_autopilot": "Lancer manuellement {brand} VadoDurev",
  "native.tray.taking_notes": "{brand} prend des notes…",
  "native.tray.check_updates": "Vérifier les mises à jour",
  "native.tray.show_hide": "Afficher / masquer la fenêtre",
  "native.tray.quit": "Quitter",
  "native.recorder.title": "Enregistrement {brand}",
  "native.meeting_detected": "Réunion {platform} détectée — enregistrer ?"
})json";

// A JSON object whose members are all strings; anything else gives an empty table.
TextMap parse_table(std::string_view document)
{
    auto parsed = common::json::parse(document);
    if (!parsed || !parsed->is_object())
        return {};
    TextMap table;
    for (auto const& [key, value] : parsed->items()) {
        if (!value.is_string())
            return {};
        table.emplace(key, value.get<std::string>());
    }
    return table;
}

std::optional<std::string> process_variable(std::string_view name)
{
    char const* value = std::getenv(std::string(name).c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

// The first non-empty entry of LANGUAGE's colon-separated list.
std::string first_language(std::string_view list)
{
    while (!list.empty()) {
        auto const colon = list.find(':');
        std::string_view entry = list.substr(0, colon);
        if (!entry.empty())
            return std::string(entry);
        if (colon == std::string_view::npos)
            break;
        list.remove_prefix(colon + 1);
    }
    return {};
}

}

bool ui_language(LocaleEnvironment const& environment)
{
    std::string name;
    for (std::string_view variable : { "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG" }) {
        auto value = environment(variable);
        if (!value)
            continue;
        name = variable == "LANGUAGE" ? first_language(*value) : *value;
        if (!name.empty())
            break;
    }
    return common::text::ascii_lower(name).starts_with("fr");
}

std::string_view english_native_texts() { return english_document; }
std::string_view french_native_texts() { return french_document; }

NativeStrings NativeStrings::load(std::string_view english, std::string_view french, bool is_french)
{
    NativeStrings strings;
    strings.english_ = parse_table(english);
    strings.selected_ = is_french ? parse_table(french) : strings.english_;
    return strings;
}

std::string NativeStrings::text(std::string_view key) const
{
    if (auto found = selected_.find(key); found != selected_.end())
        return found->second;
    if (auto found = english_.find(key); found != english_.end())
        return found->second;
    return std::string(key);
}

std::string native_text(std::string_view key)
{
    static NativeStrings const strings
        = NativeStrings::load(english_document, french_document, ui_language(process_variable));
    return strings.text(key);
}

std::string replace_placeholder(std::string_view text, std::string_view placeholder, std::string_view value)
{
    if (placeholder.empty())
        return std::string(text);
    std::string replaced;
    replaced.reserve(text.size());
    while (true) {
        auto const at = text.find(placeholder);
        if (at == std::string_view::npos) {
            replaced += text;
            return replaced;
        }
        replaced += text.substr(0, at);
        replaced += value;
        text.remove_prefix(at + placeholder.size());
    }
}

}
