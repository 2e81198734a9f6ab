// What sync peers answer over HTTP, as the block and snapshot pullers read it: any bytes as a
// snapshot offer, as a raw getBlocks answer (whole, or the hex text of its result), as a height answer and as a
// chunk response's height header. An offer worth pulling never claims more than the pull limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/codec/json_text.h"
#include "network/http_client.h"
#include "network/http_sync.h"
#include "network/snapshot_puller.h"

using namespace orvane;
using namespace orvane::network;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  if (auto json = core::parse_json_text(text)) {
    const SnapshotOffer offer = parse_snapshot_offer(*json);
    for (std::uint64_t local : {std::uint64_t{0}, offer.height, offer.height - 1}) {
      if (!offer_worth_pulling(offer, local)) continue;
      check(offer.total_chunks >= 1 && offer.total_chunks <= kMaxOfferedChunks);
      check(offer.height > local);
      check(offer.total_bytes <= offer.total_chunks * kMaxHttpGetResponse);
    }
    (void)reported_height(*json);
  }
  // The bytes as a whole raw answer, and as the hex text of a result.
  if (auto blocks = blocks_of_answer(core::Bytes(bytes, bytes + size)); !blocks) {
    check(!blocks.error().text.empty());
  }
  const std::string wrapped = "HTTP/1.1 200 OK\r\n\r\n{\"result\":\"" + std::string(text) + "\"}";
  if (auto blocks = blocks_of_answer(core::Bytes(wrapped.begin(), wrapped.end())); blocks) {
    check(blocks->size() <= size / 2);
  }
  if (auto response = split_http_response(core::ByteSpan(bytes, size))) {
    (void)snapshot_height_header(*response);
  }
  return 0;
}
