#pragma once
// Compile-time failures of the engine (decoding, parsing, validation, linking) are values that
// carry the text shown to whoever supplied the module.

#include <expected>
#include <string>
#include <utility>

#include "core/base/try.h"  // ORVANE_TRY / ORVANE_TRY_ASSIGN for Result steps

namespace orvane::wasm {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace orvane::wasm
