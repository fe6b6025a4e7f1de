// What an authenticated HTTP request gives back to the cloud: the status and whether it counts as
// a success, nothing of the response's headers or content.
#pragma once

#include <cstdint>
#include <string>

namespace zarn::edge::secrets {

struct HttpStatusResult {
    std::uint16_t status = 0;
    // A status from 200 to 299.
    bool is_success = false;

    static HttpStatusResult of(std::uint16_t status)
    {
        return HttpStatusResult { .status = status, .is_success = status >= 200 && status <= 299 };
    }
    bool operator==(HttpStatusResult const&) const = default;
};

// {"status":<code>,"success":<true|false>}, no spaces.
std::string write_http_status_result(HttpStatusResult const& result);

}
