// The public root certificate authorities that the cloud link trusts for "wss" (and the agents
// endpoint for https): Debian's ca-certificates bundle as it was when the program was built,
// embedded in the program so that the trust does not depend on the machine's certificate store.
#pragma once

#include <string_view>

namespace zarn::edge {

// The bundle as PEM text: the certificates one after the other.
std::string_view ws_root_certificates_pem();

}
