/*
 * Pins the binary layout of contract records, logs and the state blob that holds lists of both
 * plus storage rows. Small sample values are paired with hand-built byte strings, and encoding
 * must match them exactly. A larger blob then drives the round trip, the damage checks and the
 * deep copy check. Lists and byte strings carry an eight-byte little-endian count first, which is
 * where most of the size arithmetic comes from.
 */
#include "core/records/contract.h"

#include <gtest/gtest.h>

#include "core/codec_fixtures.h"

namespace orvane::core {
namespace {

using fixtures::cat;
using fixtures::filled_address;
using fixtures::hx;
using fixtures::repeat;
using testing::expect_every_truncation_fails;
using testing::filled_address_bytes;

ContractMeta sample_meta() {
  ContractMeta m;
  m.code_hash.bytes.fill(0x11);
  m.code = {0x01, 0x02};
  m.owner = filled_address(0x05);
  m.created_height = 7;
  m.deposit = Amount{9};
  m.nonce = 3;
  return m;
}

// Spells out the field order: code hash, code, interface bytes, owner, height, deposit, nonce,
// storage root. The sizes are 32 + 10 + 8 + 50 + 8 + 16 + 8 + 32 = 164. The owner takes 50 because
// its 42 bytes follow a length.
Bytes sample_meta_bytes() {
  return cat({repeat(0x11, 32), hx("0200000000000000 0102"), hx("0000000000000000"),
              filled_address_bytes(0x05), hx("0700000000000000"),
              hx("09000000000000000000000000000000"), hx("0300000000000000"), repeat(0, 32)});
}

ContractLog sample_log() {
  ContractLog log;
  log.contract = filled_address(0x06);
  log.topics = {{0xaa}};
  log.data = {0xbb, 0xcc};
  log.block_height = 1;
  return log;
}

// The topics need two counts, one for the list and one for the bytes of each topic. The total is
// 50 + 8 + 9 + 10 + 8 = 85.
Bytes sample_log_bytes() {
  return cat({filled_address_bytes(0x06), hx("0100000000000000 0100000000000000 aa"),
              hx("0200000000000000 bbcc"), hx("0100000000000000")});
}

TEST(ContractMeta, EncodesFieldByField) {
  const Bytes expected = sample_meta_bytes();
  ASSERT_EQ(expected.size(), 164u);
  EXPECT_EQ(sample_meta().encoded_size(), 164u);
  EXPECT_EQ(to_bytes(sample_meta()), expected);
  auto back = from_bytes_plain<ContractMeta>(expected);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, sample_meta());

  ContractMeta empty;
  // Two bytes less than the sample, whose code is the only variable-length field with content; an
  // empty byte string still writes its zero length.
  EXPECT_EQ(to_bytes(empty).size(), 162u);
  // Code and interface bytes need not be UTF-8.
  ContractMeta binary = sample_meta();
  binary.abi = {0xff, 0xfe, 0xc3};
  auto decoded = from_bytes_plain<ContractMeta>(to_bytes(binary));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, binary);
}

TEST(ContractLog, EncodesFieldByField) {
  EXPECT_EQ(sample_log().encoded_size(), 85u);
  EXPECT_EQ(to_bytes(sample_log()), sample_log_bytes());

  ContractLog no_topic = sample_log();
  no_topic.topics.clear();
  const Bytes bytes = to_bytes(no_topic);
  // Removing the topic saves its length and its one byte, 85 - 9 = 76. The list count stays, as
  // eight zero bytes right after the 50-byte address.
  EXPECT_EQ(bytes.size(), 74u + 2u);
  EXPECT_EQ(Bytes(bytes.begin() + 50, bytes.begin() + 58), repeat(0, 8));
}

// Three empty lists, each written as an eight-byte zero count.
TEST(ContractStateBlob, EmptyIsTwentyFourZeroBytes) {
  const ContractStateBlob empty;
  EXPECT_EQ(to_bytes(empty), repeat(0, 24));
  auto back = from_bytes_plain<ContractStateBlob>(repeat(0, 24));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, empty);
}

