#pragma once
// Splits WebAssembly text into tokens. Whitespace and comments (line and nested block) separate
// tokens and are dropped; everything else becomes a parenthesis, a string, an atom (keyword, id
// or number, told apart by the parser) or a reserved token that no rule accepts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wasm/error.h"

namespace orvane::wasm::text {

enum class TokenKind : uint8_t { LParen, RParen, Atom, String, Reserved };

struct Token {
  TokenKind kind = TokenKind::Atom;
  uint32_t offset = 0;  // into the source text
  uint32_t length = 0;
};

Result<std::vector<Token>> tokenize(std::string_view source);

// Decodes a string token (quotes included) into its bytes. The lexer has already checked it.
std::string string_bytes(std::string_view token);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// "line L:C" of an offset, for error messages.
std::string position_of(std::string_view source, uint32_t offset);

}  // namespace orvane::wasm::text
