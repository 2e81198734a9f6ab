// Where the `result` member of a raw JSON-RPC answer lies, found by one pass over the body that
// checks it is JSON and builds nothing, so that a large answer is read where it arrived instead of
// being copied into a tree and a string first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base/bytes.h"
#include "core/codec/json_text.h"
#include "network/error.h"

namespace orvane::network {

struct RpcResultSpan {
  enum class Kind : std::uint8_t {
    absent,  // the body is no object, or has no `result` member
    string,  // a JSON string: `begin`/`size` cover its content, inside the quotes
    other,   // any other value: `begin`/`size` cover its text
  };
  Kind kind = Kind::absent;
  std::size_t begin = 0;  // offset within the whole answer
  std::size_t size = 0;
  bool escaped = false;  // a string whose content holds backslash escapes
};

// The body is the text after the answer's first blank line, or the whole answer without one, and
// must be one JSON value (a UTF-8 byte order mark before it allowed). Of several `result` members
// the last counts. Bytes that are no UTF-8 are taken inside strings; a NUL byte ends nothing;
// nesting deeper than `max_depth` arrays and objects fails. Failures read "bad answer: {what} at byte {offset in the
// body}".
NetResult<RpcResultSpan> locate_rpc_result(core::ByteSpan answer,
                                           std::size_t max_depth = core::kMaxJsonDepth);

// Undoes the escapes of a string content that locate_rpc_result accepted, in place (the text only
// shrinks), and returns its new length: the UTF-8 bytes the string stands for.
std::size_t unescape_in_place(std::span<std::uint8_t> content);

}  // namespace orvane::network
