// Errors are values: every fallible call returns Result<T> (a value or the
// message text) or Status. The message is the whole payload; its class is its
// prefix ("unsupported: ", "semantic: ", "resource-limit: ", ...). Exceptions
// are reserved for faults (the engine's "panic") and are caught at the module
// boundary and in worker threads.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quorlix {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> Err(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}
inline Status Ok() { return {}; }

}  // namespace quorlix

#define QX_CONCAT_INNER(a, b) a##b
#define QX_CONCAT(a, b) QX_CONCAT_INNER(a, b)

// Propagates the error of a Result/Status expression to the caller.
#define QX_RETURN_IF_ERROR(expr)                                 \
  do {                                                           \
    auto&& _qx_status = (expr);                                  \
    if (!_qx_status) return ::quorlix::Err(std::move(_qx_status).error()); \
  } while (0)

#define QX_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)         \
  auto tmp = (expr);                                     \
  if (!tmp) return ::quorlix::Err(std::move(tmp).error()); \
  lhs = std::move(*tmp)

// `QX_ASSIGN_OR_RETURN(auto x, f());` declares x from f()'s value or returns
// f()'s error.
#define QX_ASSIGN_OR_RETURN(lhs, expr) \
  QX_ASSIGN_OR_RETURN_IMPL(QX_CONCAT(_qx_result_, __LINE__), lhs, expr)
