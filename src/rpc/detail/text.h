// Text helpers of the request reader: the request is read as bytes but routed, logged and
// decoded as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::rpc::detail {

// White space as Unicode defines it, stripped at both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// ASCII letters lowered; every other byte kept, so positions stay the same.
std::string ascii_lower(std::string_view text);

// True when `pos` is the end of `text` or the first byte of a UTF-8 sequence.
bool is_char_boundary(std::string_view text, std::size_t pos);

// An unsigned number in base 10 or 16: an optional leading "+", then at least one digit, and
// nothing else; nullopt for anything more than 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned base);

}  // namespace orvane::rpc::detail
