// Feeds arbitrary bytes to the store's reader of stored blocks (current layout, then the older
// one with its transactions converted). A block it returns must re-encode to bytes that read back
// as the same block in the current layout; nothing may crash, hang or over-allocate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "core/records/block.h"
#include "storage/block_reads.h"
#include "storage/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    orvane::storage::legacy_log()->set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  const orvane::core::ByteSpan input(data, size);
  auto block = orvane::storage::decode_block_compat(input);
  if (!block) return 0;
  const orvane::core::Bytes again = block->to_bytes();
  auto reread = orvane::core::Block::from_bytes_plain(again);
  if (!reread || !(*reread == *block)) std::abort();
  return 0;
}
