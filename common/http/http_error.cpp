/*
 * Maps error kinds to fixed lower-case words; the views point at string literals, so they stay
 * valid for the whole run.
 */
#include "common/http/http_error.h"

namespace zarn::common::http {

std::string_view http_error_kind_name(HttpErrorKind kind)
{
    switch (kind) {
    case HttpErrorKind::Connect:
        return "connect";
    case HttpErrorKind::Timeout:
        return "timeout";
    case HttpErrorKind::Tls:
        return "tls";
    case HttpErrorKind::TooManyRedirects:
        return "too many redirects";
    case HttpErrorKind::RefusedRedirect:
        return "refused redirect";
    case HttpErrorKind::RefusedPeer:
        return "refused peer";
    case HttpErrorKind::BodyTooLarge:
        return "body too large";
    case HttpErrorKind::Cancelled:
        return "cancelled";
    case HttpErrorKind::InvalidRequest:
        return "invalid request";
    case HttpErrorKind::Other:
        return "other";
    }
    // Reached only by a value that matches no enumerator. Without a default label, compilers can
    // warn about a kind the switch lacks.
    return "other";
}

}
