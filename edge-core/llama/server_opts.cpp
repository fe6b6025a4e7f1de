/*
 * Turns a JSON value into ServerOpts by reading three required members in a fixed order, so the
 * first one that fails decides the error text returned.
 */
#include "edge-core/llama/server_opts.h"

#include "common/json/object_reader.h"
#include "common/try.h"

namespace zarn::edge {

std::expected<ServerOpts, std::string> read_server_opts(common::json::Value const& value)
{
    auto const reader = TRY(common::json::ObjectReader::create(value, "struct ServerOpts"));
    ServerOpts opts;
    opts.ctx_size = TRY(reader.required<std::uint32_t>("ctxSize"));
    opts.flash_attn = TRY(reader.required<std::string>("flashAttn"));
    opts.kv_cache_type = TRY(reader.required<std::string>("kvCacheType"));
    return opts;
}

}
