// Hostile snapshot files: decoding may refuse them but never crash or allocate past the input, and
// whatever decodes encodes again to the body it came from (bytes after the last field excepted).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/codec/codec.h"
#include "node/runtime/snapshot_file.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::ByteSpan input(data, size);
  auto decoded = node::decode_snapshot_file(input);
  if (!decoded) return 0;
  const core::Bytes again = node::encode_snapshot_file(*decoded);
  if (again.size() > size) std::abort();
  if (!std::equal(again.begin() + 32, again.end(), input.begin() + 32)) std::abort();
  (void)decoded->signing_bytes();
  return 0;
}
