/*
 * Turns a Dossier into the JSON kept in a conversation's context and back again. The session
 * context code writes before it stores and reads after it has taken the value out of the journal.
 * Writing fails on a path that is not UTF-8; reading stops at the first member that is missing or
 * has the wrong type and returns that error instead of a partly filled dossier. The two directions
 * have to change together, since they share member names but no table.
 */
#include "edge-core/acp/record/session_dossier.h"

#include "common/json/object_reader.h"
#include "common/text/utf8.h"

namespace zarn::edge::acp {

using common::json::ObjectReader;
using common::json::Value;

namespace {

constexpr std::string_view invalid_path = "path contains invalid UTF-8 characters";

// Checks the native bytes and stores them unconverted, so a path reads back exactly as it was.
// JSON text has to be UTF-8, hence the refusal of other bytes instead of a lossy replacement.
std::expected<Value, std::string> path_json(std::filesystem::path const& path)
{
    if (!common::text::is_valid_utf8(path.native()))
        return std::unexpected(std::string(invalid_path));
    return Value(path.native());
}

// Writes an absent text as null, not as a missing member. An empty string stays an empty string
// and remains distinct from absence.
Value optional_text(std::optional<std::string> const& text)
{
    return text ? Value(*text) : Value(nullptr);
}

// One element that is not a string fails the whole list, so a directory is never dropped silently.
// An empty array gives an empty list.
std::expected<std::vector<std::filesystem::path>, std::string> read_paths(common::json::Array const& array)
{
    std::vector<std::filesystem::path> paths;
    for (auto const& element : array) {
        auto text = common::json::read_as<std::string>(element);
        if (!text)
            return std::unexpected(text.error());
        paths.emplace_back(std::move(*text));
    }
    return paths;
}

}

// A member added here needs its counterpart in dossier_from_json. Read it there as optional: a
// required one would make dossiers already stored fail to load.
std::expected<Value, std::string> dossier_to_json(Dossier const& dossier)
{
    Value object = Value::object();
    object["id"] = dossier.id;
    object["process_id"] = dossier.process_id;

    Value opened = Value::object();
    // One bad path, here or in the lists below, fails the whole dossier, and the caller then
    // retains nothing.
    auto cwd = path_json(dossier.opened.cwd);
    if (!cwd)
        return std::unexpected(cwd.error());
    opened["cwd"] = std::move(*cwd);
    Value additional = Value::array();
    for (auto const& path : dossier.opened.additional) {
        auto text = path_json(path);
        if (!text)
            return std::unexpected(text.error());
        additional.push_back(std::move(*text));
    }
    opened["additional"] = std::move(additional);
    acp_mcp_servers_field_to_json(opened, "mcp_servers", dossier.opened.mcp_servers);
    object["opened"] = std::move(opened);

    Value roots = Value::array();
    for (auto const& root : dossier.roots) {
        auto path = path_json(root.path);
        auto canonical = path_json(root.canonical);
        // Both forms of a root must be writable. A root with only one of them could not be read
        // back, as both are required there.
        if (!path || !canonical)
            return std::unexpected(std::string(invalid_path));
        Value identity = Value::object();
        identity["path"] = std::move(*path);
        identity["canonical"] = std::move(*canonical);
        roots.push_back(std::move(identity));
    }
    object["roots"] = std::move(roots);

    Value applied = Value::object();
    applied["mode"] = optional_text(dossier.applied.mode);
    Value options = Value::object();
    // The values are JSON of whatever shape the option has and are copied through unchanged.
    for (auto const& [id, value] : dossier.applied.options)
        options[id] = value;
    applied["options"] = std::move(options);
    object["applied"] = std::move(applied);

    object["briefing"] = optional_text(dossier.briefing);
    Value config = Value::object();
    // An absent value and one that holds JSON null are written alike, so the difference does not
    // survive a round trip.
    config["config_options"] = dossier.config.config_options.value_or(Value(nullptr));
    config["modes"] = dossier.config.modes.value_or(Value(nullptr));
    object["config"] = std::move(config);
    object["instance"] = optional_text(dossier.instance);
    object["adapter_version"] = optional_text(dossier.adapter_version);
    object["system_prompt"] = optional_text(dossier.system_prompt);
    return object;
}

std::expected<Dossier, std::string> dossier_from_json(Value const& value)
{
    auto reader = ObjectReader::create(value, "struct Dossier");
    if (!reader)
        return std::unexpected(reader.error());
    Dossier dossier;
    // Members are read in table order so that the first missing one is named.
    auto id = reader->required<std::string>("id");
    if (!id)
        return std::unexpected(id.error());
    dossier.id = std::move(*id);
    auto process_id = reader->required<std::uint32_t>("process_id");
    if (!process_id)
        return std::unexpected(process_id.error());
    dossier.process_id = *process_id;

    auto opened = reader->required_record("opened", "struct Opened");
    if (!opened)
        return std::unexpected(opened.error());
    auto cwd = opened->required<std::string>("cwd");
    if (!cwd)
        return std::unexpected(cwd.error());
    dossier.opened.cwd = std::move(*cwd);
    auto additional = opened->required_array("additional");
    if (!additional)
        return std::unexpected(additional.error());
    // The expected holds a pointer to the array, so one star unwraps the result and the second
    // reaches the array.
    auto additional_paths = read_paths(**additional);
    if (!additional_paths)
        return std::unexpected(additional_paths.error());
    dossier.opened.additional = std::move(*additional_paths);
    auto servers = opened->required_array("mcp_servers");
    if (!servers)
        return std::unexpected(servers.error());
    // A server that cannot be read rejects the dossier. Skipping it would let a session be made
    // again with fewer servers than it had.
    for (auto const& element : **servers) {
        auto server = acp_mcp_server_from_json(element);
        if (!server)
            return std::unexpected(server.error());
        dossier.opened.mcp_servers.push_back(std::move(*server));
    }

    auto roots = reader->required_array("roots");
    if (!roots)
        return std::unexpected(roots.error());
    for (auto const& element : **roots) {
        auto identity = ObjectReader::create(element, "struct Identity");
        if (!identity)
            return std::unexpected(identity.error());
        auto path = identity->required<std::string>("path");
        if (!path)
            return std::unexpected(path.error());
        auto canonical = identity->required<std::string>("canonical");
        if (!canonical)
            return std::unexpected(canonical.error());
        // The canonical path is taken as stored and not resolved again, so it still shows where
        // the root pointed when the session was opened.
        dossier.roots.push_back(DossierIdentity { std::move(*path), std::move(*canonical) });
    }

    auto applied = reader->required_record("applied", "struct Applied");
    if (!applied)
        return std::unexpected(applied.error());
    // The record "applied" must be present even when no mode was set; the mode inside it may be
    // absent.
    auto mode = applied->optional<std::string>("mode");
    if (!mode)
        return std::unexpected(mode.error());
    dossier.applied.mode = std::move(*mode);
    auto options = applied->required_map("options");
    if (!options)
        return std::unexpected(options.error());
    for (auto const& [id_of_option, option] : **options)
        dossier.applied.options[id_of_option] = option;

    auto briefing = reader->optional<std::string>("briefing");
    if (!briefing)
        return std::unexpected(briefing.error());
    dossier.briefing = std::move(*briefing);

    auto config = reader->required_record("config", "struct SessionConfig");
    if (!config)
        return std::unexpected(config.error());
    // Read as raw JSON without a look at its shape; a check of the content is up to whoever uses
    // it.
    auto config_options = config->optional<Value>("config_options");
    if (!config_options)
        return std::unexpected(config_options.error());
    dossier.config.config_options = std::move(*config_options);
    auto modes = config->optional<Value>("modes");
    if (!modes)
        return std::unexpected(modes.error());
    dossier.config.modes = std::move(*modes);

    // The three remaining members have the same type, so one loop reads them through pointers into
    // the dossier. Their order here decides which bad member is reported first.
    for (auto [name, target] :
        { std::pair { "instance", &dossier.instance }, std::pair { "adapter_version", &dossier.adapter_version },
            std::pair { "system_prompt", &dossier.system_prompt } }) {
        auto text = reader->optional<std::string>(name);
        if (!text)
            return std::unexpected(text.error());
        *target = std::move(*text);
    }
    return dossier;
}

}
