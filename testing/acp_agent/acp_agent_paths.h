// Where the test agents live: the scripted python3 agent and the example agent on the ACP SDK
// (installed by scripts/setup into the shared dependency folder).
#pragma once

#include <filesystem>

namespace zarn::test {

inline std::filesystem::path scripted_acp_agent_path()
{
    return std::filesystem::path(ZARN_TESTING_SOURCE_DIR) / "acp_agent" / "scripted_agent.py";
}

}
