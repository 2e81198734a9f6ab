// Validator lease upkeep: registration, renewal at 400 blocks left, re-announcement.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/keys.h"
#include "fixtures/log_capture.h"
#include "node/runtime/network_port.h"
#include "storage/admission.h"
#include "node/runtime/validator_upkeep.h"
#include "runtime_fixture.h"

namespace orvane::node {
namespace {

using namespace orvane::node::testing;
using fixtures::LogCapture;
using Kind = core::TransactionType;

// Checks when a mining node puts lease registrations, its own or those of configured validators,
// into the mempool, and who on the network hears of them. A test sets up the consensus registry,
// calls an upkeep function and reads the outcome from the mempool, the recording network and the
// captured log. The fixture shares its network object with the runtime, so whatever the runtime
// sends can be read back here. A pending registration holds back a second one for the same
// address, so a test that wants a fresh one clears the mempool first. Signing is checked apart, on
// a runtime made from real test keys.
struct Upkeep : ::testing::Test {
  Upkeep() {
    // The body runs after both member initializers, so network is already built here although it
    // is declared after runtime.
    runtime.mining_enabled = true;
    runtime.network = network;
  }
  std::size_t registrations_of(const core::Address& address) const {
    std::size_t count = 0;
    for (const MempoolEntry& entry : runtime.mempool) {
      // The lease length is not compared, so a 100-block registration counts like a 500-block one.
      // A transaction without a sender never equals the address and is left out.
      if (entry.tx.tx_type.is<Kind::RegisterValidatorLease>() && entry.tx.sender == address) {
        ++count;
      }
    }
    return count;
  }
  NodeRuntime runtime = make_runtime(0x42);
  std::shared_ptr<RecordingNetwork> network = std::make_shared<RecordingNetwork>();
};

TEST_F(Upkeep, NothingHappensUnlessMining) {
  runtime.mining_enabled = false;
  LogCapture log({runtime_logger()});
  announce_validator_registration(runtime, "198.51.100.1:30333");
  renew_validator_lease(runtime);
  // This account is not in the registry, so with mining on it would get a registration; the empty
  // mempool below is due to the mining switch alone.
  const consensus::Participant validators[] = {{fixtures::account(1), 1}};
  register_configured_validators(runtime, validators);
  EXPECT_TRUE(runtime.mempool.empty());
  EXPECT_TRUE(network->transactions.empty());
  EXPECT_TRUE(network->sent.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Upkeep, TheLeaseIsRenewedAt400BlocksLeftAndNotAt401) {
  runtime.consensus.current_height = 1000;
  struct Case {
    std::uint64_t expiry;
    std::optional<std::string> line;
  };
  const std::string who = runtime.miner_address.to_string();
  // Blocks left are the expiry minus height 1000: 1401 leaves 401 and nothing happens, 1400 leaves
  // 400 and the lease is renewed. Expiry 900 has already passed and must read as 0 left; a plain
  // unsigned subtraction would wrap to a huge count and look like a long lease.
  const Case cases[] = {
      {1401, std::nullopt},
      {1400, "Renewing validator lease for " + who + " (400 blocks left)"},
      {1000, "Renewing validator lease for " + who + " (0 blocks left)"},
      {900, "Renewing validator lease for " + who + " (0 blocks left)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiry);
    // The registration of the previous case would still be pending and would hold back this one.
    runtime.mempool.clear();
    network->transactions.clear();
    runtime.consensus.register_validator(runtime.miner_address, c.expiry, 10);
    LogCapture log({runtime_logger()});
    renew_validator_lease(runtime);
    if (!c.line) {
      EXPECT_TRUE(runtime.mempool.empty());
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    // The whole list is compared, so the renewal line must come first, the submission line second,
    // and no third may follow.
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{*c.line, "Submitting on-chain validator registration for " +
                                                     who + " (lease 500 blocks)"}));
    ASSERT_EQ(runtime.mempool.size(), 1u);
    const core::Transaction& tx = runtime.mempool[0].tx;
    EXPECT_EQ(tx.tx_type, Kind{Kind::RegisterValidatorLease{500}});
    EXPECT_EQ(tx.sender, runtime.miner_address);
    EXPECT_TRUE(tx.inputs.empty() && tx.outputs.empty() && !tx.signature);
    // A renewal goes to the whole network once, as the very transaction that was admitted to the
    // mempool.
    EXPECT_EQ(network->transactions, std::vector<core::Transaction>{tx});
  }
}

TEST_F(Upkeep, AnUnregisteredNodeRegistersWithoutTheRenewalLine) {
  LogCapture log({runtime_logger()});
  // With no registry entry for the miner there is no lease to count down, so the single log line
  // is the submission's.
  renew_validator_lease(runtime);
  EXPECT_EQ(registrations_of(runtime.miner_address), 1u);
  EXPECT_EQ(log.texts().size(), 1u);
  // No block was applied in between, so the registry still lacks the miner; only the pending
  // transaction stops a second registration.
  renew_validator_lease(runtime);
  EXPECT_EQ(registrations_of(runtime.miner_address), 1u) << "one pending is enough";
}

// The chain state drops a transaction its sender did not sign, so only a signed registration of
// the node's own address can ever reach the validator registry.
TEST(UpkeepSigning, TheNodeSignsItsOwnRegistrationWithItsHeaderSecretAndNoOtherAddress) {
  const fixtures::TestKey miner = fixtures::test_key(7);
  const fixtures::TestKey stranger = fixtures::test_key(8);
  NodeRuntime runtime = NodeRuntime::make(miner.address, fixtures::fixed_clock());
  // Without a secret the registration is still built, just left unsigned.
  EXPECT_FALSE(validator_registration(runtime, miner.address).signature.has_value());

  runtime.set_signing_secret(miner.keypair.secret);
  const core::Transaction own = validator_registration(runtime, miner.address);
  ASSERT_TRUE(own.signature.has_value());
  EXPECT_EQ(own.sender, miner.address);
  EXPECT_TRUE(storage::verify_sender_signature(own));
  EXPECT_TRUE(own.tx_type.is<Kind::RegisterValidatorLease>());

  // The secret in place belongs to the miner, so a registration for another address must not carry
  // a signature made with it.
  const core::Transaction other = validator_registration(runtime, stranger.address);
  EXPECT_FALSE(other.signature.has_value());
  EXPECT_FALSE(storage::verify_sender_signature(other));

  // A secret that is not the miner's signs nothing, not even the miner's own registration.
  runtime.set_signing_secret(stranger.keypair.secret);
  EXPECT_FALSE(validator_registration(runtime, miner.address).signature.has_value());
}

TEST_F(Upkeep, OnlyAProperRegistrationCountsAsPending) {
  // Two near misses go in first: one with a lease of 100 instead of 500, one without a sender. The
  // mempool admits both, so the pending check itself has to tell them from a proper registration.
  core::Transaction other_length = validator_registration(runtime, runtime.miner_address);
  other_length.tx_type = Kind::RegisterValidatorLease{100};
  ASSERT_EQ(add_to_mempool(runtime, other_length), MempoolVerdict::Admitted);
  core::Transaction no_sender = validator_registration(runtime, runtime.miner_address);
  no_sender.sender.reset();
  ASSERT_EQ(add_to_mempool(runtime, no_sender), MempoolVerdict::Admitted);
  // The result holds the mempool's verdict when a registration was submitted and is empty when a
  // proper one was already pending, as on the second call.
  const auto verdict = ensure_validator_registration(runtime, runtime.miner_address);
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(*verdict, MempoolVerdict::Admitted);
  EXPECT_FALSE(ensure_validator_registration(runtime, runtime.miner_address).has_value());
}

// Each newcomer gets the pending registration, and only it: a stranger reconnecting over and
// over must not make the node send a message to every other peer each time.
TEST_F(Upkeep, AnnouncingSendsThePendingRegistrationToTheNewcomerAlone) {
  // The first peer appears twice, as on a reconnect: three announcements make three direct sends
  // but only one mempool entry.
  const std::vector<std::string> newcomers{"198.51.100.1:30333", "198.51.100.2:30333",
                                           "198.51.100.1:30333"};
  for (const std::string& peer : newcomers) announce_validator_registration(runtime, peer);
  EXPECT_EQ(registrations_of(runtime.miner_address), 1u);
  EXPECT_TRUE(network->transactions.empty()) << "nothing goes to every peer";
  ASSERT_EQ(network->sent.size(), newcomers.size());
  for (std::size_t i = 0; i < newcomers.size(); ++i) {
    EXPECT_EQ(network->sent[i].first, newcomers[i]);
    EXPECT_EQ(network->sent[i].second, runtime.mempool[0].tx);
  }

  // Clearing the mempool as well makes a new registration necessary, so the call has to admit one
  // with no network to send it through.
  runtime.network.reset();
  runtime.mempool.clear();
  announce_validator_registration(runtime, newcomers[0]);
  EXPECT_EQ(registrations_of(runtime.miner_address), 1u) << "no network: still admitted";
}

TEST_F(Upkeep, ConfiguredValidatorsAreRegisteredOnceEachInAddressOrder) {
  const core::Address a = fixtures::account(0x01);
  const core::Address b = fixtures::account(0x02);
  const core::Address known = fixtures::account(0x03);
  // An address already in the registry needs no registration and must be missing from the result.
  runtime.consensus.register_validator(known, 5000, 1);
  // The address b is listed twice with different second values, so duplicates must be found by
  // address and not by comparing whole participants.
  const consensus::Participant validators[] = {
      {b, 1}, {runtime.miner_address, 1}, {a, 1}, {b, 3}, {known, 1}};
  register_configured_validators(runtime, validators);
  std::vector<core::Address> order;
  for (const MempoolEntry& entry : runtime.mempool) order.push_back(*entry.tx.sender);
  std::vector<core::Address> expected{a, b, runtime.miner_address};
  // The miner's place relative to the two accounts is not assumed, so the expected list is sorted
  // too. Comparing whole vectors also proves that exactly three were registered.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace orvane::node
