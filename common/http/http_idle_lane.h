// One idle transfer lane of HttpConnectionPool. Only the HTTP client's own sources include this.
#pragma once

#include "common/http/curl_handles.h"

namespace zarn::common::http {

struct IdleLane {
    curl::Easy easy;
    curl::Multi multi;
};

}
