/*
 * Pins the state a consensus engine holds when built, after it is given a local validator or a
 * static validator set, and after it is cloned. Each test builds its own engine through
 * ConsensusEngine::make and reads the public fields directly, so nothing carries over between
 * tests. The tests of the setters and of clone first put recognisable values into the fields,
 * which lets them tell a field that was reset or copied from one that was never touched.
 */
#include <gtest/gtest.h>

#include "consensus/engine.h"
#include "consensus_fixtures.h"
#include "core/codec/hex.h"

namespace orvane::consensus {
namespace {

using testing::account;

TEST(EngineRecord, FreshEngineHasTheConstructionValues) {
  ConsensusConfig config;
  // One field is moved off its default of 2'000'000, so the comparison with engine.config fails if
  // make ignores its argument.
  config.max_block_size = 1234;
  const ConsensusEngine engine = ConsensusEngine::make(config);

  EXPECT_EQ(engine.config, config);
  EXPECT_EQ(engine.current_height, 0u);
  EXPECT_EQ(engine.current_epoch, 0u);
  EXPECT_TRUE(engine.last_block_hash.is_zero());
  EXPECT_EQ(engine.last_block_vrf_output, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(engine.last_block_timestamp, 0u);
  EXPECT_TRUE(engine.validator_registry.empty());
  EXPECT_TRUE(engine.stake_weights.empty());
  EXPECT_TRUE(engine.participants.empty());
  EXPECT_TRUE(engine.scored_validators.empty());
  EXPECT_FALSE(engine.stake_unit_override.has_value());
  EXPECT_FALSE(engine.quiet_registry_log);
  EXPECT_EQ(engine.zelvance_multipliers,
            (std::array<double, 7>{1.0, 1.2, 2.0, 0.8, 2.5, 0.5, 1.5}));
  EXPECT_EQ(engine.equivocation_penalty_factor, 10.0);
  EXPECT_EQ(engine.downtime_penalty_factor, 2.0);
  EXPECT_EQ(engine.equivocation_ban_epochs, 100u);

  // The placeholder identity: version 1, type 0, 32 zero payload bytes with their checksum, and
  // the key pair whose secret is sha256 of 32 zero bytes.
  EXPECT_EQ(engine.local_address.bytes[0], 1);
  EXPECT_EQ(engine.local_address.bytes[1], 0);
  EXPECT_EQ(engine.local_address.payload(), core::AddressPayload{});
  EXPECT_TRUE(core::Address::from_slice(engine.local_address.bytes).has_value());
  EXPECT_EQ(core::to_hex(engine.local_keypair.secret),
            "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
}

TEST(EngineRecord, DefaultConfigurationIsTheRuntimes) {
  const ConsensusConfig c;
  EXPECT_TRUE(c.validators.empty());
  EXPECT_EQ(c.epoch_length, 12u);
  EXPECT_EQ(c.min_validator_score, 1000u);
  EXPECT_EQ(c.max_committee, 100u);
  EXPECT_EQ(c.attestation_committee, 21u);
  // Compared exactly, so the default has to be the double nearest to this quotient; a rounded
  // decimal such as 0.667 would fail.
  EXPECT_EQ(c.attestation_ratio, 2.0 / 3.0);
  EXPECT_EQ(c.fallback_slot_factor, 5u);
  EXPECT_EQ(c.max_block_size, 2'000'000u);
}

TEST(EngineRecord, SetLocalValidatorLeavesOneParticipantAndOneActiveSlot) {
  ConsensusEngine engine = ConsensusEngine::make(ConsensusConfig{});
  // Crediting an address not yet listed adds a participant, so the list holds two entries before
  // the local validator is set.
  engine.credit_tx_verification(account(1), true);
  engine.credit_tx_verification(account(2), true);
  engine.scored_validators.push_back(ValidatorSlot{5, 1, account(3), false});
  engine.zelvance_multipliers.fill(9.0);
  engine.current_height = 40;
  engine.current_epoch = 3;
  engine.last_block_timestamp = 777;
  engine.last_block_hash.bytes.fill(0x44);
  engine.validator_registry[account(4)] = ValidatorEntry{1, 600, 100};

  const auto me = testing::test_key(9);
  engine.set_local_validator(me.address, testing::vrf_key_of(me.address));

  ASSERT_EQ(engine.participants.size(), 1u);
  // Only the address is filled in, so the equality also requires every other compared field to be
  // at its default.
  ParticipantScore expected_participant;
  expected_participant.address = me.address;
  EXPECT_EQ(engine.participants[0], expected_participant);
  EXPECT_EQ(engine.scored_validators,
            (std::vector<ValidatorSlot>{ValidatorSlot{10000, 0, me.address, true}}));
  EXPECT_EQ(engine.zelvance_multipliers, kDefaultZelvanceMultipliers);
  // Height 40 and epoch 3 fall back to 0, so a test that needs a particular height must assign it
  // after set_local_validator, not before.
  EXPECT_EQ(engine.current_height, 0u);
  EXPECT_EQ(engine.current_epoch, 0u);
  EXPECT_EQ(engine.local_address, me.address);
  EXPECT_EQ(engine.local_keypair, testing::vrf_key_of(me.address));
  // The tip and the registry are left alone.
  EXPECT_EQ(engine.last_block_timestamp, 777u);
  EXPECT_EQ(engine.last_block_hash.bytes[0], 0x44);
  EXPECT_EQ(engine.validator_registry.size(), 1u);
}

TEST(EngineRecord, SetValidatorsReplacesTheSetKeepingOrderAndRepeats) {
  ConsensusEngine engine = ConsensusEngine::make(ConsensusConfig{});
  // account(7) appears twice with weights 3 and 5; merging, sorting or dropping repeats on storage
  // would break the equality below.
  const std::vector<Participant> set{{account(7), 3}, {account(2), 1}, {account(7), 5}};
  engine.set_validators(set);
  EXPECT_EQ(engine.static_validators, set);
  // An empty list clears the set instead of leaving the previous one in place.
  engine.set_validators({});
  EXPECT_TRUE(engine.static_validators.empty());
}

TEST(EngineRecord, CloneSharesNothing) {
  ConsensusEngine original = ConsensusEngine::make(ConsensusConfig{});
  original.validator_registry[account(1)] = ValidatorEntry{1, 500, 0};
  original.credit_tx_verification(account(1), true);

  ConsensusEngine copy = original.clone();
  original.validator_registry.clear();
  // The first credit gave 100 points before the clone; this second one goes to the original alone,
  // so the copy must still read 100.
  original.credit_tx_verification(account(1), true);
  original.current_height = 99;
  EXPECT_EQ(copy.validator_registry.size(), 1u);
  EXPECT_EQ(copy.participants.at(0).points, 100u);
  EXPECT_EQ(copy.current_height, 0u);

  // The reverse direction: a write to the copy must not reach the original.
  copy.stake_weights[account(2)] = StakeWeightEntry{5000, 0};
  EXPECT_TRUE(original.stake_weights.empty());
  {
    // A clone of the clone is emptied and then destroyed at the end of this block, and the engine
    // it came from must keep its participant.
    ConsensusEngine dropped = copy.clone();
    dropped.participants.clear();
  }
  EXPECT_EQ(copy.participants.size(), 1u);
}

}  // namespace
}  // namespace orvane::consensus
