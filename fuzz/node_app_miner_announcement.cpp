// Hostile app-miner announcements: decoding may refuse them but never crashes, never yields more
// than the cap, and what it yields announces again to a payload that decodes to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/daemon/app_miner_announcement.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto decoded = node::decode_app_miner_announcement(core::ByteSpan(data, size));
  if (!decoded) return 0;
  if (decoded->size() > node::kMaxAnnouncedMiners) std::abort();
  const auto again =
      node::decode_app_miner_announcement(node::encode_app_miner_announcement(*decoded));
  if (!again || *again != *decoded) std::abort();
  return 0;
}
