// The credential store on the desktop's Secret Service (gnome-keyring, KWallet's bridge, …)
// through libsecret, on the session bus of this process (DBUS_SESSION_BUS_ADDRESS).
//
// Every entry of the program is an item of one schema, credential_schema_name, with the string
// attributes "service" and "username", in the default collection (the user's login keyring).
// Values are stored as "text/plain" bytes, so any text, NUL bytes included, round-trips.
// libsecret keeps the values it handles in its own wiped memory; our copies are SecretText.
//
// Thread rules: see credential_store.h. libsecret's synchronous calls run their own main context,
// so this may be called on the UI thread as well as on pool threads.
#pragma once

#include "platform/credentials/credential_store.h"

#include <memory>
#include <string_view>

namespace zarn::platform::credentials {

// The libsecret schema name of every entry the program keeps.
inline constexpr std::string_view credential_schema_name = "dev.zarn.edge.Credential";

// A store on the session bus's Secret Service. Creating it contacts nothing: a missing service is
// reported by the first call.
std::shared_ptr<CredentialStore> make_secret_service_store();

}
