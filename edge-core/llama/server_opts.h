// ServerOpts: the options that, with the model file, decide which llama server is wanted. The
// strings go to the server unchanged and are never validated; comparisons are exact.
//
// The command-argument form is {"ctxSize": u32, "flashAttn": string, "kvCacheType": string}: all
// three members required, other members ignored. Plain values; any thread.
#pragma once

#include "common/json/json_fwd.h"

#include <cstdint>
#include <expected>
#include <string>

namespace zarn::edge {

struct ServerOpts {
    // Context size in tokens ("--ctx-size").
    std::uint32_t ctx_size = 16384;
    // Flash-attention mode ("--flash-attn") while the KV cache type is "f16".
    std::string flash_attn = "auto";
    // KV cache type; anything but "f16" is passed as "--cache-type-k"/"--cache-type-v" and turns
    // flash attention on.
    std::string kv_cache_type = "f16";

    friend bool operator==(ServerOpts const&, ServerOpts const&) = default;
};

inline ServerOpts server_opts_default()
{
    return {};
}

// Reads the argument form. Errors are the JSON readers' texts ("missing field `kvCacheType`",
// "invalid type: …"); a repeated member is refused by the command's argument reader before this.
std::expected<ServerOpts, std::string> read_server_opts(common::json::Value const& value);

}
