// TRY: unwrap a std::expected or return its error from the enclosing function.
//
//     auto file = TRY(open_config(path));
//
// The error is returned as std::unexpected, so the enclosing function's expected type only needs
// an error type constructible from the inner one. Uses a GNU statement expression, which g++ and
// clang accept. Never put co_await inside TRY: g++ 12 miscompiles a co_await in a statement
// expression. Await into a local first, then test it.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#define TRY(expression)                                                  \
    ({                                                                   \
        auto&& _zarn_try_result = (expression);                          \
        if (!_zarn_try_result) [[unlikely]]                              \
            return std::unexpected(std::move(_zarn_try_result).error()); \
        ::zarn::common::detail::try_value(std::move(_zarn_try_result));  \
    })

namespace zarn::common::detail {

// Returns the value by move, never a reference into the statement expression's temporary.
template <typename T, typename E>
T try_value(std::expected<T, E>&& result)
{
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

}
