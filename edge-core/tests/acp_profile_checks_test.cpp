/*
 * Checks how agent profiles are described, read and guarded, mostly with tables of inputs and
 * exact expected results. The first tests cover the shared records: labels of usage windows,
 * cleaned text values, the JSON form of a status and the descriptor table that ties each provider
 * to its programs and checks. The rest take Claude, Codex and Kimi in turn and write settings
 * files into a temporary folder, then run the conflict check, which reads them from disk on each
 * call. Because files persist between steps, a test has to overwrite or remove one before it tries
 * the next. Error texts are compared word for word, so rewording a message means changing its rows
 * here.
 */
#include "edge-core/acp/profile/profile_descriptors.h"

#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "common/time/clock_manual.h"
#include "edge-core/acp/profile/claude_profile.h"
#include "edge-core/acp/profile/codex_profile.h"
#include "edge-core/acp/profile/kimi_profile.h"
#include "edge-core/acp/profile/profile_env_vars.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;

// Creates missing parent folders and replaces an existing file. Binary mode keeps the bytes as
// given, which the rows with invalid UTF-8 need, and the temporary stream closes at the end of the
// statement, so the text is on disk before a check reads it.
void write_file(std::filesystem::path const& path, std::string_view text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Text that does not parse is recorded as a test failure and yields null, so the calling test goes
// on with its next row.
Value json(std::string_view text)
{
    auto parsed = common::json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Value();
}

// Folds success and failure into one string, so that a table needs a single expected column, with
// "ok" standing for success.
std::string error_of(std::expected<void, std::string> const& result)
{
    return result ? std::string("ok") : result.error();
}

TEST(AcpProfileRecordsTest, WindowLabelsAndDurations)
{
    struct Case {
        std::string_view id;
        std::optional<std::uint64_t> duration;
        std::string_view label;
    };
    // A known id wins over the duration: "five_hour" stays "5-hour" even with 1440 minutes. For
    // "primary" the largest unit that divides evenly is used, so 1440 gives "1-day", 120 gives
    // "2-hour" and 90 stays "90-minute". What follows "seven_day_" goes in brackets, with its
    // underscores turned into spaces, apart from the few suffixes that have their own wording.
    Case const cases[] = {
        { "five_hour", 1440, "5-hour" },
        { "primary", 300, "5-hour" },
        { "primary", 1440, "1-day" },
        { "primary", 2880, "2-day" },
        { "primary", 90, "90-minute" },
        { "primary", 120, "2-hour" },
        { "primary", std::nullopt, "primary" },
        { "seven_day", 10080, "weekly" },
        { "seven_day_", std::nullopt, "weekly ()" },
        { "seven_day_opus", std::nullopt, "weekly (Opus)" },
        { "seven_day_sonnet", std::nullopt, "weekly (Sonnet)" },
        { "seven_day_overage_included", std::nullopt, "weekly, extra usage included" },
        { "seven_day_claude_opus_4", std::nullopt, "weekly (claude opus 4)" },
        { "overage", 60, "extra usage" },
        { "seven_dayx", std::nullopt, "seven_dayx" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(limit_window_label(row.id, row.duration), row.label);
    }
    // The duration looks only at how the id begins, so "seven_dayx" counts as a week of 10080
    // minutes although its label above is not "weekly". The shorter "seven_da" does not match.
    EXPECT_EQ(limit_window_duration("five_hour"), 300u);
    EXPECT_EQ(limit_window_duration("seven_day"), 10080u);
    EXPECT_EQ(limit_window_duration("seven_dayx"), 10080u);
    EXPECT_EQ(limit_window_duration("seven_da"), std::nullopt);
    EXPECT_EQ(limit_window_duration("primary"), std::nullopt);
}

TEST(AcpProfileRecordsTest, ProfileTextValues)
{
    struct Case {
        std::string_view json_text;
        std::optional<std::string> expected;
    };
    // Surrounding white space is trimmed, including the Unicode spaces U+00A0 and U+2003, and a
    // text that is then empty counts as absent. A control character inside the text rejects the
    // whole value rather than being removed, and so does a JSON type other than string.
    Case const cases[] = {
        { R"("  a  ")", "a" },
        { "\"\\u00a0x\\u2003\"", "x" },
        { R"("")", std::nullopt },
        { R"("   ")", std::nullopt },
        { "\"a\\u0085b\"", std::nullopt },
        { "\"a\\u007fb\"", std::nullopt },
        { "\"a\\nb\"", std::nullopt },
        { R"(12)", std::nullopt },
        { R"(null)", std::nullopt },
        { "\"\\u00e9t\\u00e9\"", "\u00e9t\u00e9" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.json_text);
        auto const value = json(row.json_text);
        EXPECT_EQ(profile_text_value(&value), row.expected);
    }
    // The limit is inclusive: 512 characters are kept and 513 are rejected outright, not cut
    // short.
    Value const long_text = std::string(513, 'a');
    EXPECT_EQ(profile_text_value(&long_text), std::nullopt);
    Value const longest = std::string(512, 'a');
    EXPECT_EQ(profile_text_value(&longest), std::string(512, 'a'));
    // A null pointer stands for a member that is not there, so the result of a lookup can be
    // passed on without a check.
    EXPECT_EQ(profile_text_value(nullptr), std::nullopt);

    // The time is returned unsigned, so a clock before 1970 has to give 0. Converted directly, -5
    // would become an enormous number.
    EXPECT_EQ(unix_time_ms_now(common::ManualClock(-5)), 0u);
    EXPECT_EQ(unix_time_ms_now(common::ManualClock(1234)), 1234u);
}

TEST(AcpProfileRecordsTest, StatusJsonWritesOnlyWhatIsPresent)
{
    // Organization and plan are left unset and must not appear in the output, not even as null.
    // The window's "state":"ok", "unlimited":false and "limits_source":"probe" are not set here
    // either; they come from defaults and are always written along with their objects.
    ProfileStatus status { .state = "authenticated",
        .email = "a@b",
        .limits = ProfileLimits { .limits
            = { LimitWindow { .id = "five_hour", .label = "5-hour", .used_percent = 12.5, .duration_mins = 300 } },
            .credits = ProfileCredits { .has_credits = true },
            .observed_at_ms = 9 } };
    EXPECT_EQ(common::json::write(profile_status_to_json(status)),
        R"({"state":"authenticated","email":"a@b","limits":[{"id":"five_hour","label":"5-hour","used_percent":12.5,)"
        R"("duration_mins":300,"state":"ok"}],"credits":{"has_credits":true,"unlimited":false},"observed_at_ms":9,)"
        R"("limits_source":"probe"})");
    // An unknown status shrinks to its state alone, with no empty limits or credits.
    EXPECT_EQ(common::json::write(profile_status_to_json(ProfileStatus::unknown())), R"({"state":"unknown"})");
}

// Spot-checks each provider's row. std::get throws when a row holds another kind of probe or
// launch, so these lines also pin which kind each provider uses.
TEST(AcpProfileDescriptorTest, TableRows)
{
    ASSERT_EQ(PROFILE_DESCRIPTORS.size(), 3u);
    EXPECT_EQ(profile_descriptor(AuthProvider::Claude).provider, "claude");
    EXPECT_EQ(profile_descriptor(AuthProvider::Codex).provider, "codex");
    EXPECT_EQ(profile_descriptor(AuthProvider::Kimi).provider, "kimi");
    auto const& claude = std::get<CommandStatusProbe>(profile_descriptor(AuthProvider::Claude).status_probe);
    EXPECT_EQ(claude.program, "claude");
    // Calls the parser through the table to show that the row is wired to the Claude parser. Exit
    // code 1 together with loggedIn false is a valid "not logged in" answer, not a failed command.
    EXPECT_EQ(claude.parse(1, R"({"loggedIn":false})").state, "login_required");
    auto const& kimi = std::get<CustomStatusProbe>(profile_descriptor(AuthProvider::Kimi).status_probe);
    EXPECT_EQ(kimi.program, "kimi");
    EXPECT_EQ(kimi.args.size(), 6u);
    EXPECT_EQ(profile_descriptor(AuthProvider::Kimi).login_regions.size(), 2u);
    EXPECT_EQ(std::get<NativeLaunch>(profile_descriptor(AuthProvider::Kimi).acp_launch).program, "kimi");
    EXPECT_EQ(std::get<AdapterLaunch>(profile_descriptor(AuthProvider::Codex).acp_launch).package, "codex-acp");
    ASSERT_TRUE(profile_descriptor(AuthProvider::Claude).usage_probe);
    EXPECT_EQ(profile_descriptor(AuthProvider::Claude).usage_probe->args.size(), 10u);
    EXPECT_FALSE(profile_descriptor(AuthProvider::Codex).usage_probe);
    // KIMI_MODEL_ and KIMI_CODE_OAUTH_ match as prefixes, even with nothing after them, while a
    // name that merely continues KIMI_CODE_HOME does not match.
    EXPECT_TRUE(profile_descriptor(AuthProvider::Kimi).is_profile_env_var("KIMI_MODEL_X"));
    EXPECT_TRUE(profile_descriptor(AuthProvider::Kimi).is_profile_env_var("KIMI_CODE_OAUTH_"));
    EXPECT_FALSE(profile_descriptor(AuthProvider::Kimi).is_profile_env_var("KIMI_CODE_HOMEX"));
}

TEST(AcpClaudeProfileTest, AuthStatus)
{
    struct Case {
        std::uint32_t exit_code;
        std::string_view output;
        ProfileStatus expected;
    };
    auto const authenticated = [](std::optional<std::string> email = std::nullopt) {
        return ProfileStatus { .state = "authenticated", .email = std::move(email) };
    };
    // One character more than the longest e-mail that should be accepted, already in quotes so
    // that it can be pasted into the JSON below.
    std::string const long_email = "\"" + std::string(257, 'e') + "\"";
    // The state is decided strictly: a wrong exit code, a provider other than firstParty, a named
    // key source or a loggedIn that is not a boolean all give unknown. A null provider and an
    // empty key source count as absent. Details are treated more mildly: an e-mail with a line
    // break is dropped and the login stays valid. Unlike profile_text_value, this parser keeps
    // outer spaces and empty strings as they are.
    Case const cases[] = {
        { 1, R"({"loggedIn":false})", { .state = "login_required" } },
        { 2, R"({"loggedIn":false})", ProfileStatus::unknown() },
        { 0, R"({"loggedIn":true,"apiProvider":"firstParty","apiKeySource":""})", authenticated() },
        { 0, R"({"loggedIn":true,"apiKeySource":"ANTHROPIC_API_KEY"})", ProfileStatus::unknown() },
        { 0, R"({"loggedIn":true,"apiProvider":null})", authenticated() },
        { 0, R"({"loggedIn":true,"apiProvider":"bedrock"})", ProfileStatus::unknown() },
        { 0, R"({"loggedIn":"true"})", ProfileStatus::unknown() },
        { 0, "not json", ProfileStatus::unknown() },
        { 0, "[true]", ProfileStatus::unknown() },
        { 0, R"({"loggedIn":true,"email":"a\nb"})", authenticated() },
        { 0, R"({"loggedIn":true,"email":"  a@b  "})", authenticated("  a@b  ") },
        { 0, R"({"loggedIn":true,"email":""})", authenticated("") },
        { 0, R"({"loggedIn":true,"email":"a@b","orgName":"Org","subscriptionType":"max"})",
            { .state = "authenticated", .email = "a@b", .organization = "Org", .plan = "max" } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.output);
        EXPECT_EQ(parse_claude_auth_status(row.exit_code, row.output), row.expected);
    }
    // An overlong e-mail is left out in the same way, without turning the status into unknown.
    auto const with_long = std::string(R"({"loggedIn":true,"email":)") + long_email + "}";
    EXPECT_EQ(parse_claude_auth_status(0, with_long), authenticated());
}

TEST(AcpClaudeProfileTest, SettingsFiles)
{
    struct Case {
        std::string_view content;
        std::string_view expected;
    };
    // For apiKeyHelper only the empty string is harmless; null is refused just like a path. In
    // env, an empty value of a reserved name passes, but one value that is not a string, such as N
    // = 1, makes the whole env invalid. A document whose root is an array has no settings to
    // conflict with and passes.
    Case const cases[] = {
        { "[1,2]", "ok" },
        { R"({"apiKeyHelper":""})", "ok" },
        { R"({"apiKeyHelper":null})", "auth_profile_conflict: remove apiKeyHelper from Claude settings" },
        { R"({"apiKeyHelper":"/bin/key"})", "auth_profile_conflict: remove apiKeyHelper from Claude settings" },
        { R"({"env":{"ANTHROPIC_API_KEY":""}})", "ok" },
        { R"({"env":{"ANTHROPIC_BASE_URL":"https://x"}})",
            "auth_profile_conflict: remove ANTHROPIC_BASE_URL to use an ACP profile" },
        { R"({"env":{"CLAUDE_CODE_OAUTH_TOKEN":"t"}})",
            "auth_profile_conflict: remove CLAUDE_CODE_OAUTH_TOKEN to use an ACP profile" },
        { R"({"env":{"PATH":"/bin"}})", "ok" },
        { R"({"env":{"PATH":"/bin","N":1}})", "auth_profile_conflict: invalid env in Claude settings" },
        { R"({"env":null})", "auth_profile_conflict: invalid env in Claude settings" },
        { R"({"env":[]})", "auth_profile_conflict: invalid env in Claude settings" },
        { "{", "auth_profile_conflict: invalid Claude settings" },
    };
    zarn::test::TempFolder folder;
    for (auto const& row : cases) {
        SCOPED_TRACE(row.content);
        // Each row overwrites the same file, so no row sees the content of an earlier one.
        write_file(folder.path() / "settings.json", row.content);
        EXPECT_EQ(error_of(check_claude_settings_file(folder.path() / "settings.json")), row.expected);
    }
    // Having no settings file is the normal case and no conflict. This differs from a file that is
    // there but cannot be read, which is refused below.
    EXPECT_EQ(error_of(check_claude_settings_file(folder.path() / "missing.json")), "ok");
    // A file that exists but cannot be read (a folder of that name works also for root).
    std::filesystem::create_directories(folder.path() / "unreadable.json");
    EXPECT_EQ(error_of(check_claude_settings_file(folder.path() / "unreadable.json")),
        "auth_profile_conflict: cannot inspect Claude settings");
}

// Plants one conflicting file at a time, in each place the check looks, and removes it again, so
// that every refusal can only come from the file just written.
TEST(AcpClaudeProfileTest, TheCheckWalksFromTheWorkingFolderUp)
{
    zarn::test::TempFolder folder;
    auto const profile = folder.path() / "profile";
    auto const cwd = folder.path() / "home" / "project" / "sub";
    auto const managed = folder.path() / "etc" / "managed-settings.json";
    std::filesystem::create_directories(profile);
    std::filesystem::create_directories(cwd);
    // The path of the managed settings is passed in, so the test can place that file in its own
    // folder instead of depending on what the machine has installed.
    ProfileCheckSettings const settings { .claude_managed_settings = managed };
    // Captures by reference and reads the disk again on each call, so the same call reports a
    // different result after each change of files.
    auto const check = [&] { return error_of(check_config_conflicts(AuthProvider::Claude, profile, cwd, settings)); };
    std::string_view const conflict = R"({"env":{"ANTHROPIC_API_KEY":"k"}})";
    std::string const refused = "auth_profile_conflict: remove ANTHROPIC_API_KEY to use an ACP profile";

    EXPECT_EQ(check(), "ok");
    // Only settings.json is read in the profile itself.
    write_file(profile / "settings.local.json", conflict);
    EXPECT_EQ(check(), "ok");
    // The grandparent's local settings are read.
    write_file(folder.path() / "home" / ".claude" / "settings.local.json", conflict);
    EXPECT_EQ(check(), refused);
    std::filesystem::remove(folder.path() / "home" / ".claude" / "settings.local.json");
    write_file(cwd / ".claude" / "settings.json", R"({"apiKeyHelper":"x"})");
    EXPECT_EQ(check(), "auth_profile_conflict: remove apiKeyHelper from Claude settings");
    std::filesystem::remove(cwd / ".claude" / "settings.json");
    write_file(managed, conflict);
    EXPECT_EQ(check(), refused);
    std::filesystem::remove(managed);
    // The profile's settings.json is read too, and text that does not parse refuses the profile
    // instead of being skipped as empty.
    write_file(profile / "settings.json", "not json");
    EXPECT_EQ(check(), "auth_profile_conflict: invalid Claude settings");
}

TEST(AcpCodexProfileTest, ConfigurationTables)
{
    struct Case {
        std::string_view toml;
        std::string_view expected;
    };
    // The credential store must be stated as the string "file"; leaving it out is refused like a
    // wrong value. Naming the provider "openai" is fine, but redefining it is not. Nested profiles
    // are searched at any depth shown, so an override in profiles.a.profiles.b is found. An entry
    // in profiles that is not a table is ignored, while profiles itself must be one. A date as
    // model_provider is refused like a foreign name, and bytes that are not UTF-8 count as
    // unreadable rather than invalid.
    Case const cases[] = {
        { "cli_auth_credentials_store = \"file\"\n", "ok" },
        { "", "auth_profile_conflict: Codex profiles require cli_auth_credentials_store = file" },
        { "cli_auth_credentials_store = \"keyring\"\n",
            "auth_profile_conflict: Codex profiles require cli_auth_credentials_store = file" },
        { "cli_auth_credentials_store = 1\n",
            "auth_profile_conflict: Codex profiles require cli_auth_credentials_store = file" },
        { "cli_auth_credentials_store = \"file\"\nmodel_provider = \"openai\"\n", "ok" },
        { "cli_auth_credentials_store = \"file\"\nmodel_provider = \"ollama\"\n",
            "auth_profile_conflict: remove model_provider override from Codex settings" },
        { "cli_auth_credentials_store = \"file\"\n[model_providers.ollama]\nname = \"x\"\n", "ok" },
        { "cli_auth_credentials_store = \"file\"\n[model_providers.openai]\nname = \"x\"\n",
            "auth_profile_conflict: remove OpenAI provider overrides from Codex settings" },
        { "cli_auth_credentials_store = \"file\"\nopenai_base_url = \"https://x\"\n",
            "auth_profile_conflict: remove OpenAI provider overrides from Codex settings" },
        { "cli_auth_credentials_store = \"file\"\n[profiles.work]\nopenai_base_url = \"https://x\"\n",
            "auth_profile_conflict: remove OpenAI provider overrides from Codex settings" },
        { "cli_auth_credentials_store = \"file\"\n[profiles.a.profiles.b]\nmodel_provider = \"x\"\n",
            "auth_profile_conflict: remove model_provider override from Codex settings" },
        { "cli_auth_credentials_store = \"file\"\n[profiles.work]\ncli_auth_credentials_store = \"keyring\"\n",
            "auth_profile_conflict: remove cli_auth_credentials_store override from Codex settings" },
        { "cli_auth_credentials_store = \"file\"\nprofiles = \"x\"\n",
            "auth_profile_conflict: invalid Codex settings profiles" },
        { "cli_auth_credentials_store = \"file\"\n[profiles]\nwork = \"x\"\n", "ok" },
        { "cli_auth_credentials_store = \"file\"\nmodel_provider = 1979-05-27\n",
            "auth_profile_conflict: remove model_provider override from Codex settings" },
        { "cli_auth_credentials_store = ", "auth_profile_conflict: invalid Codex settings" },
        { "cli_auth_credentials_store = \"\xff\"\n", "auth_profile_conflict: cannot inspect Codex settings" },
    };
    zarn::test::TempFolder folder;
    auto const profile = folder.path() / "profile";
    auto const cwd = folder.path() / "work";
    std::filesystem::create_directories(cwd);
    for (auto const& row : cases) {
        SCOPED_TRACE(row.toml);
        write_file(profile / "config.toml", row.toml);
        EXPECT_EQ(error_of(check_config_conflicts(AuthProvider::Codex, profile, cwd)), row.expected);
    }
    // A missing file is an error here, unlike for Claude and Kimi, because without it nothing
    // states that credentials are kept in a file.
    std::filesystem::remove(profile / "config.toml");
    EXPECT_EQ(error_of(check_config_conflicts(AuthProvider::Codex, profile, cwd)),
        "auth_profile_conflict: missing Codex profile settings");
    // A folder with the file's name exists but cannot be read as a file, which gives a different
    // message from a missing one.
    std::filesystem::create_directories(profile / "config.toml");
    EXPECT_EQ(error_of(check_config_conflicts(AuthProvider::Codex, profile, cwd)),
        "auth_profile_conflict: cannot inspect Codex settings");
}

TEST(AcpCodexProfileTest, InitialiserAndProjectFiles)
{
    zarn::test::TempFolder folder;
    auto const profile = folder.path() / "profile";
    auto const cwd = folder.path() / "a" / "b" / "c";
    std::filesystem::create_directories(profile);
    std::filesystem::create_directories(cwd);
    // The initialiser's output must satisfy the conflict check, which the test confirms by running
    // the check on the fresh profile.
    ASSERT_EQ(error_of(init_codex_profile_dir(profile)), "ok");
    std::ifstream written(profile / "config.toml");
    std::string line((std::istreambuf_iterator<char>(written)), {});
    EXPECT_EQ(line, "cli_auth_credentials_store = \"file\"\n");
    EXPECT_EQ(error_of(check_config_conflicts(AuthProvider::Codex, profile, cwd)), "ok");

    // An existing file is left untouched, so running the initialiser again does not discard
    // settings the user has added.
    write_file(profile / "config.toml", "cli_auth_credentials_store = \"file\"\nmodel = \"m\"\n");
    EXPECT_EQ(error_of(init_codex_profile_dir(profile)), "ok");
    std::ifstream kept(profile / "config.toml");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}),
        "cli_auth_credentials_store = \"file\"\nmodel = \"m\"\n");
    // The profile folder has to exist beforehand: the initialiser reports an error and does not
    // create it.
    EXPECT_EQ(error_of(init_codex_profile_dir(folder.path() / "missing")), "cannot initialize Codex profile settings");

    // Three levels above the working folder.
    write_file(folder.path() / ".codex" / "config.toml", "model = \"gpt\"\n");
    // A project file need not name the credential store; that duty belongs to the profile's file
    // alone. It only must not contradict it, as the "keyring" value below does.
    EXPECT_EQ(error_of(check_config_conflicts(AuthProvider::Codex, profile, cwd)), "ok");
    write_file(folder.path() / ".codex" / "config.toml", "cli_auth_credentials_store = \"keyring\"\n");
    EXPECT_EQ(error_of(check_config_conflicts(AuthProvider::Codex, profile, cwd)),
        "auth_profile_conflict: remove cli_auth_credentials_store override from Codex settings");
}

