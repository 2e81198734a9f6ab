/*
 * Drives blocks through the consensus engine's acceptance path and compares the exact error text,
 * or "ok", with what is expected. A Proposer holds a key and an engine: next() builds and seals a
 * block on the tip, accept() hands it to validate_and_apply_block with a commit callback that
 * names the dropped transactions, and a success moves the tip for the following block. Tests that
 * edit a block usually seal it again, so that only the intended check can fail; tests that need an
 * earlier engine state clone it first. The last tests replay blocks through apply_block.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>

#include "consensus/detail/acceptance_steps.h"
#include "consensus/engine.h"
#include "consensus_fixtures.h"
#include "fixtures/transactions.h"
#include "core/codec/codec.h"
#include "core/crypto/sha256.h"
#include "core/rules/reward.h"

namespace orvane::consensus {
namespace {

using testing::account;
using testing::TestKey;

constexpr std::uint64_t kClockNow = testing::kFixedNow;
// Starts the chain 10,000 seconds behind the clock; fourteen blocks at the default gap of 5 add
// only 65, so their timestamps stay in the past.
constexpr std::uint64_t kFirstTimestamp = kClockNow - 10'000;

// Accepts every sender: the registration tests below pass their own checks.
using SenderCheck = std::function<bool(const core::Transaction&)>;
const SenderCheck kAnySender = [](const core::Transaction&) { return true; };

// A coinbase paying `amount` to `miner`.
core::Transaction coinbase(const core::Address& miner, core::u128 amount, std::uint64_t timestamp) {
  core::Transaction tx = fixtures::coinbase_for(1, miner, timestamp);
  tx.outputs.at(0).amount.value = amount;
  return tx;
}

// A lone local validator and the blocks it proposes on its engine's tip.
struct Proposer {
  // Must stay declared above engine, whose initialiser reads it; members are initialised in
  // declaration order.
  TestKey me = testing::test_key(1);
  ConsensusEngine engine = testing::local_engine(me);

  // The next block on the tip: a full-reward coinbase and `extra`, sealed by `me`.
  core::Block next(std::vector<core::Transaction> extra = {}, std::uint64_t gap = 5) const {
    // Reads the tip without moving it, so a second call before accept() yields another block at
    // the same height.
    core::Block block;
    block.header.version = 1;
    block.header.height = engine.current_height + 1;
    block.header.parent_hash = engine.last_block_hash;
    // A last_block_timestamp of 0 selects the fixed first timestamp and gap is ignored; afterwards
    // the block lands gap seconds past its parent.
    block.header.timestamp =
        engine.last_block_timestamp == 0 ? kFirstTimestamp : engine.last_block_timestamp + gap;
    block.transactions.push_back(
        fixtures::coinbase_for(block.header.height, me.address, block.header.timestamp));
    for (auto& tx : extra) block.transactions.push_back(std::move(tx));
    seal(block);
    return block;
  }
  void seal(core::Block& block) const { fixtures::seal(block, me); }
  // Accepts with a commit that drops the transactions whose sender `senders` refuses.
  core::Result<void> accept(const core::Block& block, const SenderCheck& senders = kAnySender) {
    // The set holds positions in block.transactions, with the coinbase at 0, so refusing just the
    // first extra transaction gives {1}. The callback borrows block and senders, which outlive the
    // call below.
    const BlockCommit commit = [&]() -> core::Result<core::DroppedSet> {
      core::DroppedSet dropped;
      for (std::size_t i = 0; i < block.transactions.size(); ++i) {
        if (!senders(block.transactions[i])) dropped.insert(i);
      }
      return dropped;
    };
    return engine.validate_and_apply_block(block, commit, testing::fixed_clock(kClockNow));
  }
  // Moves the tip to `height` as if the blocks up to it had been accepted.
  void jump_to(std::uint64_t height) {
    // Only height, timestamp and hash change; epoch, roster and registry stay as they were. The
    // non-zero timestamp makes next() use its gap, and the filler hash becomes the parent it
    // copies.
    engine.current_height = height;
    engine.last_block_timestamp = kFirstTimestamp;
    engine.last_block_hash.bytes.fill(0x5C);
  }
};

struct Acceptance : ::testing::Test, Proposer {};

std::string text_of(const core::Result<void>& r) { return r ? "ok" : r.error().to_string(); }

TEST_F(Acceptance, FirstBlockHasNoWindowOrParentAndMovesTheTip) {
  core::Block first = next();
  first.header.parent_hash = core::Hash{};
  seal(first);
  ASSERT_EQ(text_of(accept(first)), "ok");
  EXPECT_EQ(engine.current_height, 1u);
  EXPECT_EQ(engine.last_block_timestamp, kFirstTimestamp);
  EXPECT_EQ(engine.last_block_hash, first.header.hash());
  EXPECT_EQ(engine.last_block_vrf_output, first.header.vrf_proof.output);
  // The expected seed for height 2 is the SHA-256 of a 17-byte label followed by block 1's VRF
  // output, spelled out here independently of the engine.
  core::Bytes message{'o', 'r', 'v', 'a', 'n', 'e', '-', 'l', 'e',
                      'a', 'd', 'e', 'r', '-', 'v', 'r', 'f'};
  message.insert(message.end(), first.header.vrf_proof.output.begin(),
                 first.header.vrf_proof.output.end());
  EXPECT_EQ(engine.leader_seed(2), core::sha256(message));

  // A block without transactions has no coinbase limits but fails the basic rules above 0.
  core::Block empty = next();
  empty.transactions.clear();
  seal(empty);
  EXPECT_EQ(text_of(accept(empty)),
            "Invalid block: Block must have at least a coinbase transaction");
}

TEST_F(Acceptance, TimestampWindowAfterTheParent) {
  ASSERT_TRUE(accept(next()));
  const std::uint64_t p = engine.last_block_timestamp;
  struct Case {
    std::uint64_t gap;
    bool accepted;
  };
  // Both edges of the window and the first value beyond each: parent + 1 to parent + 60 pass, a
  // gap of 0 or 61 fails.
  for (const Case c : {Case{0, false}, Case{61, false}, Case{1, true}, Case{60, true}}) {
    // An accepted case moves the tip, which would make p the wrong parent for the next case, so
    // every case ends by restoring this clone.
    const ConsensusEngine saved = engine.clone();
    const auto result = accept(next({}, c.gap));
    if (c.accepted) {
      EXPECT_EQ(text_of(result), "ok") << c.gap;
    } else {
      EXPECT_EQ(text_of(result),
                fmt::format("Invalid block: Block timestamp {} violates parent constraint "
                            "(parent={}, max {})",
                            p + c.gap, p, p + 60))
          << c.gap;
    }
    engine = saved.clone();
  }
}

TEST_F(Acceptance, CoinbaseAtExactlyTheRewardAndOneUnitMore) {
  core::Block exact = next();
  ASSERT_EQ(text_of(accept(exact)), "ok");
  core::Block over = next();
  const core::u128 reward = core::block_reward(2).value;
  // The extra unit goes into a second output: the first alone stays at the reward, so this fails
  // only if the outputs are summed.
  over.transactions[0].outputs.push_back(core::TxOutput{me.address, core::Amount{1}, {}});
  seal(over);
  EXPECT_EQ(text_of(accept(over)),
            fmt::format("Invalid block: coinbase over-mint: {} > max reward {}",
                        core::u128_to_decimal(reward + 1), core::u128_to_decimal(reward)));
}

TEST(CoinbaseLimits, OrderAndCount) {
  const core::Address miner = account(1);
  core::Block block;
  block.transactions.push_back(testing::register_tx(miner));
  block.transactions.push_back(coinbase(miner, 5, 1));
  EXPECT_EQ(text_of(detail::check_coinbase_limits(block, 1)),
            "Invalid block: first transaction must be the coinbase");
  // Now a coinbase leads, which satisfies the order rule and leaves the count of two as the only
  // breach.
  block.transactions.insert(block.transactions.begin(), coinbase(miner, 5, 2));
  EXPECT_EQ(text_of(detail::check_coinbase_limits(block, 1)),
            "Invalid block: block contains 2 coinbase transactions (exactly one allowed)");
  block.transactions.clear();
  EXPECT_EQ(text_of(detail::check_coinbase_limits(block, 1)), "ok");
  // Outputs whose sum passes 2^128 do not wrap below the reward.
  core::Transaction huge = coinbase(miner, ~core::u128{0}, 1);
  // The first output is 2^128 - 1, so adding 2 in plain 128-bit arithmetic would give 1.
  huge.outputs.push_back(core::TxOutput{miner, core::Amount{2}, {}});
  block.transactions.push_back(huge);
  EXPECT_FALSE(detail::check_coinbase_limits(block, 1));
}

// Each step's rejection, and which one fires when a block breaks two of them.
TEST_F(Acceptance, EveryStepRejectsAndTheEarlierStepWins) {
  // With one block accepted the tip is at height 1, so the cases have a parent to be checked
  // against and expect height 2.
  ASSERT_TRUE(accept(next()));
  const core::Hash tip = engine.last_block_hash;
  const std::uint64_t p = engine.last_block_timestamp;
  const core::u128 reward = core::block_reward(2).value;

  using Spoil = std::function<void(Proposer&, core::Block&)>;
  // Not sealed again, as sealing would put the root right. In a combined case it must therefore
  // come after spoils that seal.
  const Spoil bad_root = [](Proposer&, core::Block& b) {
    b.header.transactions_root.bytes[0] ^= 1;
  };
  // next() stamps p + 5, so this lands on p itself, a gap of 0.
  const Spoil bad_time = [](Proposer& t, core::Block& b) {
    b.header.timestamp -= 5;
    t.seal(b);
  };
  const Spoil bad_height = [](Proposer& t, core::Block& b) {
    b.header.height = 3;
    t.seal(b);
  };
  const Spoil bad_parent = [](Proposer& t, core::Block& b) {
    b.header.parent_hash.bytes[0] ^= 1;
    t.seal(b);
  };
  const Spoil over_mint = [](Proposer& t, core::Block& b) {
    b.transactions[0].outputs[0].amount.value += 1;
    t.seal(b);
  };
  // Like bad_root, this has to be applied after any spoil that seals, or a new signature would
  // replace the altered one.
  const Spoil bad_signature = [](Proposer&, core::Block& b) { b.header.signature[0] ^= 1; };
  // Changes the engine as well as the block: 21 added active slots call for a quorum. One
  // attestation is still needed, since a block with none is not asked for it; its 64 bytes have a
  // signature's length but sign nothing.
  const Spoil attestation_shortfall = [](Proposer& t, core::Block& b) {
    t.engine.set_validators({{t.me.address, 1}});  // keeps the committee to the proposer
    for (std::uint8_t i = 0; i < 21; ++i) {
      t.engine.scored_validators.push_back(ValidatorSlot{0, 0, account(i), true});
    }
    core::Attestation junk;
    junk.attester = account(1);
    junk.signature.assign(64, 1);
    b.attestations.push_back(junk);
  };
  // Sealed again, so that the header commits to the proof and only the proof's own check fails.
  const Spoil bad_proof = [](Proposer& t, core::Block& b) {
    core::ZelvanceProof proof;
    proof.participant = account(3);
    proof.quality_score = 10001;
    proof.proof_data.assign(64, 0);
    b.zelvance_proofs.push_back(proof);
    t.seal(b);
  };

  const std::string basic = "Invalid block: Transaction root mismatch";
  const std::string time = fmt::format(
      "Invalid block: Block timestamp {} violates parent constraint (parent={}, max {})", p, p,
      p + 60);
  const std::string height = "Invalid block: Block height 3 != expected next height 2";
  // next() copies the tip into parent_hash, so flipping the same bit here gives the hash that
  // bad_parent leaves in the header.
  core::Hash flipped = tip;
  flipped.bytes[0] ^= 1;
  const std::string parent =
      fmt::format("Invalid block: Block parent_hash {} != current tip {}", flipped, tip);
  const std::string mint =
      fmt::format("Invalid block: coinbase over-mint: {} > max reward {}",
                  core::u128_to_decimal(reward + 1), core::u128_to_decimal(reward));
  const std::string leader =
      "Consensus error: Block proposer failed POZ VRF leader-election verification";
  const std::string quorum = "Consensus error: Insufficient attestations";
  const std::string proof = "Zelvance error: Zelvance proof quality out of range";

  struct Case {
    const char* name;
    std::vector<Spoil> spoils;
    std::string error;
  };
  // Single spoils pin each step's own error; the pairs break two steps and name the one that runs
  // first. Within a pair, spoils run in list order, so bad_root and bad_signature are last.
  const std::vector<Case> cases{
      {"basic rules", {bad_root}, basic},
      {"timestamp", {bad_time}, time},
      {"height", {bad_height}, height},
      {"parent", {bad_parent}, parent},
      {"over-mint", {over_mint}, mint},
      {"header check", {bad_signature}, leader},
      {"attestations", {attestation_shortfall}, quorum},
      {"zelvance proof", {bad_proof}, proof},
      {"basic before timestamp", {bad_time, bad_root}, basic},
      {"timestamp before height", {bad_height, bad_time}, time},
      {"height before parent", {bad_parent, bad_height}, height},
      {"parent before over-mint", {over_mint, bad_parent}, parent},
      {"over-mint before header", {over_mint, bad_signature}, mint},
      {"header before attestations", {attestation_shortfall, bad_signature}, leader},
      {"attestations before proofs", {bad_proof, attestation_shortfall}, quorum},
  };
  for (const Case& c : cases) {
    Proposer t;
    t.engine = engine.clone();
    core::Block block = t.next();
    for (const Spoil& spoil : c.spoils) spoil(t, block);
    // Taken after the spoils, because attestation_shortfall alters the engine itself.
    const core::Bytes before = t.engine.export_snapshot_state();
    // Compared on its own, as the snapshot does not cover it: the replay test gets equal snapshots
    // from engines with different participants.
    const auto participants = t.engine.participants;
    const auto result = t.accept(block);
    EXPECT_EQ(text_of(result), c.error) << c.name;
    // Nothing before the proofs changes the engine, and the bad proof here is the only one.
    EXPECT_EQ(t.engine.export_snapshot_state(), before) << c.name;
    EXPECT_EQ(t.engine.participants, participants) << c.name;
  }
}

TEST_F(Acceptance, ProofsCreditedBeforeAFailingOneStay) {
  const core::Keypair worker_key = core::keypair_from_seed(core::Bytes{0x44});
  const core::Address worker = core::Address::account_from_payload(worker_key.public_key);
  core::ZelvanceProof good;
  good.activity_type = core::ZelvanceActivity::ContractAudit;
  good.participant = worker;
  good.quality_score = 8000;
  core::Bytes message(worker_key.public_key.begin(), worker_key.public_key.end());
  // The signed message is the worker's public key followed by the quality as a u32, so the
  // signature holds for this score alone.
  core::Writer(message).u32(8000);
  const core::Signature sig = core::sign_message(worker_key.secret, message);
  good.proof_data.assign(sig.begin(), sig.end());
  core::ZelvanceProof forged = good;
  forged.proof_data.push_back(0);  // 65 bytes: not a signature

  core::Block block = next();
  // The valid proof is first, so it is credited before the second one fails.
  block.zelvance_proofs = {good, forged};
  seal(block);
  const auto result = accept(block);
  EXPECT_EQ(text_of(result), "Zelvance error: Invalid zelvance proof signature");
  EXPECT_EQ(engine.current_height, 0u);       // the tip did not move
  ASSERT_EQ(engine.participants.size(), 2u);  // the caller puts its copy back
  EXPECT_EQ(engine.participants[1].points, 200u);

  // The earlier credit was not undone on this engine, so accepting the same proof again adds 200
  // more.
  block.zelvance_proofs = {good};
  seal(block);
  ASSERT_EQ(text_of(accept(block)), "ok");
  EXPECT_EQ(engine.participants[1].points, 400u);
}

// Attestations of `block` by distinct keys, stamped `timestamp`.
std::vector<core::Attestation> attestations(const core::Block& block, int count,
                                            std::uint64_t timestamp) {
  std::vector<core::Attestation> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(fixtures::attestation_of(
        block.header, testing::test_key(static_cast<std::uint8_t>(100 + i)), timestamp));
  }
  return out;
}

TEST_F(Acceptance, AttestationQuorumWith21ActiveSlots) {
  EXPECT_EQ(detail::attestation_quorum(21), 14u);
  // The static set keeps the committee to the proposer while the roster grows.
  engine.set_validators({{me.address, 1}});
  for (std::uint8_t i = 0; i < 21; ++i) {
    engine.scored_validators.push_back(ValidatorSlot{0, 0, account(i), true});
  }
  core::Block block = next();
  const std::uint64_t ts = block.header.timestamp;
  EXPECT_EQ(text_of(accept(block)), "ok");  // no attestations: no quorum asked
  // The accepted block moved the tip to 1; offering the same height 1 block again needs a new
  // engine, and the roster is set up again with it.
  engine = testing::local_engine(me);
  engine.set_validators({{me.address, 1}});
  for (std::uint8_t i = 0; i < 21; ++i) {
    engine.scored_validators.push_back(ValidatorSlot{0, 0, account(i), true});
  }
  // Added without sealing again: the attestations were made over this header, and it has to stay
  // as it is.
  block.attestations = attestations(block, 13, ts);
  const ConsensusEngine saved = engine.clone();
  EXPECT_EQ(text_of(accept(block)), "Consensus error: Insufficient attestations");
  // 13 is one short of the quorum of 14, so the two runs sit on either side of the limit.
  block.attestations = attestations(block, 14, ts);
  engine = saved.clone();
  EXPECT_EQ(text_of(accept(block)), "ok");

  // With one active slot, as after set_local_validator, nothing is asked of attestations.
  Proposer lone;
  core::Block lone_block = lone.next();
  // Timestamp 0 lies before the block, so this attestation would not count; the block passes
  // because no quorum applies.
  lone_block.attestations = attestations(lone_block, 1, 0);
  EXPECT_EQ(text_of(lone.accept(lone_block)), "ok");
}

TEST_F(Acceptance, WhichAttestationsCount) {
  const core::Block block = next();
  const std::uint64_t ts = block.header.timestamp;
  const core::Attestation valid = attestations(block, 1, ts)[0];
  struct Case {
    const char* name;
    std::function<void(core::Attestation&)> change;
    bool counts;
  };
  // Each case edits at most one field of a signed attestation without signing again. An hour past
  // the clock still counts, so the signature does not cover the timestamp, and the refused
  // timestamps fail on the time window alone.
  const std::vector<Case> cases{
      {"as signed", [](auto&) {}, true},
      {"stamped an hour past the clock", [&](auto& a) { a.timestamp = kClockNow + 3600; }, true},
      {"stamped two hours past the clock", [&](auto& a) { a.timestamp = kClockNow + 7200; }, false},
      {"stamped before the block", [&](auto& a) { a.timestamp = ts - 1; }, false},
      {"contract attester", [](auto& a) { a.attester.bytes[1] = 0x08; }, false},
      {"63-byte signature", [](auto& a) { a.signature.pop_back(); }, false},
      {"zero key", [](auto& a) { a.pubkey.fill(0); }, false},
      {"key of another address",
       [](auto& a) { a.pubkey = testing::test_key(9).keypair.public_key; }, false},
      {"signature altered", [](auto& a) { a.signature[3] ^= 1; }, false},
  };
  for (const Case& c : cases) {
    core::Attestation a = valid;
    c.change(a);
    EXPECT_EQ(detail::verify_attestation(block, a, kClockNow), c.counts) << c.name;
  }
  // A clock that cannot be read (0) still allows an hour.
  core::Attestation early = valid;
  early.timestamp = 3600;
  core::Block old_block = block;
  // Zero puts the lower bound out of the way, since an attestation older than its block is
  // refused. The header changed, so the attestation is signed afresh below.
  old_block.header.timestamp = 0;
  const core::Attestation signed_old = attestations(old_block, 1, 3600)[0];
  EXPECT_TRUE(detail::verify_attestation(old_block, signed_old, 0));
  core::Attestation later = signed_old;
  // One second past the limit: 0 + 3600 passes, 3601 does not.
  later.timestamp = 3601;
  EXPECT_FALSE(detail::verify_attestation(old_block, later, 0));
}

// The registrations follow the chain state's commit: a registration the chain state dropped (one
// carrying an output, a repeat) registers nobody, as on a node replaying the stored block; a
// refused commit is the result and leaves the registry and the tip as they were; a block the
// checks refuse is never committed.
TEST_F(Acceptance, RegistrationsActOnTheTransactionsTheCommitAdmitted) {
  jump_to(100);
  const core::Address other = account(0x67);
  // Positions in the block: coinbase 0, the registration of other 1, that of me 2. The commit
  // below drops {1}, so only me is registered.
  const core::Block block = next({testing::register_tx(other), testing::register_tx(me.address)});
  const BlockCommit drops_first = []() -> core::Result<core::DroppedSet> {
    return core::DroppedSet{1};
  };
  ASSERT_TRUE(engine.validate_and_apply_block(block, drops_first, testing::fixed_clock(kClockNow)));
  EXPECT_FALSE(engine.is_registered_validator(other));
  EXPECT_TRUE(engine.is_registered_validator(me.address));

  const core::Block refused = next({testing::register_tx(other)});
  const std::uint64_t tip = engine.current_height;
  const BlockCommit fails = []() -> core::Result<core::DroppedSet> {
    return core::fail(core::CoreError::invalid_block("store unavailable"));
  };
  EXPECT_EQ(
      text_of(engine.validate_and_apply_block(refused, fails, testing::fixed_clock(kClockNow))),
      "Invalid block: store unavailable");
  EXPECT_FALSE(engine.is_registered_validator(other));
  EXPECT_EQ(engine.current_height, tip);

  core::Block wrong_height = refused;
  // Left unsealed, which does not matter here: the height is checked before the header, so the
  // block is refused on its height and watch is never called.
  wrong_height.header.height += 1;
  bool committed = false;
  const BlockCommit watch = [&]() -> core::Result<core::DroppedSet> {
    committed = true;
    return core::DroppedSet{};
  };
  EXPECT_FALSE(
      engine.validate_and_apply_block(wrong_height, watch, testing::fixed_clock(kClockNow)));
  EXPECT_FALSE(committed);
}

TEST_F(Acceptance, RegistrationsActOnlyForProvenSenders) {
  jump_to(999);
  const core::Address forged_sender = account(0x66);
  const SenderCheck only_me = [&](const core::Transaction& tx) { return tx.sender == me.address; };
  const core::Block block =
      next({testing::register_tx(me.address), testing::lease_tx(forged_sender, 1)});
  ASSERT_EQ(text_of(accept(block, only_me)), "ok");
  // Comparing the whole map also shows that the dropped lease left no entry. The block had height
  // 1000, and 1500 is the height at which the entry is pruned below.
  EXPECT_EQ(engine.validator_registry,
            (std::map<core::Address, ValidatorEntry>{{me.address, ValidatorEntry{1, 1500, 1000}}}));

  // A deregistration with a sender the check refuses leaves the entry.
  const core::Block forged = next({testing::deregister_tx(me.address)});
  // This check refuses every transaction, the coinbase included, yet the block itself is accepted;
  // a dropped transaction does not make its block invalid.
  ASSERT_EQ(text_of(accept(forged, [](const core::Transaction&) { return false; })), "ok");
  EXPECT_TRUE(engine.is_registered_validator(me.address));

  // Pruned when the block at height 1500 is accepted.
  jump_to(1499);
  ASSERT_EQ(text_of(accept(next(), only_me)), "ok");
  EXPECT_FALSE(engine.is_registered_validator(me.address));
}

TEST_F(Acceptance, EpochTransitionAtHeight11Only) {
  struct Case {
    std::uint64_t height;
    std::uint64_t epoch_after;
  };
  // The case at 12 jumps over height 11 and stays in epoch 0: the transition belongs to that one
  // height and is not caught up later.
  for (const Case c : {Case{10, 0}, Case{11, 1}, Case{12, 0}}) {
    Proposer t;
    t.jump_to(c.height - 1);
    ASSERT_EQ(text_of(t.accept(t.next())), "ok") << c.height;
    EXPECT_EQ(t.engine.current_epoch, c.epoch_after) << c.height;
    // The epoch transition leaves the roster inactive.
    EXPECT_EQ(t.engine.scored_validators.at(0).active, c.epoch_after == 0) << c.height;
  }
}

}  // namespace
}  // namespace orvane::consensus

namespace orvane::consensus {
namespace {

// A participant whose payload is its own public key, the one key that can prove work for it.
core::ZelvanceProof signed_proof(std::uint8_t seed, core::ZelvanceActivity activity,
                                 std::uint32_t quality) {
  // The same seed gives the same key and so the same participant, which lets proofs in different
  // blocks add up for one worker.
  const core::Keypair key = core::keypair_from_seed(core::Bytes{seed});
  core::ZelvanceProof proof;
  proof.activity_type = activity;
  proof.participant = core::Address::account_from_payload(key.public_key);
  proof.quality_score = quality;
  core::Bytes message(key.public_key.begin(), key.public_key.end());
  core::Writer(message).u32(quality);
  const core::Signature sig = core::sign_message(key.secret, message);
  proof.proof_data.assign(sig.begin(), sig.end());
  return proof;
}

TEST(ReplayedProofs, StoredBlocksCreditWhatTheirAcceptanceCredited) {
  using Activity = core::ZelvanceActivity;
  // Blocks 1 to 14, across the epoch transition at 11; the proofs of each block by height.
  const std::map<std::uint64_t, std::vector<core::ZelvanceProof>> proofs_at{
      {1, {signed_proof(0x51, Activity::TxVerification, 9000)}},
      {2,
       {signed_proof(0x51, Activity::ContractAudit, 1000),
        signed_proof(0x52, Activity::BlockAttestation, 10)}},
      {5,
       {signed_proof(0x52, Activity::ChallengeResponse, 7000),
        signed_proof(0x53, Activity::Governance, 7000)}},
      {11, {signed_proof(0x53, Activity::TxVerification, 6000)}},
      {13,
       {signed_proof(0x51, Activity::TxVerification, 6000),
        signed_proof(0x54, Activity::ChallengeResponse, 6000)}},
  };
  Proposer live;
  // Cloned before the first block, so the three engines start equal and see the same fourteen
  // blocks.
  ConsensusEngine replay = live.engine.clone();
  ConsensusEngine unscored = live.engine.clone();
  for (std::uint64_t h = 1; h <= 14; ++h) {
    core::Block block = live.next();
    if (const auto found = proofs_at.find(h); found != proofs_at.end()) {
      block.zelvance_proofs = found->second;
      live.seal(block);
    }
    ASSERT_EQ(text_of(live.accept(block)), "ok") << h;
    // The empty set matches the live run, where kAnySender drops nothing.
    replay.apply_block(block, {});
    unscored.apply_block(block, {}, ConsensusEngine::Proofs::skip);
  }
  ASSERT_EQ(live.engine.participants.size(), 4u);  // the local one and three workers
  EXPECT_EQ(replay.participants, live.engine.participants);
  EXPECT_EQ(replay.scored_validators, live.engine.scored_validators);
  EXPECT_EQ(replay.current_epoch, live.engine.current_epoch);
  EXPECT_EQ(replay.export_snapshot_state(), live.engine.export_snapshot_state());
  // Skipping the credits leaves the scores alone and nothing else.
  EXPECT_EQ(unscored.participants.size(), 1u);
  EXPECT_EQ(unscored.export_snapshot_state(), live.engine.export_snapshot_state());
}

TEST(ReplayedProofs, AProofThatFailsItsChecksCreditsNothing) {
  core::ZelvanceProof good = signed_proof(0x61, core::ZelvanceActivity::ContractAudit, 8000);
  core::ZelvanceProof forged = signed_proof(0x62, core::ZelvanceActivity::ContractAudit, 8000);
  // One flipped bit keeps the 64-byte length, so the proof fails on verification rather than size.
  forged.proof_data[3] ^= 1;
  Proposer t;
  core::Block block = t.next();
  // The forged proof leads, so crediting the good one shows that replay goes on past a failure,
  // where acceptance stops with an error.
  block.zelvance_proofs = {forged, good};
  t.seal(block);
  ConsensusEngine replay = t.engine.clone();
  replay.apply_block(block, {});
  ASSERT_EQ(replay.participants.size(), 2u);
  EXPECT_EQ(replay.participants[1].address, good.participant);
  EXPECT_EQ(replay.participants[1].points, 200u);
  EXPECT_EQ(replay.current_height, 1u);
}

}  // namespace
}  // namespace orvane::consensus
