// Parsing untrusted JSON text into a tree with a bound on nesting, so that hostile input cannot
// exhaust the stack of code that walks the tree afterwards.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::core {

inline constexpr std::size_t kMaxJsonDepth = 128;

// The tree, or the parser's error text; nesting of arrays and objects deeper than `max_depth`
// fails with "recursion limit exceeded" before any tree is built.
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text,
                                                           std::size_t max_depth = kMaxJsonDepth);

}  // namespace orvane::core