TEST(AcpCodexProfileTest, LaunchOverrides)
{
    struct Case {
        std::vector<std::string> args;
        bool is_refused;
    };
    // Short options match by prefix because a value may be attached, as in "-pwork" or
    // "-cmodel=x". Long options must match in full or be followed by "=", so "--ossx" passes while
    // "--oss" is refused. The empty argument checks that looking at the first characters copes
    // with a text that has none.
    Case const cases[] = {
        { { "--model", "gpt-5" }, false },
        { { "", "x" }, false },
        { { "-c" }, true },
        { { "-p" }, true },
        { { "-pwork" }, true },
        { { "-cmodel=x" }, true },
        { { "--config=model=x" }, true },
        { { "--config" }, true },
        { { "--profile" }, true },
        { { "--profile=work" }, true },
        { { "--local-provider=ollama" }, true },
        { { "--oss" }, true },
        { { "--ossx" }, false },
    };
    for (auto const& row : cases) {
        // front() needs at least one argument, so a new row must not have an empty list.
        SCOPED_TRACE(row.args.front());
        auto const result = check_codex_launch_overrides(row.args);
        EXPECT_EQ(!result, row.is_refused);
        if (!result) {
            EXPECT_EQ(result.error(),
                "auth_profile_conflict: use Codex profile settings instead of adapter configuration overrides");
        }
    }
}

