// One request's transfer for a caller that drives libcurl's waiting itself (HttpMulti,
// http_multi.h): the transfer sets up its easy handle for each hop, the caller adds the handle to
// its multi handle, and tells the transfer how the hop ended. Redirects, their checks, the peer
// check and the error texts are those of run_transfer (http_transfer.h); only the waiting moves.
// Only the HTTP client's own sources include this.
//
// Threads: one caller at a time; the request's callbacks run inside that caller's libcurl calls.
#pragma once

#include "common/http/curl_handles.h"
#include "common/http/http_error.h"
#include "common/http/http_request.h"
#include "common/http/http_response.h"
#include "common/http/http_transfer.h"

#include <expected>
#include <memory>
#include <variant>

namespace zarn::common::http {

class SteppedTransfer {
public:
    // The handle of the hop to add to the multi handle, or the transfer's end.
    using Step = std::variant<CURL*, std::expected<HttpResponse, HttpError>>;

    SteppedTransfer(HttpRequest request, std::shared_ptr<TransferControl> control);
    ~SteppedTransfer();
    SteppedTransfer(SteppedTransfer const&) = delete;
    SteppedTransfer& operator=(SteppedTransfer const&) = delete;

    // Sets the transfer up on `reused` (a handle an earlier transfer gave back) or a new handle,
    // and starts the first hop.
    Step start(curl::Easy reused);
    // libcurl ended the hop with `result`, and the caller has taken the handle out of its multi.
    Step hop_ended(CURLcode result);
    // The caller took the handle out of its multi after the control was cancelled.
    std::expected<HttpResponse, HttpError> cancelled();
    // After a whole answer: the handle, reset, for another transfer on the same multi handle.
    curl::Easy take_reusable_easy();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}
