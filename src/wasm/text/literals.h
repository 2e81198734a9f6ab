#pragma once
// Integer and floating-point literals of the text format. Integers may be decimal or hex with
// single underscores between digits; floats are converted exactly, rounding to nearest with ties
// to even, and a value that rounds to infinity is out of range.

#include <cstdint>
#include <expected>
#include <string_view>

namespace orvane::wasm::text {

enum class LiteralError : uint8_t {
  Malformed,   // not a literal of this kind at all
  OutOfRange,  // well-formed but the value does not fit
};

template <class T>
using Literal = std::expected<T, LiteralError>;

// An unsigned literal without sign, below 2^bits (bits <= 64).
Literal<uint64_t> parse_unsigned(std::string_view text, unsigned bits);

// An integer literal of an i32/i64 instruction: unsigned forms up to 2^bits - 1, signed forms
// from -2^(bits-1) to 2^(bits-1) - 1. Gives the two's-complement bits.
Literal<uint64_t> parse_integer(std::string_view text, unsigned bits);

// Float literals, as IEEE 754 bit patterns.
Literal<uint32_t> parse_f32(std::string_view text);
Literal<uint64_t> parse_f64(std::string_view text);

}  // namespace orvane::wasm::text
