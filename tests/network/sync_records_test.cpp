/*
 * Pins the byte layout of the sync records by comparing encodings with expected bytes, then
 * decoding the same bytes back to an equal record. Integers are little-endian, and lists and byte
 * strings carry their length in front. Lengths that the input cannot satisfy must make decoding
 * fail rather than return a partial record.
 */
#include "network/sync_records.h"

#include <gtest/gtest.h>

#include "core/codec/codec.h"
#include "fixtures/bytes.h"
#include "fixtures/chain.h"
#include "network/test_support.h"

namespace orvane::network {
namespace {

using fixtures::hx;

// Hands back the codec's result unchanged, so a test can expect a failure as well as a value.
// Bytes left over in the reader are not checked.
template <class T>
core::DecodeResult<T> decode(const core::Bytes& bytes) {
  core::Reader r(bytes);
  return T::decode(r);
}

TEST(SyncRecordsTest, BlockSyncRequestIsSixteenBytes) {
  const BlockSyncRequest request{5, 10};
  const core::Bytes expected = hx("0500000000000000 0A00000000000000");
  EXPECT_EQ(core::to_bytes(request), expected);
  EXPECT_EQ(decode<BlockSyncRequest>(expected).value(), request);
  EXPECT_FALSE(decode<BlockSyncRequest>(hx("0500000000000000 0A000000")).has_value());
}

TEST(SyncRecordsTest, SnapshotChunkLayout) {
  SnapshotChunk chunk;
  chunk.snapshot_height = 7;
  chunk.total_chunks = 3;
  chunk.chunk_index = 1;
  chunk.total_bytes = 2'500'000;  // 0x2625A0
  chunk.data = {0xAA, 0xBB, 0xCC};
  const core::Bytes expected =
      hx("0700000000000000 03000000 01000000 A025260000000000 0300000000000000 AABBCC");
  core::Bytes out;
  chunk.encode_into(out);
  EXPECT_EQ(out, expected);
  // The four integers take 8 + 4 + 4 + 8 bytes, the data length 8 and the data 3, which makes 35.
  EXPECT_EQ(chunk.encoded_size(), 35u);
  EXPECT_EQ(decode<SnapshotChunk>(expected).value(), chunk);
  // Data length beyond the input.
  EXPECT_FALSE(
      decode<SnapshotChunk>(
          hx("0700000000000000 03000000 01000000 A025260000000000 0400000000000000 AABBCC"))
          .has_value());
}

TEST(SyncRecordsTest, BlockSyncResponseListsBlocksThenHeight) {
  fixtures::ChainBuilder chain;
  const core::Block first = chain.add_block();
  const core::Block second = chain.add_block();
  BlockSyncResponse response{{first, second}, 9};
  // The block count takes eight bytes, and the blocks follow without a length of their own, so
  // each block's decoding must stop exactly where the next one begins.
  const core::Bytes expected = fixtures::cat(
      {hx("0200000000000000"), first.to_bytes(), second.to_bytes(), hx("0900000000000000")});

  core::Bytes out;
  response.encode_into(out);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(response.encoded_size(), expected.size());
  EXPECT_EQ(decode<BlockSyncResponse>(expected).value(), response);

  BlockSyncResponse empty{{}, 4};
  EXPECT_EQ(core::to_bytes(empty), hx("0000000000000000 0400000000000000"));
  // A count that the bytes cannot hold fails without reserving for it.
  EXPECT_FALSE(decode<BlockSyncResponse>(hx("FFFFFFFFFFFFFFFF 0400000000000000")).has_value());
}

TEST(SyncRecordsTest, SnapshotRequestPayloadLayout) {
  const SnapshotRequestPayload request{100, 50, {1, 7}};
  const core::Bytes expected = hx("6400000000000000 3200000000000000 02000000 01000000 07000000");
  EXPECT_EQ(core::to_bytes(request), expected);
  // Two 8-byte integers, a 4-byte count and two 4-byte entries: 16 + 4 + 8 = 28.
  EXPECT_EQ(request.encoded_size(), 28u);
  EXPECT_EQ(decode<SnapshotRequestPayload>(expected).value(), request);

  const SnapshotRequestPayload fresh{3, 0, {}};
  EXPECT_EQ(core::to_bytes(fresh), hx("0300000000000000 0000000000000000 00000000"));
  EXPECT_FALSE(
      decode<SnapshotRequestPayload>(hx("0300000000000000 0000000000000000 FFFFFFFF 01000000"))
          .has_value());
}

}  // namespace
}  // namespace orvane::network
