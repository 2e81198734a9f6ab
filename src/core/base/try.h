// The early return shared by every module whose failures are std::expected values: the error of a
// failed step is handed to the caller unchanged, whatever the module's error type.
#pragma once

#include <expected>
#include <utility>

// Inside a function returning std::expected<_, E>: evaluate `expr` (a std::expected with error
// type E) and return its error.
#define ORVANE_TRY(expr)                                            \
  do {                                                              \
    if (auto orvane_try_result = (expr); !orvane_try_result)        \
      return std::unexpected(std::move(orvane_try_result.error())); \
  } while (false)

// The same, declaring `var` with the value on success.
#define ORVANE_TRY_ASSIGN(var, expr)                                          \
  auto var##_result = (expr);                                                 \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)  // NOLINT(bugprone-macro-parentheses): a declared name
