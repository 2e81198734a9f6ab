// Parsing untrusted JSON text into a tree with a bound on nesting, so that hostile input cannot
// exhaust the stack of code that walks the tree afterwards.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/error.h"

namespace orvane::core {

inline constexpr std::size_t kMaxJsonDepth = 128;

// The tree, or a SerializationError whose message() is the parser's text; nesting of arrays and
// objects deeper than `max_depth` fails with "recursion limit exceeded" before any tree is built.
Result<nlohmann::json> parse_json_text(std::string_view text,
                                       std::size_t max_depth = kMaxJsonDepth);

}  // namespace orvane::core
