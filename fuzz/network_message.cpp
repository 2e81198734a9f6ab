// Peer bytes decoded as a wire message and as the records carried inside one. A message that
// decodes must re-encode to exactly the bytes it was read from (up to what it consumed), and its
// size rule must match its encoding.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/codec/codec.h"
#include "network/sync_records.h"
#include "network/wire_message.h"

using namespace orvane;
using namespace orvane::network;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T>
void round_trip_record(core::ByteSpan data) {
  core::Reader r(data);
  auto record = T::decode(r);
  if (!record) return;
  const core::Bytes again = core::to_bytes(*record);
  check(again.size() == record->encoded_size());
  check(again.size() == r.position());
  check(std::equal(again.begin(), again.end(), data.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const core::ByteSpan data(bytes, size);
  core::Reader r(data);
  auto message = WireMessage::decode(r);
  if (message) {
    const core::Bytes again = message->to_bytes();
    check(again.size() == message->encoded_size());
    check(again.size() == r.position());
    check(std::equal(again.begin(), again.end(), data.begin()));
    check(WireMessage::decode(again).value() == *message);
  } else {
    check(!WireMessage::decode(data).error().text.empty());
  }
  round_trip_record<BlockSyncRequest>(data);
  round_trip_record<BlockSyncResponse>(data);
  round_trip_record<SnapshotChunk>(data);
  round_trip_record<SnapshotRequestPayload>(data);
  return 0;
}
