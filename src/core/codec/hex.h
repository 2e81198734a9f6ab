// Lower-case hex encoding and a decoder whose failure texts reach users after "Invalid hex: ".
#pragma once

#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace orvane::core {

// Two lower-case digits per byte, high nibble first.
std::string to_hex(ByteSpan bytes);
// The same 2 * bytes.size() digits written at `out`, with no terminator: for texts built in place
// (address texts, streams that are hashed).
void write_hex(ByteSpan bytes, char* out);

// Digits in pairs, high nibble first; 0-9, a-f and A-F. Failures are SerializationErrors whose
// message() is the text callers show (the display form adds "Serialization error: "):
//   "Odd number of digits"                    (checked before any character)
//   "Invalid character 'X' at position 1"     (zero-based position within `hex`)
Result<Bytes> decode_hex(std::string_view hex);

}  // namespace orvane::core