TEST(ContractStateBlob, SingleEntriesByteForByte) {
  ContractStateBlob blob;
  blob.contracts = {{filled_address(0x0c), sample_meta()}};
  blob.kv = {{filled_address(0x0c), {0x6b}, {0x76, 0x77}}};
  blob.logs = {sample_log()};
  const Bytes expected =
      cat({hx("0100000000000000"), filled_address_bytes(0x0c), sample_meta_bytes(),
           hx("0100000000000000"), filled_address_bytes(0x0c), hx("0100000000000000 6b"),
           hx("0200000000000000 7677"), hx("0100000000000000"), sample_log_bytes()});
  // 24 is the three list counts. A contract row is 50 + 162 bytes plus 2 of code, and a storage
  // row is 50 + 8 + 8 plus 3 of key and value, so the sum is 24 + 214 + 69 + 85 = 392.
  EXPECT_EQ(blob.encoded_size(), 24u + (212u + 2u) + (66u + 3u) + 85u);
  EXPECT_EQ(to_bytes(blob), expected);
}

// Covers shapes the small samples lack: code of 300 bytes, whose length needs a second byte, a
// storage row with empty key and value, and a log with two topics. Later tests index into the
// second entries, so their order and contents matter.
ContractStateBlob larger_blob() {
  ContractStateBlob blob;
  ContractMeta other = sample_meta();
  other.code = Bytes(300, 0x42);
  other.abi = {0x7b, 0x7d};
  other.storage_root.bytes.fill(0x99);
  blob.contracts = {{filled_address(0x0c), sample_meta()}, {filled_address(0x0d), other}};
  blob.kv = {{filled_address(0x0c), {}, {}}, {filled_address(0x0d), {1, 2, 3}, Bytes(40, 9)}};
  ContractLog second = sample_log();
  second.topics = {Bytes(32, 0x01), {0x02}};
  second.block_height = 99;
  blob.logs = {sample_log(), second};
  return blob;
}

TEST(ContractStateBlob, RoundTripsAndIgnoresTrailingBytes) {
  const ContractStateBlob blob = larger_blob();
  Bytes bytes = to_bytes(blob);
  EXPECT_EQ(bytes.size(), blob.encoded_size());
  // The plain decoder stops after the last log and does not require the input to be used up.
  bytes.push_back(0x55);
  auto back = from_bytes_plain<ContractStateBlob>(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, blob);
}

TEST(ContractStateBlob, DamagedBytesFailWhole) {
  const Bytes good = to_bytes(larger_blob());
  expect_every_truncation_fails(good,
                                [](ByteSpan b) { return from_bytes_plain<ContractStateBlob>(b); });

  // Bytes that stop right after the storage rows have no log list.
  ContractStateBlob no_logs = larger_blob();
  no_logs.logs.clear();
  Bytes cut = to_bytes(no_logs);
  // With no logs the list is just its eight-byte count, so this removes the whole count and leaves
  // the rows before it intact.
  cut.resize(cut.size() - 8);
  auto decoded = from_bytes_plain<ContractStateBlob>(cut);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().text, "io error: unexpected end of file");

  // The owner of the first contract declares 41 bytes.
  Bytes bad_owner = good;
  // Skips the contract count, the address key, the code hash, the two-byte code with its length,
  // and the empty interface length. That lands on 108, the low byte of the owner's length.
  const std::size_t owner_offset = 8 + 50 + 32 + 10 + 8;
  ASSERT_EQ(bad_owner[owner_offset], 42);
  bad_owner[owner_offset] = 41;
  decoded = from_bytes_plain<ContractStateBlob>(bad_owner);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().text, "expected 42 bytes");
}

TEST(ContractStateBlob, CloneIsDeep) {
  const ContractStateBlob original = larger_blob();
  ContractStateBlob copy = original.clone();
  // The second entries are edited because the first storage row has an empty value with no byte to
  // change. Each edit reaches a nested buffer, so a shared one would also alter the original.
  copy.contracts[1].second.code[0] = 0;
  copy.kv[1].value[0] = 0;
  copy.logs[1].topics[0][0] = 0;
  EXPECT_EQ(original, larger_blob());
  EXPECT_NE(copy, original);
  EXPECT_EQ(clone_contract_metas(original.contracts), original.contracts);
  EXPECT_EQ(clone_contract_kv(original.kv), original.kv);
  EXPECT_EQ(clone_contract_logs(original.logs), original.logs);
}

}  // namespace
}  // namespace orvane::core