TEST(AcpKimiProfileTest, ConfigurationRules)
{
    // Taken from the endpoint constants, so that the rows follow a change of address. The copies
    // are std::string because the rows below are built with "+".
    std::string const base(kimi_global_endpoints.coding_api_base);
    std::string const mainland_host(kimi_mainland_endpoints.oauth_host);
    struct Case {
        std::string toml;
        std::string_view expected;
    };
    // The provider's name contains a colon, which TOML allows in a key only within quotes. The
    // OAuth table goes below the provider's table, so rows starting from oauth set members of the
    // inner one.
    std::string const provider = "[providers.\"managed:kimi-code\"]\n";
    std::string const oauth = provider + "[providers.\"managed:kimi-code\".oauth]\n";
    // Besides the plain key, a key with the "env" suffix is accepted when exactly 16 hex digits
    // follow, in either case: "0123456789abcDEF" passes, 15 digits or a final "g" do not. A host
    // may be one of the known ones, and the spelling oauthHost is checked like oauth_host. Empty
    // overrides such as api_key = "" or env = {} are harmless. The base URL may end in one extra
    // slash, but not two.
    Case const cases[] = {
        { "", "ok" },
        { oauth + "key = \"oauth/kimi-code\"\nstorage = \"file\"\n", "ok" },
        { oauth + "key = \"oauth/kimi-code\"\nstorage = \"keychain\"\n",
            "auth_profile_conflict: Kimi OAuth must use the profile's local credential store" },
        { oauth + "key = \"oauth/kimi-code-env-0123456789abcDEF\"\nstorage = \"file\"\n", "ok" },
        { oauth + "key = \"oauth/kimi-code-env-0123456789abcDE\"\nstorage = \"file\"\n",
            "auth_profile_conflict: Kimi OAuth must use the profile's local credential store" },
        { oauth + "key = \"oauth/kimi-code-env-0123456789abcDEg\"\nstorage = \"file\"\n",
            "auth_profile_conflict: Kimi OAuth must use the profile's local credential store" },
        { oauth + "key = \"oauth/kimi-code\"\nstorage = \"file\"\noauth_host = \"" + mainland_host + "\"\n", "ok" },
        { oauth + "key = \"oauth/kimi-code\"\nstorage = \"file\"\noauthHost = \"https://evil\"\n",
            "auth_profile_conflict: Kimi OAuth must use the profile's local credential store" },
        { provider + "oauth = \"x\"\n",
            "auth_profile_conflict: Kimi OAuth must use the profile's local credential store" },
        { provider + "api_key = \"\"\n", "ok" },
        { provider + "api_key = \"sk\"\n", "auth_profile_conflict: remove api_key from Kimi profile settings" },
        { provider + "api_key = 1\n", "auth_profile_conflict: remove api_key from Kimi profile settings" },
        { provider + "env = {}\n", "ok" },
        { provider + "custom_headers = { a = \"b\" }\n",
            "auth_profile_conflict: remove custom_headers from Kimi profile settings" },
        { provider + "base_url = \"" + base + "\"\n", "ok" },
        { provider + "base_url = \"" + base + "/\"\n", "ok" },
        { provider + "base_url = \"" + base + "//\"\n", "auth_profile_conflict: remove the Kimi endpoint override" },
        { provider + "base_url = \"" + base + "/x\"\n", "auth_profile_conflict: remove the Kimi endpoint override" },
        { "[providers.openai]\n", "auth_profile_conflict: Kimi profiles require the managed Kimi Code provider" },
        { "providers = \"x\"\n", "auth_profile_conflict: invalid Kimi providers" },
        { "services = \"x\"\n", "auth_profile_conflict: invalid Kimi settings" },
        { "[models.k2]\nmodel = \"k\"\n", "ok" },
        { "[models.k2]\nprovider = \"openai\"\n",
            "auth_profile_conflict: Kimi models must use the profile's managed provider" },
        { "[services.search]\nprovider = \"managed:kimi-code\"\napi_key = \"k\"\n",
            "auth_profile_conflict: remove api_key from Kimi profile settings" },
        { "[x", "auth_profile_conflict: invalid Kimi settings" },
        { "a = \"\xc3\"\n", "auth_profile_conflict: cannot inspect Kimi settings" },
    };
    zarn::test::TempFolder folder;
    for (auto const& row : cases) {
        SCOPED_TRACE(row.toml);
        write_file(folder.path() / "config.toml", row.toml);
        // The working folder does not exist, which shows that the verdict for Kimi comes from the
        // profile folder alone.
        EXPECT_EQ(error_of(check_config_conflicts(AuthProvider::Kimi, folder.path(), "/nowhere")), row.expected);
    }
    std::filesystem::remove(folder.path() / "config.toml");
    EXPECT_EQ(error_of(check_config_conflicts(AuthProvider::Kimi, folder.path(), "/nowhere")), "ok");
    // The mere presence of config.json is refused, even when it is empty, so settings cannot sit
    // in a file that the TOML rules do not cover.
    write_file(folder.path() / "config.json", "");
    EXPECT_EQ(error_of(check_config_conflicts(AuthProvider::Kimi, folder.path(), "/nowhere")),
        "auth_profile_conflict: use config.toml for Kimi profiles");
    // config.json has to go first; its own refusal would otherwise hide the message expected for
    // the unreadable config.toml.
    std::filesystem::remove(folder.path() / "config.json");
    std::filesystem::create_directories(folder.path() / "config.toml");
    EXPECT_EQ(error_of(check_config_conflicts(AuthProvider::Kimi, folder.path(), "/nowhere")),
        "auth_profile_conflict: cannot inspect Kimi settings");
}

TEST(AcpKimiProfileTest, LaunchOverrides)
{
    struct Case {
        std::vector<std::string> args;
        bool is_refused;
    };
    // Every argument is examined, not just the first, so "--config=/x.toml" is found after "acp".
    // As with Codex, a longer name such as "--regions" is a different option and passes, and
    // choosing a model is allowed.
    Case const cases[] = {
        { { "acp", "--model=k2" }, false },
        { { "acp", "--config=/x.toml" }, true },
        { { "--region" }, true },
        { { "--login" }, true },
        { { "--config-file", "x" }, true },
        { { "--regions" }, false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.args.front());
        auto const result = check_kimi_launch_overrides(row.args);
        EXPECT_EQ(!result, row.is_refused);
    }
    // Asks the function directly, where the table test goes through the descriptor; both must give
    // the same verdict for KIMI_CODE_HOMEX.
    EXPECT_TRUE(kimi_is_profile_env_var("KIMI_MODEL_NAME"));
    EXPECT_TRUE(kimi_is_profile_env_var("KIMI_CODE_OAUTH_HOST"));
    EXPECT_FALSE(kimi_is_profile_env_var("KIMI_CODE_HOMEX"));
}

}
}
