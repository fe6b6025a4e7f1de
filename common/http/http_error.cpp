#include "common/http/http_error.h"

namespace zarn::common::http {

std::string_view http_error_kind_name(HttpErrorKind kind)
{
    switch (kind) {
    case HttpErrorKind::connect:
        return "connect";
    case HttpErrorKind::timeout:
        return "timeout";
    case HttpErrorKind::tls:
        return "tls";
    case HttpErrorKind::too_many_redirects:
        return "too many redirects";
    case HttpErrorKind::refused_redirect:
        return "refused redirect";
    case HttpErrorKind::refused_peer:
        return "refused peer";
    case HttpErrorKind::body_too_large:
        return "body too large";
    case HttpErrorKind::cancelled:
        return "cancelled";
    case HttpErrorKind::invalid_request:
        return "invalid request";
    case HttpErrorKind::other:
        return "other";
    }
    return "other";
}

}
