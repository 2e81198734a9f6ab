// The admission record of a committed block: a replay drops exactly what the commit dropped for
// an unpaid slashing forfeit, whatever the forfeits are when it runs, and the record's bytes.
#include <gtest/gtest.h>

#include "ledger_fixtures.h"
#include "storage/chain_fixtures.h"
#include "storage/app_miner_proofs.h"
#include "storage/block_reads.h"
#include "storage/detail/admission_record.h"
#include "storage/sender_proof_cache.h"
#include "storage/rebuild.h"
#include "storage/startup_load.h"
#include "storage_fixtures.h"

namespace orvane::storage::testing {
namespace {

const Signer kOwer = signer(0x21);
const Signer kPayee = signer(0x22);

// Genesis paying the ower, then block 1 with a transfer of the ower's coins that pays no forfeit.
std::vector<core::Block> forfeit_chain() {
  const core::Transaction genesis_coinbase =
      unsigned_tx(core::TransactionType::Coinbase{}, {}, {pay(kOwer.address, 1'000)});
  const core::Transaction transfer =
      signed_transfer(kOwer, {{genesis_coinbase.hash(), 0}}, {pay(kPayee.address, 1'000)});
  return {block_at(0, {genesis_coinbase}), block_at(1, {canonical_coinbase(1), transfer})};
}

ChainState fresh(const TempDir& dir) {
  return std::move(load_chain_state(open_or_die(dir.config())).value());
}

TEST(AdmissionRecord, ARestartDropsWhatTheCommitDroppedForAForfeit) {
  const std::vector<core::Block> blocks = forfeit_chain();
  TempDir dir;
  StateView committed;
  {
    ChainState state = fresh(dir);
    state.set_outstanding_forfeits({{kOwer.address, 10}});
    ASSERT_TRUE(state.apply_block(blocks[0]));
    EXPECT_EQ(state.apply_block(blocks[1])->dropped, (DroppedSet{1}));
    committed = view_of(state);
  }
  // The load replays with no forfeits in force, yet keeps the commit's verdict.
  ChainState loaded = fresh(dir);
  EXPECT_TRUE(loaded.outstanding_forfeits.empty());
  EXPECT_TRUE(view_of(loaded) == committed);
  EXPECT_FALSE(loaded.utxos.contains({blocks[1].transactions[1].hash(), 0}));
}

TEST(AdmissionRecord, ARebuildKeepsWhatTheCommitAdmittedUnderTodaysForfeits) {
  const std::vector<core::Block> blocks = forfeit_chain();
  TempDir dir;
  ChainState state = fresh(dir);
  ASSERT_TRUE(state.apply_block(blocks[0]));
  ASSERT_TRUE(state.apply_block(blocks[1])->dropped.empty());
  const StateView committed = view_of(state);

  state.set_outstanding_forfeits({{kOwer.address, 10}});  // a slash after the fact
  RebuildOutcome rebuilt = rebuild_canonical_chain(state, blocks);
  ASSERT_TRUE(rebuilt.persisted);
  EXPECT_EQ(rebuilt.dropped, (std::vector<DroppedSet>{{}, {}}));
  EXPECT_TRUE(view_of(state) == committed);

  // A block the store has no record of (another branch's) is judged by the forfeits in force.
  core::Block other = blocks[1];
  other.header.timestamp += 1;
  EXPECT_EQ(rebuild_canonical_chain(state, {blocks[0], other}).dropped,
            (std::vector<DroppedSet>{{}, {1}}));
}

TEST(AdmissionRecord, BytesAreTheHashThenTheCountedPositions) {
  detail::AdmissionRecord record{filled_hash(0xAB), {1, 258}, std::nullopt, std::nullopt};
  core::Bytes expected(32, 0xAB);
  for (std::uint8_t b : {2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0})
    expected.push_back(b);
  EXPECT_EQ(detail::encode_admission_record(record), expected);
  EXPECT_EQ(detail::decode_admission_record(expected), record);

  struct Case {
    const char* name;
    core::Bytes bytes;
  };
  core::Bytes unordered = expected;  // 258, then 1
  unordered[40] = 2;
  unordered[41] = 1;
  unordered[48] = 1;
  unordered[49] = 0;
  core::Bytes huge_count = expected;
  huge_count[39] = 0xFF;
  core::Bytes trailing = expected;
  trailing.push_back(0);
  // With the proof verdicts: a second counted list, here position 3.
  detail::AdmissionRecord with_verdicts = record;
  with_verdicts.proof_failed = DroppedSet{3};
  const core::Bytes verdicts =
      fixtures::cat({expected, {1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}});
  EXPECT_EQ(detail::encode_admission_record(with_verdicts), verdicts);
  EXPECT_EQ(detail::decode_admission_record(verdicts), with_verdicts);
  with_verdicts.proof_failed = DroppedSet{};
  EXPECT_EQ(detail::encode_admission_record(with_verdicts),
            fixtures::cat({expected, core::Bytes(8, 0)}));
  // With the voucher verdicts: a third list, here position 5, after the proof list (empty when
  // there are no proof verdicts, so that the third list stays the third).
  detail::AdmissionRecord with_vouchers = record;
  with_vouchers.voucher_refused = DroppedSet{5};
  const core::Bytes vouchers = fixtures::cat(
      {expected, core::Bytes(8, 0), {1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}});
  EXPECT_EQ(detail::encode_admission_record(with_vouchers), vouchers);
  with_vouchers.proof_failed = DroppedSet{};
  EXPECT_EQ(detail::decode_admission_record(vouchers), with_vouchers);
  core::Bytes vouchers_trailing = vouchers;
  vouchers_trailing.push_back(0);
  core::Bytes vouchers_beyond = vouchers;
  vouchers_beyond[64] = 2;
  core::Bytes verdicts_beyond = verdicts;
  verdicts_beyond[56] = 2;
  core::Bytes verdicts_trailing = verdicts;
  verdicts_trailing.push_back(0);

  const std::vector<Case> refused = {{"short", core::Bytes(39, 0)},
                                     {"count beyond the bytes", huge_count},
                                     {"trailing byte", trailing},
                                     {"positions out of order", unordered},
                                     {"verdict count beyond the bytes", verdicts_beyond},
                                     {"byte after the verdicts", verdicts_trailing},
                                     {"voucher count beyond the bytes", vouchers_beyond},
                                     {"byte after the voucher verdicts", vouchers_trailing}};
  for (const Case& c : refused) EXPECT_FALSE(detail::decode_admission_record(c.bytes)) << c.name;
}

// Block 1 with two vouchers of sound proof: one by the validator in force, one by a stranger.
// The load knows no validators, yet credits exactly what the commit credited.
TEST(AdmissionRecord, ALoadKeepsTheCommitsVoucherVerdicts) {
  const Signer validator = signer(0x31);
  const Signer stranger = signer(0x32);
  const Signer beneficiary = signer(0x33);
  const auto voucher = [&](const Signer& by, std::uint64_t steps) {
    core::StepUnlockRequestPayload p;
    p.address = beneficiary.address;
    p.steps = steps;
    const VrfFields vrf = vrf_over(by, step_voucher_message(p));
    p.signature = vrf.signature;
    p.public_key = vrf.public_key;
    p.output = vrf.output;
    return unsigned_tx(core::TransactionType::StepUnlockRequest{p}, {}, {});
  };
  const std::vector<core::Block> blocks = {
      block_at(0,
               {unsigned_tx(core::TransactionType::Coinbase{}, {}, {pay(kOwer.address, 1'000)})}),
      block_at(1, {canonical_coinbase(1), voucher(validator, 7), voucher(stranger, 25'000)})};
  TempDir dir;
  StateView committed;
  {
    ChainState state = fresh(dir);
    ASSERT_TRUE(state.apply_block(blocks[0]));
    state.step_voucher_signers = {validator.address};
    const auto outcome = state.apply_block(blocks[1]);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->dropped, (DroppedSet{2}));
    EXPECT_EQ(outcome->voucher_refused, (DroppedSet{2}));
    EXPECT_EQ(state.pending_step_unlock_of(beneficiary.address), 7 * kCoin);
    committed = view_of(state);
  }
  ChainState loaded = fresh(dir);
  EXPECT_TRUE(loaded.step_voucher_signers.empty());
  EXPECT_TRUE(view_of(loaded) == committed);
  EXPECT_EQ(loaded.pending_step_unlock_of(beneficiary.address), 7 * kCoin);

  // A rebuild under other validators keeps the verdicts of the block it has the record of, and
  // judges another branch's block by the validators in force.
  loaded.step_voucher_signers = {stranger.address};
  ASSERT_TRUE(rebuild_canonical_chain(loaded, blocks).persisted);
  EXPECT_TRUE(view_of(loaded) == committed);
  core::Block other = blocks[1];
  other.header.timestamp += 1;
  EXPECT_EQ(rebuild_canonical_chain(loaded, {blocks[0], other}).dropped,
            (std::vector<DroppedSet>{{}, {1}}));
  EXPECT_EQ(loaded.pending_step_unlock_of(beneficiary.address), 25'000 * kCoin);
}

// Genesis paying the ower, then block 1 with a good transfer of half the ower's coins and one
// whose proof was spoiled after signing, which the commit drops.
std::vector<core::Block> proof_chain() {
  const core::Transaction genesis_coinbase = unsigned_tx(
      core::TransactionType::Coinbase{}, {}, {pay(kOwer.address, 500), pay(kOwer.address, 500)});
  const core::Transaction good =
      signed_transfer(kOwer, {{genesis_coinbase.hash(), 0}}, {pay(kPayee.address, 500)});
  core::Transaction spoiled =
      signed_transfer(kOwer, {{genesis_coinbase.hash(), 1}}, {pay(kPayee.address, 500)});
  (*spoiled.signature)[50] ^= 0x01;
  return {block_at(0, {genesis_coinbase}), block_at(1, {canonical_coinbase(1), good, spoiled})};
}

// The load takes the commit's proof verdicts from the records and checks no signature; without
// the records it checks them all. Both reach the committed state.
TEST(AdmissionRecord, ALoadTakesTheCommitsProofVerdictsInsteadOfCheckingThem) {
  const std::vector<core::Block> blocks = proof_chain();
  TempDir dir;
  StateView committed;
  {
    ChainState state = fresh(dir);
    ASSERT_TRUE(state.apply_block(blocks[0]));
    EXPECT_EQ(state.apply_block(blocks[1])->dropped, (DroppedSet{2}));
    committed = view_of(state);
  }
  sender_proof_cache().clear();
  {
    ChainState loaded = fresh(dir);
    EXPECT_TRUE(view_of(loaded) == committed);
    EXPECT_EQ(sender_proof_cache().hits() + sender_proof_cache().misses(), 0u)
        << "a proof was checked";
  }
  {
    Storage storage = open_or_die(dir.config());
    ASSERT_TRUE(storage.clear_tree(kBlockHashesTree));
  }
  ChainState checked = fresh(dir);
  EXPECT_TRUE(view_of(checked) == committed);
  EXPECT_EQ(sender_proof_cache().misses(), 2u) << "both proofs checked without a record";
}

// A block long enough that its ids and proofs are worked out on several threads before the
// transactions are applied, with spoiled proofs at both ends and spread through it: a verdict
// read before it was worked out, or taken from another position, shows as a wrong drop, and a
// wrong id as outputs under the wrong key. The commit and a load that checks every proof again
// (no records) come to the same state.
TEST(AdmissionRecord, AManyTransactionBlockDropsExactlyItsSpoiledProofsWhereverTheySit) {
  constexpr std::size_t kTransfers = 300;
  const DroppedSet spoiled = {1, 31, 32, 33, 63, 64, 65, 200, kTransfers};  // block positions
  std::vector<core::TxOutput> funding;
  for (std::size_t i = 0; i < kTransfers; ++i) funding.push_back(pay(kOwer.address, 1'000));
  const core::Transaction genesis_coinbase =
      unsigned_tx(core::TransactionType::Coinbase{}, {}, funding);
  std::vector<core::Transaction> txs = {canonical_coinbase(1)};
  for (std::size_t i = 0; i < kTransfers; ++i) {
    core::Transaction tx =
        signed_transfer(kOwer, {{genesis_coinbase.hash(), static_cast<std::uint32_t>(i)}},
                        {pay(kPayee.address, 1'000)}, i);
    if (spoiled.contains(txs.size())) (*tx.signature)[50] ^= 0x01;
    txs.push_back(std::move(tx));
  }
  const core::Block block = block_at(1, txs);

  TempDir dir;
  StateView committed;
  {
    ChainState state = fresh(dir);
    ASSERT_TRUE(state.apply_block(block_at(0, {genesis_coinbase})));
    sender_proof_cache().clear();
    auto outcome = state.apply_block(block);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->dropped, spoiled);
    EXPECT_EQ(outcome->proof_failed, spoiled);
    for (std::size_t position = 1; position < txs.size(); ++position) {
      SCOPED_TRACE(position);
      const auto made = state.utxos.find(OutPoint{txs[position].hash(), 0});
      EXPECT_EQ(made != state.utxos.end(), !spoiled.contains(position));
    }
    committed = view_of(state);
  }
  {
    Storage storage = open_or_die(dir.config());
    ASSERT_TRUE(storage.clear_tree(kBlockHashesTree));
  }
  sender_proof_cache().clear();
  ChainState checked = fresh(dir);
  EXPECT_TRUE(view_of(checked) == committed);
  EXPECT_EQ(sender_proof_cache().misses(), kTransfers) << "every proof checked without a record";
}

// A record written before the verdicts were kept leaves the proofs to the replay.
TEST(AdmissionRecord, ARecordWithoutVerdictsLeavesTheProofsToTheReplay) {
  const std::vector<core::Block> blocks = proof_chain();
  TempDir dir;
  StateView committed;
  {
    ChainState state = fresh(dir);
    ASSERT_TRUE(state.apply_block(blocks[0]));
    ASSERT_TRUE(state.apply_block(blocks[1]));
    committed = view_of(state);
  }
  {
    Storage storage = open_or_die(dir.config());
    const core::Bytes earlier =
        detail::encode_admission_record({blocks[1].header.hash(), {}, std::nullopt, std::nullopt});
    ASSERT_TRUE(storage.tree_insert(kBlockHashesTree, height_key(1), earlier));
  }
  sender_proof_cache().clear();
  ChainState loaded = fresh(dir);
  EXPECT_TRUE(view_of(loaded) == committed);
  EXPECT_EQ(sender_proof_cache().misses(), 2u);
}

}  // namespace
}  // namespace orvane::storage::testing
