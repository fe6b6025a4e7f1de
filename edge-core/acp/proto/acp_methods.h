// Every ACP method and message name that crosses the boundary to an agent process, in one place.
// Nothing else in the edge core spells these names; the connection itself knows none of them.
//
// Direction, kind and sender:
//   system → agent   request       initialize, session/new, session/load, session/prompt,
//                                  session/set_mode, session/set_config_option, session/close
//   system → agent   notification  session/cancel; initialized (the Codex app server's handshake)
//   agent → system   notification  session/update
//   agent → system   request       session/request_permission (answered by the creator's handler;
//                                  every other agent request is answered "Method not found")
#pragma once

#include <array>
#include <string_view>

namespace zarn::edge::acp::method {

inline constexpr std::string_view initialize = "initialize";
inline constexpr std::string_view initialized = "initialized";
inline constexpr std::string_view session_new = "session/new";
inline constexpr std::string_view session_load = "session/load";
inline constexpr std::string_view session_prompt = "session/prompt";
inline constexpr std::string_view session_cancel = "session/cancel";
inline constexpr std::string_view session_set_mode = "session/set_mode";
inline constexpr std::string_view session_set_config_option = "session/set_config_option";
inline constexpr std::string_view session_close = "session/close";
inline constexpr std::string_view session_update = "session/update";
inline constexpr std::string_view session_request_permission = "session/request_permission";

inline constexpr std::array all = {
    initialize,
    initialized,
    session_new,
    session_load,
    session_prompt,
    session_cancel,
    session_set_mode,
    session_set_config_option,
    session_close,
    session_update,
    session_request_permission,
};

}
