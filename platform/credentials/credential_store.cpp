/*
 * Builds the message for a credential failure by putting a prefix chosen by its kind before the
 * cause, which is kept unchanged.
 */
#include "platform/credentials/credential_store.h"

namespace zarn::platform::credentials {

std::string credential_error_text(CredentialFailure failure, std::string_view cause)
{
    switch (failure) {
    case CredentialFailure::NoStorageAccess:
        return "Couldn't access platform secure storage: " + std::string(cause);
    case CredentialFailure::PlatformFailure:
        break;
    }
    return "Platform secure storage failure: " + std::string(cause);
}

}
