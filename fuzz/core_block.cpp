// Hostile bytes into the block reader and hostile text into the header JSON reader: neither may
// crash, and whatever reads correctly must write back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/records/block.h"
#include "core/records/header_json.h"
#include "core/codec/json_text.h"

using namespace orvane::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan input(data, size);

  if (auto block = Block::from_bytes(input)) {
    const Bytes again = block->to_bytes();
    if (again.size() != block->encoded_size()) std::abort();
    auto reread = Block::from_bytes(again);
    if (!reread || !(*reread == *block)) std::abort();
    (void)block->validate_basic([] { return std::uint64_t{1'700'000'000}; });
  }
  (void)decode_block_list(input);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto json = parse_json_text(text)) {
    if (auto header = BlockHeader::from_json(*json)) {
      auto back = BlockHeader::from_json(header->to_json());
      if (!back || !(*back == *header)) std::abort();
    }
  }
  return 0;
}
