/*
 * Checks how the engine's consensus state is written to a blob and read back, byte for byte. The
 * blob holds the height, the last block's timestamp and hash, three counted lists keyed by
 * address, and the last VRF output. The epoch is not in it and is worked out again from the height
 * on import. An import either succeeds or leaves the engine as it was, which the damaged blobs put
 * to the test. The last tests cover the simpler list of registrations, which replaces the registry
 * instead of adding to it.
 */
#include <gtest/gtest.h>

#include "consensus/engine.h"
#include "consensus/snapshot.h"
#include "consensus_fixtures.h"
#include "fixtures/bytes.h"

namespace orvane::consensus {
namespace {

using fixtures::cat;
using fixtures::le64;
using fixtures::repeat;
using testing::account;

ConsensusEngine bare_engine() { return ConsensusEngine::make(ConsensusConfig{}); }

// A state with entries in all three lists. Addresses are inserted out of order on purpose: the
// maps sort them, so the blob does not depend on insertion order.
ConsensusEngine full_engine() {
  ConsensusEngine e = bare_engine();
  // The last height of epoch 1. The round trip below shows that height 24 already gives epoch 2.
  e.current_height = 23;
  e.current_epoch = 1;
  e.last_block_timestamp = 1'700'000'115;
  e.last_block_hash.bytes.fill(0x11);
  e.last_block_vrf_output.fill(0x22);
  e.validator_registry[account(3)] = ValidatorEntry{1, 520, 20};
  e.validator_registry[account(1)] = ValidatorEntry{4, 10, 2};  // lapsed, still carried
  e.stake_weights[account(2)] = StakeWeightEntry{25'000, 7};
  e.first_seen_heights[account(3)] = 20;
  e.first_seen_heights[account(1)] = 2;
  e.first_seen_heights[account(5)] = 9;
  return e;
}

// 8 height + 8 timestamp + 32 hash + 3 x 8 list counts + 32 VRF output = 104, the size on which
// the other tests build.
TEST(EngineSnapshot, EmptyEngineBlobIs104Bytes) {
  const core::Bytes blob = bare_engine().export_snapshot_state();
  EXPECT_EQ(blob, repeat(0x00, 104));
}

TEST(EngineSnapshot, LayoutOfOneEntryOfEachList) {
  ConsensusEngine e = bare_engine();
  // Two different bytes, so a mistake in byte order would show in the comparison.
  e.current_height = 0x0102;
  e.last_block_timestamp = 0x0304;
  e.last_block_hash.bytes.fill(0xAA);
  e.last_block_vrf_output.fill(0xBB);
  e.validator_registry[account(1)] = ValidatorEntry{5, 6, 7};
  e.stake_weights[account(1)] = StakeWeightEntry{8, 9};
  e.first_seen_heights[account(1)] = 10;
  // An address takes 50 bytes: an 8-byte length of 42, then its 42 characters. A registry entry is
  // therefore 50 + 24 = 74 bytes, a stake entry 50 + 16 = 66 and a first-seen entry 50 + 8 = 58.
  const core::Bytes address = cat({le64(42), fixtures::raw(account(1))});
  const core::Bytes expected = cat({le64(0x0102), le64(0x0304), repeat(0xAA, 32),  //
                                    le64(1), address, le64(5), le64(6), le64(7),   //
                                    le64(1), address, le64(8), le64(9),            //
                                    le64(1), address, le64(10),                    //
                                    repeat(0xBB, 32)});
  const core::Bytes blob = e.export_snapshot_state();
  EXPECT_EQ(blob.size(), 104u + 74 + 66 + 58);
  EXPECT_EQ(blob, expected);
}

TEST(EngineSnapshot, RoundTripReproducesTheStateByteForByte) {
  const ConsensusEngine source = full_engine();
  const core::Bytes blob = source.export_snapshot_state();
  EXPECT_EQ(blob.size(), 104u + 2 * 74 + 66 + 3 * 58);

  // The importer has an identity and a credited participant of its own, so the test can tell what
  // an import replaces from what it leaves alone.
  ConsensusEngine target = testing::local_engine(testing::test_key(1));
  target.credit_tx_verification(account(9), true);
  ASSERT_TRUE(target.import_snapshot_state(blob));
  EXPECT_EQ(target.export_snapshot_state(), blob);
  EXPECT_EQ(target.current_height, 23u);
  EXPECT_EQ(target.current_epoch, 1u);
  EXPECT_EQ(target.validator_registry, source.validator_registry);
  EXPECT_EQ(target.stake_weights, source.stake_weights);
  EXPECT_EQ(target.first_seen_heights, source.first_seen_heights);
  EXPECT_EQ(target.last_block_vrf_output, source.last_block_vrf_output);
  // Scores, slots and the identity are the importer's own.
  EXPECT_EQ(target.participants.size(), 2u);
  EXPECT_EQ(target.scored_validators.size(), 1u);
  EXPECT_EQ(target.local_address, testing::test_key(1).address);

  // Only the height is raised; this engine's own epoch field still says 1. The 2 found after the
  // import must therefore come from the height.
  ConsensusEngine at24 = full_engine();
  at24.current_height = 24;
  ASSERT_TRUE(target.import_snapshot_state(at24.export_snapshot_state()));
  EXPECT_EQ(target.current_epoch, 2u);
}

TEST(EngineSnapshot, EveryTruncationIsRefusedWithoutAChange) {
  const core::Bytes blob = full_engine().export_snapshot_state();
  ConsensusEngine target = bare_engine();
  target.current_height = 7;
  target.current_epoch = 0;
  target.validator_registry[account(8)] = ValidatorEntry{1, 900, 3};
  const core::Bytes before = target.export_snapshot_state();
  // Starts at 1 because an empty blob is accepted and changes nothing, as a later test shows.
  for (std::size_t n = 1; n < blob.size(); ++n) {
    const auto result = target.import_snapshot_state(core::ByteSpan(blob.data(), n));
    ASSERT_FALSE(result) << n;
    EXPECT_EQ(result.error().kind(), core::ErrorKind::SerializationError);
    EXPECT_EQ(result.error().message().rfind("invalid consensus state in snapshot: ", 0), 0u) << n;
    EXPECT_EQ(target.export_snapshot_state(), before) << n;
    // The epoch needs a check of its own, since the exported blob does not contain it.
    EXPECT_EQ(target.current_epoch, 0u) << n;
  }
  // Cut inside the staked amount of the stake entry; inside an address the decoder reports
  // the short address its own way.
  const std::size_t inside_stakes = 48 + 8 + 2 * 74 + 8 + 50 + 4;
  // The stake entry starts at 48 + 8 + 148 + 8 = 212 and its characters at 220. A cut at 266 - 20
  // = 246 thus leaves 26 of the 42 characters, while the cut at 266 leaves 4 of the 8 bytes of the
  // amount.
  EXPECT_EQ(target.import_snapshot_state(core::ByteSpan(blob.data(), inside_stakes - 20))
                .error()
                .message(),
            "invalid consensus state in snapshot: io error: ");
  EXPECT_EQ(
      target.import_snapshot_state(core::ByteSpan(blob.data(), inside_stakes)).error().message(),
      "invalid consensus state in snapshot: io error: unexpected end of file");
}

TEST(EngineSnapshot, WrongAddressLengthAndTrailingBytes) {
  core::Bytes blob = full_engine().export_snapshot_state();
  core::Bytes damaged = blob;
  damaged[48 + 8] = 41;  // the first registry address announces 41 bytes
  ConsensusEngine target = bare_engine();
  const auto result = target.import_snapshot_state(damaged);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "invalid consensus state in snapshot: expected 42 bytes");
  EXPECT_EQ(target.current_height, 0u);

  // Bytes after a complete state are ignored, so a longer blob still imports.
  blob.push_back(0xEE);
  ASSERT_TRUE(target.import_snapshot_state(blob));
  EXPECT_EQ(target.current_height, 23u);
}

TEST(EngineSnapshot, EmptyBlobChangesNothing) {
  ConsensusEngine target = full_engine();
  const core::Bytes before = target.export_snapshot_state();
  ASSERT_TRUE(target.import_snapshot_state({}));
  EXPECT_EQ(target.export_snapshot_state(), before);
}

TEST(EngineSnapshot, RepeatedAddressTakesTheLaterEntry) {
  // The serialized form holds lists of pairs, which can repeat an address; the engine's maps
  // cannot, so the blob is built from this struct.
  EngineSnapshotState state;
  state.validator_registry = {{account(1), ValidatorEntry{1, 100, 0}},
                              {account(1), ValidatorEntry{2, 200, 5}}};
  ConsensusEngine target = bare_engine();
  ASSERT_TRUE(target.import_snapshot_state(core::to_bytes(state)));
  EXPECT_EQ(target.validator_registry,
            (std::map<core::Address, ValidatorEntry>{{account(1), ValidatorEntry{2, 200, 5}}}));
}

TEST(Registrations, ImportReplacesRegistryAndFirstSeenHeights) {
  ConsensusEngine e = full_engine();
  testing::LogCapture log;
  // Three items name two addresses. The later 700 replaces 500 for account 6, and the log counts
  // the 2 resulting entries. The earlier first-seen heights of accounts 1, 3 and 5 are dropped,
  // and the imported ones start at 0.
  e.import_registrations({{account(6), 500}, {account(6), 700}, {account(4), 30}});
  EXPECT_EQ(e.validator_registry,
            (std::map<core::Address, ValidatorEntry>{{account(4), ValidatorEntry{1, 30, 0}},
                                                     {account(6), ValidatorEntry{1, 700, 0}}}));
  EXPECT_EQ(e.first_seen_heights,
            (std::map<core::Address, std::uint64_t>{{account(4), 0}, {account(6), 0}}));
  EXPECT_EQ(log.lines(),
            (std::vector<testing::LogLine>{testing::engine_line(
                spdlog::level::info, "Imported 2 validator registration(s) from snapshot")}));
  // An empty list is no special case: it clears the registry.
  e.import_registrations({});
  EXPECT_TRUE(e.validator_registry.empty());
}

TEST(Registrations, SnapshotListIncludesLapsedEntries) {
  using List = std::vector<std::pair<core::Address, std::uint64_t>>;
  // Account 1 is listed although its 10 lies below the current height of 23. The pairs come in
  // address order.
  EXPECT_EQ(full_engine().snapshot_validators(), (List{{account(1), 10}, {account(3), 520}}));
}

}  // namespace
}  // namespace orvane::consensus
