// The frame reader's memory follows the bytes a peer has sent, not the length it announced.

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/allocations.h"

#include "network/frame.h"
#include "network/wire_message.h"

namespace orvane::network {
namespace {

using fixtures::allocated_bytes;
using fixtures::kAllocatorCounts;

TEST(FrameReaderMemory, AnAnnouncedLengthCostsNothingUntilItsBytesArrive) {
  if (!kAllocatorCounts)
    GTEST_SKIP() << "allocations are not counted under the sanitizer's allocator";
  const auto prefix = frame_length_prefix(kMaxFrameBody);
  const std::size_t before = allocated_bytes();
  std::vector<std::unique_ptr<FrameReader>> readers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::make_unique<FrameReader>());
    readers.back()->feed(prefix);
    const std::uint8_t some[16] = {};
    readers.back()->feed(some);
    EXPECT_FALSE(readers.back()->next().has_value());
  }
  // Eight prefixes of the largest body would be half a gigabyte if taken at their word.
  EXPECT_LT(allocated_bytes() - std::min(allocated_bytes(), before), std::size_t{4} << 20);
}

TEST(FrameReaderMemory, ABodyFedInPiecesStillComesOutWhole) {
  const WireMessage message =
      *WireMessage::with_payload(WireMessage::Kind::Transaction, core::Bytes(300'000, 0x42));
  const core::Bytes frame = encode_frame(message.to_bytes());
  FrameReader reader;
  std::optional<NetResult<WireMessage>> got;
  for (std::size_t at = 0; at < frame.size(); at += 7'777) {
    reader.feed(core::ByteSpan(frame).subspan(at, std::min<std::size_t>(7'777, frame.size() - at)));
    got = reader.next();
    if (got) break;
  }
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, message);
  EXPECT_TRUE(reader.between_frames());
}

}  // namespace
}  // namespace orvane::network
