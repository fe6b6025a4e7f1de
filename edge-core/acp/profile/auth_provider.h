// The authentication providers an agent profile can belong to, in their fixed order.
#pragma once

namespace zarn::edge::acp {

enum class AuthProvider {
    Claude,
    Codex,
    Kimi,
};

}
