/*
 * Reads, writes and removes secrets through libsecret's blocking calls, all using one schema and
 * the same two attributes as the key. Each method copies its arguments into terminated strings,
 * makes one libsecret call and looks at the GError it left. Failures go through error_text(),
 * which sorts them into "no access" and "platform failure". The store object has no state of its
 * own; small owner structs release what libsecret hands out on every return path.
 */
#include "platform/credentials/credential_store_secret.h"

#include <libsecret/secret.h>

#include <string>
#include <utility>

namespace zarn::platform::credentials {

namespace {

SecretSchema const* schema()
{
    // One static instance serves all calls. With SECRET_SCHEMA_NONE the schema name takes part in
    // matching, so changing the name or an attribute name would leave entries stored earlier
    // unfindable. The entry with the null name ends the attribute list.
    static SecretSchema const instance = {
        credential_schema_name.data(),
        SECRET_SCHEMA_NONE,
        {
            { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { "username", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &instance;
}

// Starts as null because GLib expects an empty error slot, and frees whatever the call put there.
struct ErrorOwner {
    GError* error = nullptr;
    ~ErrorOwner()
    {
        if (error != nullptr)
            g_error_free(error);
    }
};

// Holds one reference to a libsecret value and gives it back at the end of the scope.
struct ValueOwner {
    SecretValue* value = nullptr;
    ~ValueOwner()
    {
        if (value != nullptr)
            secret_value_unref(value);
    }
};

bool is_service_unreachable(GError const* error)
{
    if (error->domain == G_IO_ERROR)
        return error->code != G_IO_ERROR_CANCELLED;
    if (error->domain != G_DBUS_ERROR)
        return false;
    // These codes mean that nobody owns the bus name, that the bus cannot be reached or that
    // starting the service failed. Other bus errors, G_DBUS_ERROR_NO_REPLY for one, return false
    // and become a PlatformFailure.
    switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
    default:
        return false;
    }
}

// The store's error text for a libsecret failure. The message of a remote D-Bus error loses its
// "GDBus.Error:name: " prefix; it never holds a value, only names and reasons.
std::string error_text(GError* error)
{
    // set_password() can get here without an error object, when the store call returns FALSE and
    // sets none.
    if (error == nullptr)
        return credential_error_text(CredentialFailure::PlatformFailure, "unknown error");
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        return credential_error_text(CredentialFailure::NoStorageAccess, credential_locked_cause);
    bool const unreachable = is_service_unreachable(error);
    // Stripping edits the message in place, which is why the parameter is not const.
    // "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name …" becomes "The name …",
    // and the missing-service prefix is then put before it.
    if (g_dbus_error_is_remote_error(error))
        g_dbus_error_strip_remote_error(error);
    std::string message = error->message != nullptr ? error->message : "unknown error";
    if (unreachable)
        return credential_error_text(
            CredentialFailure::NoStorageAccess, std::string(credential_service_missing_prefix) + message);
    return credential_error_text(CredentialFailure::PlatformFailure, message);
}

class SecretServiceStore final : public CredentialStore {
public:
    std::expected<std::optional<SecretText>, std::string> get_password(
        std::string_view service, std::string_view user) override
    {
        // A string_view need not end in a NUL, but libsecret takes the attributes as C strings, in
        // a variable argument list closed by nullptr.
        std::string const service_text(service);
        std::string const user_text(user);
        ErrorOwner failure;
        ValueOwner found { secret_password_lookup_binary_sync(schema(), nullptr, &failure.error, "service",
            service_text.c_str(), "username", user_text.c_str(), nullptr) };
        // The error is checked before the value, since a null value comes back both for a failure
        // and for an entry that does not exist.
        if (failure.error != nullptr)
            return std::unexpected(error_text(failure.error));
        if (found.value == nullptr)
            return std::optional<SecretText>();
        gsize length = 0;
        gchar const* bytes = secret_value_get(found.value, &length);
        // The bytes belong to the libsecret value, so they are copied into the result before found
        // releases it. The explicit length keeps NUL bytes inside the secret.
        return std::optional<SecretText>(SecretText(std::string_view(bytes, length)));
    }

    std::expected<void, std::string> set_password(
        std::string_view service, std::string_view user, std::string_view value) override
    {
        std::string const service_text(service);
        std::string const user_text(user);
        // The label is what a keyring browser shows; it names the entry, never the value.
        std::string const label = user_text + "." + service_text;
        // secret_value_new copies the bytes into libsecret's wiped memory.
        ValueOwner secret { secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain") };
        ErrorOwner failure;
        gboolean const stored
            = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.value,
                nullptr, &failure.error, "service", service_text.c_str(), "username", user_text.c_str(), nullptr);
        if (!stored || failure.error != nullptr)
            return std::unexpected(error_text(failure.error));
        return {};
    }

    std::expected<void, std::string> delete_credential(std::string_view service, std::string_view user) override
    {
        std::string const service_text(service);
        std::string const user_text(user);
        ErrorOwner failure;
        // FALSE without an error means there was no such entry, which is success here.
        (void)secret_password_clear_sync(
            schema(), nullptr, &failure.error, "service", service_text.c_str(), "username", user_text.c_str(), nullptr);
        // Only the error tells a failure from a missing entry, so deleting the same entry twice
        // succeeds both times.
        if (failure.error != nullptr)
            return std::unexpected(error_text(failure.error));
        return {};
    }
};

}

std::shared_ptr<CredentialStore> make_secret_service_store()
{
    return std::make_shared<SecretServiceStore>();
}

}
