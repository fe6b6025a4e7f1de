/*
 * Reads one field of a secret from the OS keyring and sets the naming and encoding rules for its
 * entries. The locator yields an entry id and from it the user name, while the vault folder yields
 * the service name. The entry under that pair is a JSON object of strings, which
 * encode_native_values writes and select_native_value searches. native_backend_call chains the
 * steps: permit and locator check first, then path lookup, keyring read and parsing on a blocking
 * executor.
 */
#include "edge-core/secrets/native_backend.h"

#include "common/async/spawn_blocking.h"
#include "common/crypto/sha256.h"
#include "common/json/json_pull_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"

#include <system_error>
#include <utility>

namespace zarn::edge::secrets {

namespace {

using platform::credentials::SecretText;
using platform::credentials::wipe_string;

std::unexpected<std::string> failure(std::string_view text)
{
    return std::unexpected(std::string(text));
}

// The string a reader built for a value, wiped once the caller is done with it.
struct ValueWiper {
    common::json::Value& value;
    ~ValueWiper()
    {
        if (value.is_string())
            wipe_string(value.get_ref<std::string&>());
    }
};

}

bool is_native_entry_id(std::string_view id)
{
    if (id.size() != 32)
        return false;
    for (char const c : id) {
        // Upper-case digits are refused, so an id has a single spelling; the clean-up relies on
        // this when it compares locators as plain text.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::expected<std::string, std::string> parse_native_locator(std::string_view locator)
{
    // The exact length is required, so the substr below leaves 32 characters, with nothing before
    // or after the id.
    if (locator.size() != native_locator_prefix.size() + 32 || !locator.starts_with(native_locator_prefix))
        return failure(native_locator_invalid_text);
    std::string_view const id = locator.substr(native_locator_prefix.size());
    if (!is_native_entry_id(id))
        return failure(native_locator_invalid_text);
    return std::string(id);
}

std::expected<std::optional<std::string>, std::string> native_entry_id(
    std::string_view provider, std::string_view locator)
{
    // Another provider or an empty locator is a success without an id; a malformed native locator
    // is an error.
    if (provider != "native" || locator.empty())
        return std::optional<std::string> {};
    auto id = parse_native_locator(locator);
    if (!id)
        return std::unexpected(std::move(id).error());
    return std::optional<std::string>(std::move(*id));
}

std::expected<std::string, std::string> native_vault_service_name(
    std::string_view keychain_service, std::filesystem::path const& vault_folder)
{
    std::error_code error;
    // Resolves symbolic links and relative parts, so different paths to one folder give the same
    // hash and reach the same entries. It fails when the folder does not exist.
    std::filesystem::path const canonical = std::filesystem::canonical(vault_folder, error);
    if (error)
        return failure(native_host_folder_unavailable_text);
    std::string name(keychain_service);
    name += '.';
    name += native_service_infix;
    name += common::crypto::sha256_hex(std::string_view(canonical.native()));
    return name;
}

std::string native_user_name(std::string_view id)
{
    return std::string(native_user_prefix) + std::string(id);
}

SecretText encode_native_values(NativeValues const& values)
{
    // At most six bytes per input byte (\u00XX), two quotes, a colon and a comma per text.
    std::size_t bound = 2;
    for (auto const& [name, value] : values)
        bound += 6 * (name.size() + value.view().size()) + 6;
    std::string text;
    // For the name "ab" and the value "xyz" the bound is 2 + 6 * 5 + 6 = 38, while the text takes
    // 12 bytes. Staying within it keeps the text in one buffer, which the wipe below then clears.
    text.reserve(bound);
    text += '{';
    for (auto const& [name, value] : values) {
        // A size of 1 means that only the opening brace is there, so the first member gets no
        // comma.
        if (text.size() > 1)
            text += ',';
        common::json::append_string(text, name);
        text += ':';
        common::json::append_string(text, value.view());
    }
    text += '}';
    SecretText encoded(text);
    wipe_string(text);
    return encoded;
}

std::expected<SecretText, std::string> select_native_value(
    std::string_view stored, std::string_view field, NativeVaultLimits const& limits)
{
    // Checked before parsing, so an oversized entry costs no parsing work; a text exactly at the
    // limit passes.
    if (stored.size() > limits.stored_text_max_bytes)
        return failure(native_too_large_text);

    common::json::PullReader reader(stored);
    std::optional<SecretText> found;
    if (!reader.begin_object())
        return failure(native_invalid_data_text);
    // Goes on to the end of the object even after a match, so a malformed or non-string member
    // further on still refuses the whole entry.
    for (;;) {
        auto name = reader.next_member();
        if (!name)
            return failure(native_invalid_data_text);
        if (!*name)
            break;
        auto kind = reader.peek_kind();
        if (!kind || *kind != common::json::PullReader::Kind::String)
            return failure(native_invalid_data_text);
        auto value = reader.read_value();
        if (!value)
            return failure(native_invalid_data_text);
        // Declared after `value`, so it is destroyed first, while the string still exists. It runs
        // on each turn, so fields that were not asked for are wiped too.
        ValueWiper const wiper { *value };
        // A key given twice: the later value counts.
        if (**name == field)
            found.emplace(value->get_ref<std::string const&>());
    }
    // Comes before the test of `found`, so damaged data is reported as invalid rather than as a
    // missing field.
    if (!reader.finish())
        return failure(native_invalid_data_text);
    if (!found)
        return failure(native_field_absent_text);
    return std::move(*found);
}

boost::asio::awaitable<std::expected<SecretText, std::string>> native_backend_call(
    NativeVaultServices const& services, std::filesystem::path vault_folder, std::string locator, std::string field)
{
    auto permit = services.read_permits->try_acquire();
    if (!permit)
        co_return failure(native_busy_text);
    auto id = parse_native_locator(locator);
    if (!id)
        co_return std::unexpected(std::move(id).error());

    // The permit travels with the blocking work and goes when that work ends, whether or not
    // anybody still waits for it.
    auto read = [store = services.store, keychain_service = services.keychain_service, limits = services.limits,
                    vault_folder = std::move(vault_folder), user = native_user_name(*id), field = std::move(field),
                    permit = std::move(*permit)]() mutable -> std::expected<SecretText, std::string> {
        // Moved into a local, so that the permit ends with this call and not with the closure,
        // which may live longer.
        auto const held = std::move(permit);
        auto service = native_vault_service_name(keychain_service, vault_folder);
        if (!service)
            return std::unexpected(std::move(service).error());
        // The outer level tells whether the keyring answered, the inner one whether it holds the
        // entry; each has its own error text.
        auto stored = store->get_password(*service, user);
        if (!stored)
            return failure(native_unavailable_text);
        if (!*stored)
            return failure(native_absent_text);
        return select_native_value((*stored)->view(), field, limits);
    };
    auto outcome = co_await common::async::spawn_blocking(services.blocking_executor, std::move(read));
    // The outer failure means that the blocking work gave no result. An error from the read itself
    // is inside `*outcome` and is passed on unchanged.
    if (!outcome)
        co_return failure(native_stopped_text);
    co_return std::move(*outcome);
}

}
