// Hostile snapshot files: decoding may refuse them but never crash or allocate past the input, and
// whatever decodes encodes again to the body it came from (bytes after the last field excepted).
// Half of the inputs get a valid checksum put in front, so that the body reader behind the
// checksum sees the fuzzer's bytes too and not only the checksum comparison.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/codec/codec.h"
#include "core/crypto/sha256.h"
#include "node/runtime/snapshot_file.h"

using namespace orvane;

namespace {

void check_file(core::ByteSpan input) {
  auto decoded = node::decode_snapshot_file(input);
  if (!decoded) return;
  const core::Bytes again = node::encode_snapshot_file(*decoded);
  if (again.size() > input.size()) std::abort();
  if (!std::equal(again.begin() + 32, again.end(), input.begin() + 32)) std::abort();
  (void)decoded->signing_bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const core::ByteSpan input(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    check_file(input);
    return 0;
  }
  const core::Hash checksum = core::sha256(input);
  core::Bytes file(checksum.bytes.begin(), checksum.bytes.end());
  file.insert(file.end(), input.begin(), input.end());
  check_file(file);
  return 0;
}
