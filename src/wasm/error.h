#pragma once
// Compile-time failures of the engine (decoding, parsing, validation, linking) are values that
// carry the text shown to whoever supplied the module.

#include <expected>
#include <string>
#include <utility>

namespace orvane::wasm {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

// Inside a function returning a Result: evaluate `expr` (a Result) and return its error, or
// declare `var` holding its value.
#define ORVANE_WASM_TRY_ASSIGN(var, expr)                                          \
  auto var##_result = (expr);                                                       \
  if (!var##_result) return std::unexpected(std::move(var##_result.error()));      \
  auto var = std::move(*var##_result)

// Inside a function returning a Result: evaluate `expr` (a Result<void>) and return its error.
#define ORVANE_WASM_TRY(expr)                                                       \
  do {                                                                              \
    if (auto orvane_try_result = (expr); !orvane_try_result)                        \
      return std::unexpected(std::move(orvane_try_result.error()));                 \
  } while (false)

}  // namespace orvane::wasm
