/*
 * Formats a status result as JSON: 404 with a false flag gives {"status":404,"success":false}.
 */
#include "edge-core/secrets/http/secret_http_response.h"

#include <fmt/format.h>

namespace zarn::edge::secrets {

std::string write_http_status_result(HttpStatusResult const& result)
{
    return fmt::format(R"({{"status":{},"success":{}}})", result.status, result.is_success);
}

}
