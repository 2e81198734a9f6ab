// Feeds arbitrary bytes to the reader of the per-device step record that start-up loads from the
// chain-state tree and a snapshot import takes from a peer's file. A set it returns must encode
// again to bytes that read back as the same set; nothing may crash, hang or over-allocate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "storage/persistence.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto set = orvane::storage::decode_step_device_day(orvane::core::ByteSpan(data, size));
  if (!set) return 0;
  const orvane::core::Bytes again = orvane::storage::encode_step_device_day(*set);
  auto reread = orvane::storage::decode_step_device_day(again);
  if (!reread || *reread != *set) std::abort();
  return 0;
}
