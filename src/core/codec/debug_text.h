// Diagnostic quoting of text, as the debug forms of errors and the hex decoder print it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/bytes.h"

namespace orvane::core {

// The text between double quotes, with `"` and `\` backslash-escaped, tab, CR, LF and NUL as
// \t \r \n \0, and other non-printable characters as \u{hex}. Bytes that are not valid UTF-8 are
// written as \x{hex} so the result is always readable.
std::string debug_quote(std::string_view text);

// One code point between single quotes with the same escapes (`'` escaped instead of `"`).
std::string debug_quote_char(std::uint32_t code_point);

// Byte values in decimal between square brackets, separated by ", ": [7, 0, 255].
std::string debug_byte_list(ByteSpan bytes);

}  // namespace orvane::core
