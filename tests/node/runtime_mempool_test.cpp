// Mempool admission: the verdicts, the cap and its eviction order, and pruning after a block.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/chain.h"
#include "fixtures/keys.h"
#include "fixtures/log_capture.h"
#include "fixtures/transactions.h"
#include "core/codec/hex.h"
#include "core/rules/lock_data.h"
#include "node/runtime/mempool.h"
#include "node/runtime/network_port.h"
#include "rpc/rpc_state.h"
#include "node/runtime/validator_upkeep.h"
#include "runtime_fixture.h"

namespace orvane::node {
namespace {

using namespace orvane::node::testing;
using fixtures::LogCapture;

// A registration signed by its sender, which needs no chain state; `n` tells them apart.
core::Transaction registration(const NodeRuntime& runtime, std::uint64_t n) {
  // Test key 7 supplies both the registered address and the signature below, so the two have to
  // change together. The nonce is set before signing, because a signature made earlier would not
  // cover it.
  core::Transaction tx = validator_registration(runtime, fixtures::test_key(7).address);
  tx.nonce = n;
  return fixtures::signed_by(std::move(tx), fixtures::test_key(7));
}

// Keeps the pool's own order, so a test that compares two of these lists checks the order of the
// entries as well as which ones are there.
std::vector<core::Hash> pending_ids(const NodeRuntime& runtime) {
  std::vector<core::Hash> ids;
  for (const MempoolEntry& entry : runtime.mempool) ids.push_back(entry.tx_hash);
  return ids;
}

// Both calls build the transaction afresh from the same nonce, so this also relies on equal
// content giving an equal hash. The second call must leave the pool at one entry and write no log
// line at all.
TEST(Mempool, ADuplicateIsRefusedSilently) {
  NodeRuntime runtime = make_runtime();
  LogCapture log({runtime_logger()});
  EXPECT_EQ(add_to_mempool(runtime, registration(runtime, 1)), MempoolVerdict::Admitted);
  EXPECT_EQ(add_to_mempool(runtime, registration(runtime, 1)), MempoolVerdict::Duplicate);
  EXPECT_EQ(runtime.mempool.size(), 1u);
  // The entry carries its hash beside the transaction. The other tests identify entries by that
  // stored hash, so it has to equal the one computed from the transaction.
  EXPECT_EQ(runtime.mempool[0].tx_hash, runtime.mempool[0].tx.hash());
  EXPECT_TRUE(log.lines().empty());
}

// A transaction that breaks its own rules gets Invalid and leaves no log line, unlike Rejected,
// which the tests below expect to come with a warning.
TEST(Mempool, AnInvalidTransactionIsRefusedSilently) {
  NodeRuntime runtime = make_runtime();
  LogCapture log({runtime_logger()});
  core::Transaction tx = registration(runtime, 1);
  tx.timestamp = 0;  // refused by the transaction's own rules
  EXPECT_EQ(add_to_mempool(runtime, tx), MempoolVerdict::Invalid);
  EXPECT_TRUE(runtime.mempool.empty());
  EXPECT_TRUE(log.lines().empty());
}

// All entries share one sender and one height, so the newcomer has no claim over those already
// waiting and is itself the one turned away.
TEST(Mempool, AFullMempoolRefusesTheNewcomer) {
  NodeRuntime runtime = make_runtime();
  runtime.height = 5;
  for (std::uint64_t n = 0; n < kMempoolCapacity; ++n) {
    ASSERT_EQ(add_to_mempool(runtime, registration(runtime, n)), MempoolVerdict::Admitted);
  }
  const std::vector<core::Hash> before = pending_ids(runtime);
  // The nonce must lie outside the loop's range, or the answer would be Duplicate instead of Full.
  // 5000 does so as long as the capacity is no more than 5000.
  EXPECT_EQ(add_to_mempool(runtime, registration(runtime, 5000)), MempoolVerdict::Full);
  // Comparing the whole list, not just its size, shows that the refused newcomer neither pushed an
  // entry out nor changed the order.
  EXPECT_EQ(pending_ids(runtime), before);
}

// The pool is ordered by the height at which each entry was received. It holds capacity - 1
// entries from height 10 and one from height 20 when a newcomer arrives at height 3: the newcomer
// sorts to the front and the entry from height 20, now last, makes room for it.
TEST(Mempool, AfterTheHeightWentDownTheLatestReceivedGoes) {
  NodeRuntime runtime = make_runtime();
  runtime.height = 10;
  // Stops one short of the capacity so that the entry received at height 20 fills the last place
  // and the pool is exactly full when the height drops.
  for (std::uint64_t n = 0; n < kMempoolCapacity - 1; ++n) {
    ASSERT_EQ(add_to_mempool(runtime, registration(runtime, n)), MempoolVerdict::Admitted);
  }
  runtime.height = 20;
  const core::Transaction late = registration(runtime, 7000);
  ASSERT_EQ(add_to_mempool(runtime, late), MempoolVerdict::Admitted);
  runtime.height = 3;  // after a reset to genesis
  const core::Transaction newcomer = registration(runtime, 8000);
  EXPECT_EQ(add_to_mempool(runtime, newcomer), MempoolVerdict::Admitted);
  ASSERT_EQ(runtime.mempool.size(), kMempoolCapacity);
  EXPECT_EQ(runtime.mempool.front().tx_hash, newcomer.hash()) << "lowest height first";
  // The size alone would not tell which entry went, so the whole pool is searched for the one
  // received at height 20.
  for (const MempoolEntry& entry : runtime.mempool) EXPECT_NE(entry.tx_hash, late.hash());
}

// Runs the same unfunded transfer before and after a chain state exists: the first time it is
// admitted, the second time the missing output is noticed and it is rejected with a warning.
TEST(Mempool, TheChainStateVouchesForEveryKind) {
  const fixtures::TestKey alice = fixtures::test_key(1);
  const fixtures::TestKey bob = fixtures::test_key(2);
  NodeRuntime runtime = make_runtime();
  const core::Transaction unfunded = fixtures::signed_transfer(
      alice, {fixtures::filled_hash(0x66), 0, {}}, bob.address, core::Amount{5});
  EXPECT_EQ(add_to_mempool(runtime, unfunded), MempoolVerdict::Admitted)
      << "without a chain state nothing is checked";

  // The unfunded transfer is still pending from the step above. Without clearing the pool, the
  // next attempt would be answered as a duplicate before the chain state had a say.
  runtime.mempool.clear();
  runtime.chain_state.emplace();
  const storage::OutPoint funds = place_output(*runtime.chain_state, 0x20, 0, alice.address, 10);
  LogCapture log({runtime_logger()});
  EXPECT_EQ(add_to_mempool(runtime, unfunded), MempoolVerdict::Rejected);
  EXPECT_EQ(log.warnings(),
            std::vector<std::string>{"mempool rejected tx: failed UTXO/ownership/signature check"});
  // Spends the placed output of 10 and pays out exactly 10, so inputs and outputs balance and the
  // signer owns what is spent.
  const core::Transaction funded = fixtures::signed_transfer(alice, {funds.first, funds.second, {}},
                                                             bob.address, core::Amount{10});
  EXPECT_EQ(add_to_mempool(runtime, funded), MempoolVerdict::Admitted);

  // Every kind is judged by its own rules: those with inputs naming nothing are all refused,
  // stakes and votes included, and deployments and upgrades before their code is looked at.
  for (const core::Transaction& tx : fixtures::signed_transaction_of_each_kind(alice)) {
    // Kinds without inputs name no output that could be missing, so the expected refusal does not
    // apply to them.
    if (tx.inputs.empty()) continue;
    EXPECT_EQ(add_to_mempool(runtime, tx), MempoolVerdict::Rejected) << tx.tx_type.name();
  }
  // The loop also offered contract deployments and upgrades. A count of zero shows they were
  // refused for their inputs before their code was validated.
  EXPECT_EQ(runtime.judged_transactions.code_validations, 0u);
}

// Two headers of `offender` at `height` on one parent; sealed with its key, or, unsealed, what
// a stranger makes from its public address alone (the VRF key derives from it).
std::pair<core::BlockHeader, core::BlockHeader> headers_naming(const fixtures::TestKey& offender,
                                                               std::uint64_t height, bool sealed) {
  // The two headers share version, height and parent and differ in their timestamps, 1 and 2,
  // which makes them two distinct blocks for one place in the chain.
  core::Block a;
  a.header.version = 1;
  a.header.height = height;
  a.header.parent_hash = fixtures::filled_hash(0x31);
  a.header.timestamp = 1;
  fixtures::seal(a, offender);
  core::Block b = a;
  b.header.timestamp = 2;
  // The copy still carries the seal made for timestamp 1, so it has to be sealed again after the
  // change for its signature to match.
  fixtures::seal(b, offender);
  if (!sealed) {
    // Runs after sealing and clears just the signature and the proposer's key. The rest of both
    // headers stays as the seal left it, so these two fields are what separates the unsealed pair
    // from the sealed one.
    for (core::BlockHeader* h : {&a.header, &b.header}) {
      h->signature.clear();
      h->proposer_pubkey = core::PublicKey{};
    }
  }
  return {a.header, b.header};
}

// The offender is named inside the payload, while the reporter is the sender and signs the
// transaction. An evidence transaction can thus carry a good sender proof even when the headers in
// it prove nothing.
core::Transaction evidence_against(const fixtures::TestKey& reporter,
                                   const fixtures::TestKey& offender, core::SlashOffense offense,
                                   std::uint64_t height, bool sealed) {
  auto [a, b] = headers_naming(offender, height, sealed);
  core::Transaction tx = core::Transaction::make(fixtures::fixed_clock())
                             .with_type(core::TransactionType::SlashEvidence{
                                 core::SlashEvidencePayload{offender.address, offense, a, b}});
  tx.sender = reporter.address;
  return fixtures::signed_by(std::move(tx), reporter);
}

// Each refusal is what the next block's application would do with the transaction.
TEST(Mempool, AdmissionRefusesWhatTheNextBlockWouldDrop) {
  const fixtures::TestKey alice = fixtures::test_key(1);
  const fixtures::TestKey bob = fixtures::test_key(2);
  using T = core::TransactionType;
  // The fixed clock makes the result depend on the nonce alone, so two calls with the same nonce
  // give the same hash. The case of a vote already applied relies on this.
  auto vote = [&](std::uint64_t nonce) {
    core::Transaction tx = core::Transaction::make(fixtures::fixed_clock())
                               .with_type(T::GovernanceVote{core::Bytes(33, 5)});
    tx.sender = alice.address;
    tx.nonce = nonce;
    return fixtures::signed_by(std::move(tx), alice);
  };
  auto spending = [&](const storage::OutPoint& coins, std::uint64_t nonce = 0) {
    return fixtures::signed_transfer(alice, {coins.first, coins.second, {}}, bob.address,
                                     core::Amount{10}, nonce);
  };
  // Each case gets the runtime by reference, so that it can first put outputs, locks, forfeits or
  // pending entries in place and then build the transaction that is judged against them.
  struct Case {
    const char* name;
    std::function<core::Transaction(NodeRuntime&)> make;
    MempoolVerdict verdict;
  };
  // Refused cases stand next to admitted ones that differ in one respect. Signed double-sign
  // evidence passes at height 4 but not at height 0, and unsigned evidence fails at both, so the
  // height and the signatures each matter on their own.
  const std::vector<Case> cases = {
      {"a signed vote", [&](NodeRuntime&) { return vote(1); }, MempoolVerdict::Admitted},
      {"a vote without its sender's proof",
       [&](NodeRuntime&) {
         core::Transaction tx = vote(1);
         tx.signature.reset();
         return tx;
       },
       MempoolVerdict::Rejected},
      {"a vote the chain already applied",
       [&](NodeRuntime& runtime) {
         // The hash goes into the chain's record of applied transactions while the pool stays
         // empty, so the refusal comes from the chain state and not from the check for duplicates.
         runtime.chain_state->seen_txs.insert(vote(1).hash());
         return vote(1);
       },
       MempoolVerdict::Rejected},
      {"a stake of an output that never existed",
       [&](NodeRuntime&) {
         // Input and output are otherwise in order, with 10 staked and 10 paid out, which leaves
         // the output that was never placed as the reason for the refusal.
         core::Transaction tx =
             core::Transaction::make(fixtures::fixed_clock())
                 .with_type(T::Stake{core::StakePayload{core::Amount{10}, 1000}});
         tx.inputs.push_back(core::TxInput{fixtures::filled_hash(0x77), 0, {}});
         tx.outputs.push_back(core::TxOutput{alice.address, core::Amount{10}, {}});
         tx.sender = alice.address;
         return fixtures::signed_by(std::move(tx), alice);
       },
       MempoolVerdict::Rejected},
      {"a transfer of coins under a governance lock",
       [&](NodeRuntime& runtime) {
         const storage::OutPoint coins =
             place_output(*runtime.chain_state, 0x21, 0, alice.address, 10);
         // The output is placed as an ordinary one and locked afterwards. Its owner and its amount
         // of 10 would satisfy the transfer, so the lock is what makes the difference.
         runtime.chain_state->utxos.at(coins).lock_data = core::make_gov_lock(100);
         return spending(coins);
       },
       MempoolVerdict::Rejected},
      {"a transfer leaving its sender's forfeit unpaid",
       [&](NodeRuntime& runtime) {
         // The sender owes 3 and holds one output of 10, all of which goes to the recipient.
         // Nothing is left over to pay the forfeit.
         runtime.chain_state->outstanding_forfeits[alice.address] = 3;
         return spending(place_output(*runtime.chain_state, 0x22, 0, alice.address, 10));
       },
       MempoolVerdict::Rejected},
      {"a coinbase",
       [&](NodeRuntime&) { return fixtures::coinbase_for(6, alice.address, fixtures::kFixedNow); },
       MempoolVerdict::Rejected},
      {"double-sign evidence of two headers the offender signed",
       [&](NodeRuntime&) {
         return evidence_against(alice, bob, core::SlashOffense::DoubleSign, 4, true);
       },
       MempoolVerdict::Admitted},
      {"double-sign evidence of two unsigned genesis-height headers",
       [&](NodeRuntime&) {
         return evidence_against(alice, bob, core::SlashOffense::DoubleSign, 0, false);
       },
       MempoolVerdict::Rejected},
      {"fork-attack evidence of two unsigned genesis-height headers",
       [&](NodeRuntime&) {
         return evidence_against(alice, bob, core::SlashOffense::ForkAttack, 0, false);
       },
       MempoolVerdict::Rejected},
      {"double-sign evidence of two genesis-height headers the offender signed",
       [&](NodeRuntime&) {
         return evidence_against(alice, bob, core::SlashOffense::DoubleSign, 0, true);
       },
       MempoolVerdict::Rejected},
      {"double-sign evidence of two unsigned headers above genesis",
       [&](NodeRuntime&) {
         return evidence_against(alice, bob, core::SlashOffense::DoubleSign, 4, false);
       },
       MempoolVerdict::Rejected},
      {"a second spend of an output a pending transfer spends",
       [&](NodeRuntime& runtime) {
         const storage::OutPoint coins =
             place_output(*runtime.chain_state, 0x23, 0, alice.address, 10);
         // The first spend is admitted while the case is being built. The nonces 1 and 2 give the
         // two transfers different hashes, so the second is answered as a conflict over the output
         // and not as a duplicate.
         EXPECT_EQ(add_to_mempool(runtime, spending(coins, 1)), MempoolVerdict::Admitted);
         return spending(coins, 2);
       },
       MempoolVerdict::Conflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runtime for each case keeps the pending entries and chain state changes of one case
    // from deciding the next.
    NodeRuntime runtime = make_runtime();
    runtime.height = 5;
    runtime.chain_state.emplace();
    runtime.chain_state->height = 5;
    const core::Transaction tx = c.make(runtime);
    // Read after the case has built its transaction, since building may itself admit one. In the
    // conflict case the size is already 1 here and must still be 1 after the refusal.
    const std::size_t before = runtime.mempool.size();
    EXPECT_EQ(add_to_mempool(runtime, tx), c.verdict);
    EXPECT_EQ(runtime.mempool.size(), before + (c.verdict == MempoolVerdict::Admitted ? 1 : 0));
  }
}

// One sender cannot keep a full pool to itself: another sender's transaction takes the place of
// the flood's latest entry, while the flood's next one is cut.
TEST(Mempool, AFullPoolMakesRoomForAnotherSenderAtTheFloodsExpense) {
  const fixtures::TestKey flooder = fixtures::test_key(3);
  const fixtures::TestKey alice = fixtures::test_key(1);
  NodeRuntime runtime = make_runtime();
  runtime.height = 5;
  runtime.chain_state.emplace();
  runtime.chain_state->height = 5;
  // These votes carry no inputs, so one sender can make any number of them without holding coins
  // or running into conflicts. The nonce alone tells them apart.
  auto flood = [&](std::uint64_t n) {
    core::Transaction tx =
        core::Transaction::make(fixtures::fixed_clock())
            .with_type(core::TransactionType::GovernanceVote{core::Bytes(33, 9)});
    tx.sender = flooder.address;
    tx.nonce = n;
    return fixtures::signed_by(std::move(tx), flooder);
  };
  for (std::uint64_t n = 0; n < kMempoolCapacity; ++n) {
    ASSERT_EQ(add_to_mempool(runtime, flood(n)), MempoolVerdict::Admitted);
  }
  // The flooder holds the whole pool, so its own next vote is refused rather than an earlier one
  // being pushed out.
  EXPECT_EQ(add_to_mempool(runtime, flood(kMempoolCapacity)), MempoolVerdict::Full);

  const storage::OutPoint coins = place_output(*runtime.chain_state, 0x20, 0, alice.address, 10);
  const core::Transaction honest = fixtures::signed_transfer(
      alice, {coins.first, coins.second, {}}, fixtures::account(0x77), core::Amount{10});
  EXPECT_EQ(add_to_mempool(runtime, honest), MempoolVerdict::Admitted);
  ASSERT_EQ(runtime.mempool.size(), kMempoolCapacity);
  // All entries were received at height 5, so the newcomer, being the last to arrive, stands at
  // the back.
  EXPECT_EQ(runtime.mempool.back().tx_hash, honest.hash());
  for (const MempoolEntry& entry : runtime.mempool) {
    EXPECT_NE(entry.tx_hash, flood(kMempoolCapacity - 1).hash()) << "the flood's latest went";
  }
  // The flood gives way from its latest end: vote 0, the first to arrive, keeps its place at the
  // front.
  EXPECT_EQ(runtime.mempool.front().tx_hash, flood(0).hash());
  // The pool now holds capacity - 1 votes of the flooder and one transfer. The flooder still gets
  // no place, so the transfer cannot be pushed out by simply sending more votes.
  EXPECT_EQ(add_to_mempool(runtime, flood(kMempoolCapacity + 1)), MempoolVerdict::Full);
}

// There is no chain state here, so the inputs of these transactions are not looked up and judging
// gets as far as the code. The two kinds that carry code each have their own warning text.
TEST(Mempool, ContractCodeMustBeAModule) {
  const fixtures::TestKey alice = fixtures::test_key(1);
  NodeRuntime runtime = make_runtime();
  for (core::Transaction tx : fixtures::signed_transaction_of_each_kind(alice)) {
    const char* warning = nullptr;
    // The pointer leads into the loop's own copy of the transaction, so writing through it
    // replaces the code that is signed again and submitted below.
    if (auto* deploy = tx.tx_type.get_if<core::TransactionType::ContractDeployment>()) {
      deploy->payload->code = {0x00, 0x61, 0x73, 0x6d, 0x07};
      warning = "mempool rejected contract deploy: invalid wasm";
    } else if (auto* upgrade = tx.tx_type.get_if<core::TransactionType::ContractUpgrade>()) {
      upgrade->payload->code = {0xde, 0xad};
      warning = "mempool rejected contract upgrade: invalid wasm";
    } else {
      continue;
    }
    // Without a new signature the sender proof would fail first, and the answer would be Rejected
    // instead of InvalidWasm.
    tx = fixtures::signed_by(std::move(tx), alice);  // the proof covers the new code
    LogCapture log({runtime_logger()});
    EXPECT_EQ(add_to_mempool(runtime, tx), MempoolVerdict::InvalidWasm);
    EXPECT_EQ(log.warnings(), std::vector<std::string>{warning});
  }
  EXPECT_TRUE(runtime.mempool.empty());
}

// Contract code is validated only for a transaction its sender signed, whose inputs and gas its
// sender's coins cover: a stranger's module costs nothing before that.
const core::Bytes kInvalidModule = {0x00, 0x61, 0x73, 0x6d, 0x07};
// Counterpart of the constant above: it starts with the same four bytes but passes validation, so
// a deployment of it can be admitted.
const core::Bytes kEmptyModule = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};

struct Deployer {
  fixtures::TestKey key = fixtures::test_key(1);
  storage::OutPoint coins;  // spent by the deployment
};

// A chain state in which the deployer holds the coins its deployment spends and 5000 more.
Deployer fund_deployer(NodeRuntime& runtime) {
  runtime.height = 5;
  runtime.chain_state.emplace();
  runtime.chain_state->height = 5;
  Deployer deployer;
  // The amount of 10 matches the output that deployment() pays back to the deployer, so inputs and
  // outputs balance and nothing of this output is left over for gas.
  deployer.coins = place_output(*runtime.chain_state, 0x30, 0, deployer.key.address, 10);
  // Pays for gas. The default limit of 1000 at price 1 costs 1000 and is covered by these 5000,
  // while a limit of 1,000,000 is not, which is how one case below gets its refusal for prepaid
  // gas.
  place_output(*runtime.chain_state, 0x31, 0, deployer.key.address, 5000);
  return deployer;
}

// The code and gas limit are the parts that callers vary. Signing comes last so that the signature
// covers both, and unsigned_copy() takes it off again where a case needs a missing proof.
core::Transaction deployment(const Deployer& deployer, core::Bytes code,
                             std::uint64_t gas_limit = 1000) {
  core::Transaction tx = core::Transaction::make(fixtures::fixed_clock())
                             .with_type(core::TransactionType::ContractDeployment{
                                 core::ContractDeployPayload{std::move(code), {}, {}, {}, {}}});
  tx.inputs.push_back(core::TxInput{deployer.coins.first, deployer.coins.second, {}});
  tx.outputs.push_back(core::TxOutput{deployer.key.address, core::Amount{10}, {}});
  tx.gas_limit = gas_limit;
  tx.gas_price = 1;
  return fixtures::signed_by(std::move(tx), deployer.key);
}

core::Transaction unsigned_copy(core::Transaction tx) {
  tx.signature.reset();
  return tx;
}

// A peer can send thousands of distinct transactions that each fail their checks: each is
// judged, but the warnings are told once per transaction and within the refusal log's lines a
// minute, and the next line told gives the count of those held back.
TEST(Mempool, RefusalWarningsAreBoundedAndCounted) {
  const fixtures::TestKey alice = fixtures::test_key(1);
  const fixtures::TestKey bob = fixtures::test_key(2);
  NodeRuntime runtime = make_runtime();
  runtime.chain_state.emplace();
  // A multiple of 60 (29,166,667 times 60), so the clock starts exactly on a minute and the whole
  // burst below falls within it.
  std::uint64_t now = 1'750'000'020;
  // Captures the variable by reference, so that adding to it later moves the runtime's clock.
  runtime.clock = [&] { return now; };
  // Each value of the argument names a different missing output and so gives a distinct
  // transaction. As the argument is one byte wide, the values repeat after 256.
  const auto unfunded = [&](std::uint8_t n) {
    return fixtures::signed_transfer(alice, {fixtures::filled_hash(n), 0, {}}, bob.address,
                                     core::Amount{5});
  };
  const std::string rejected = "mempool rejected tx: failed UTXO/ownership/signature check";
  LogCapture log({runtime_logger()});
  // Thirty more than the log will tell in a minute. The total has to stay at or below 200, because
  // transaction 200 is used further down as one that was not sent before.
  constexpr std::size_t kSent = kRefusalLinesPerMinute + 30;
  for (std::size_t i = 0; i < kSent; ++i) {
    EXPECT_EQ(add_to_mempool(runtime, unfunded(static_cast<std::uint8_t>(i))),
              MempoolVerdict::Rejected);
  }
  // Transaction 0 was among those told, so repeating it writes no line and adds nothing to the
  // held-back count, which is why the summary below says 30 and not 31.
  EXPECT_EQ(add_to_mempool(runtime, unfunded(0)), MempoolVerdict::Rejected) << "told already";
  EXPECT_EQ(log.count(rejected), kRefusalLinesPerMinute);
  // Together with the count above, this shows that the refusals brought no other kind of warning.
  EXPECT_EQ(log.warnings().size(), kRefusalLinesPerMinute);

  // One full minute later the log may tell lines again. The first refusal after that is written
  // with the 30 held back attached to its text.
  now += 60;
  EXPECT_EQ(add_to_mempool(runtime, unfunded(200)), MempoolVerdict::Rejected);
  EXPECT_EQ(log.warnings().back(), rejected + " (30 more refused transaction(s) not shown)");
}

// The count of code validations is the measure here. The same invalid code is submitted unsigned,
// with a missing input and with too much gas, and each time the count stays at 0. It reaches 1
// once signature, inputs and gas are all in order.
TEST(Mempool, ContractCodeIsValidatedOnlyAfterTheCheapChecks) {
  const std::string rejected = "mempool rejected tx: failed UTXO/ownership/signature check";
  struct Case {
    const char* name;
    std::function<core::Transaction(NodeRuntime&)> make;
    MempoolVerdict verdict;
    std::uint64_t code_validations;
    std::string warning;
  };
  // In the case without a chain state, the state is dropped again after funding. The refusal there
  // shows that the sender's signature is demanded even when there is nothing to check inputs
  // against.
  const std::vector<Case> cases = {
      {"unsigned, with invalid code",
       [](NodeRuntime& runtime) {
         return unsigned_copy(deployment(fund_deployer(runtime), kInvalidModule));
       },
       MempoolVerdict::Rejected, 0, rejected},
      {"unsigned, with invalid code, before any chain state",
       [](NodeRuntime& runtime) {
         Deployer deployer = fund_deployer(runtime);
         runtime.chain_state.reset();
         return unsigned_copy(deployment(deployer, kInvalidModule));
       },
       MempoolVerdict::Rejected, 0, rejected},
      {"signed, spending an output that never existed",
       [](NodeRuntime& runtime) {
         Deployer deployer = fund_deployer(runtime);
         // Points the deployment at an output that was not placed, while the deployer still holds
         // its real coins. The signature is made afterwards and is good, so the missing input is
         // what fails.
         deployer.coins = {fixtures::filled_hash(0x99), 0};
         return deployment(deployer, kInvalidModule);
       },
       MempoolVerdict::Rejected, 0, rejected},
      {"signed, gas beyond what its sender holds",
       [](NodeRuntime& runtime) {
         return deployment(fund_deployer(runtime), kInvalidModule, 1'000'000);
       },
       MempoolVerdict::Rejected, 0, "mempool rejected tx: cannot prepay gas"},
      {"signed and funded, with invalid code",
       [](NodeRuntime& runtime) { return deployment(fund_deployer(runtime), kInvalidModule); },
       MempoolVerdict::InvalidWasm, 1, "mempool rejected contract deploy: invalid wasm"},
      {"signed and funded, with a module",
       [](NodeRuntime& runtime) { return deployment(fund_deployer(runtime), kEmptyModule); },
       MempoolVerdict::Admitted, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeRuntime runtime = make_runtime();
    const core::Transaction tx = c.make(runtime);
    // Starts after the case has prepared its runtime, so that just the lines of the admission
    // itself are compared.
    LogCapture log({runtime_logger()});
    EXPECT_EQ(add_to_mempool(runtime, tx), c.verdict);
    EXPECT_EQ(runtime.judged_transactions.code_validations, c.code_validations);
    EXPECT_EQ(log.warnings(),
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

// What was judged for good is answered from the record when peers send it again: no second
// validation of the code, no second warning. An admitted deployment that leaves the pool keeps
// its code's verdict too.
TEST(Mempool, ARepeatOfAJudgedTransactionIsAnsweredFromTheRecord) {
  struct Case {
    const char* name;
    // Takes the funded deployer rather than the runtime, because here the loop does the funding in
    // the same way for each case.
    std::function<core::Transaction(const Deployer&)> make;
    MempoolVerdict first;
    MempoolVerdict repeat;
    std::uint64_t code_validations;
    std::optional<LastingVerdict> recorded;
  };
  const std::vector<Case> cases = {
      {"a bad sender proof",
       [](const Deployer& d) { return unsigned_copy(deployment(d, kInvalidModule)); },
       MempoolVerdict::Rejected, MempoolVerdict::Rejected, 0, LastingVerdict::BadSenderProof},
      {"invalid code", [](const Deployer& d) { return deployment(d, kInvalidModule); },
       MempoolVerdict::InvalidWasm, MempoolVerdict::InvalidWasm, 1, LastingVerdict::InvalidCode},
      {"an admitted deployment", [](const Deployer& d) { return deployment(d, kEmptyModule); },
       MempoolVerdict::Admitted, MempoolVerdict::Duplicate, 1, LastingVerdict::ValidCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeRuntime runtime = make_runtime();
    const core::Transaction tx = c.make(fund_deployer(runtime));
    EXPECT_EQ(add_to_mempool(runtime, tx), c.first);
    EXPECT_EQ(runtime.judged_transactions.find(tx.hash()), c.recorded);
    // Opened after the first judgement, whose warning is expected and not of interest. From here
    // on the three repeats must leave the log empty.
    LogCapture log({runtime_logger()});
    for (int replay = 0; replay < 3; ++replay) EXPECT_EQ(add_to_mempool(runtime, tx), c.repeat);
    EXPECT_EQ(runtime.judged_transactions.code_validations, c.code_validations);
    EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.texts());
    if (c.first == MempoolVerdict::Admitted) {
      runtime.mempool.clear();  // taken by a block attempt, say, and gone
      // The hash is no longer pending, so the transaction is judged anew and admitted a second
      // time. The count staying at 1 shows that the code's verdict was taken from the record.
      EXPECT_EQ(add_to_mempool(runtime, tx), MempoolVerdict::Admitted);
      EXPECT_EQ(runtime.judged_transactions.code_validations, 1u);
    }
  }
}

// With room for 3, the record takes a, b and c, and then d pushes out a, the oldest. The second
// entry for b replaces its verdict, so b reads ValidCode afterwards and not InvalidCode.
TEST(JudgedTransactionsRecord, HoldsAtMostItsCapacityAndLetsTheOldestGo) {
  JudgedTransactions judged(3);
  const core::Hash a = fixtures::filled_hash(1);
  const core::Hash b = fixtures::filled_hash(2);
  const core::Hash c = fixtures::filled_hash(3);
  const core::Hash d = fixtures::filled_hash(4);
  judged.remember(a, LastingVerdict::BadSenderProof);
  judged.remember(b, LastingVerdict::InvalidCode);
  judged.remember(b, LastingVerdict::ValidCode);  // the same id again takes no more room
  judged.remember(c, LastingVerdict::ValidCode);
  EXPECT_EQ(judged.size(), 3u);
  judged.remember(d, LastingVerdict::InvalidCode);
  EXPECT_EQ(judged.size(), 3u);
  struct Expect {
    core::Hash id;
    std::optional<LastingVerdict> verdict;
  };
  const Expect expected[] = {{a, std::nullopt},
                             {b, LastingVerdict::ValidCode},
                             {c, LastingVerdict::ValidCode},
                             {d, LastingVerdict::InvalidCode}};
  for (const Expect& e : expected) {
    EXPECT_EQ(judged.find(e.id), e.verdict) << e.id.to_string();
  }
}

TEST(Mempool, AnAppliedBlockTakesItsTransactionsOut) {
  NodeRuntime runtime = make_runtime();
  std::vector<core::Transaction> txs;
  for (std::uint64_t n = 0; n < 5; ++n) {
    txs.push_back(registration(runtime, n));
    ASSERT_EQ(add_to_mempool(runtime, txs.back()), MempoolVerdict::Admitted);
  }
  // Takes out the second and the fourth of five. The remaining three must keep the order in which
  // they arrived, which the comparison of the full list checks.
  remove_included_transactions(runtime, std::vector<core::Transaction>{txs[1], txs[3]});
  EXPECT_EQ(pending_ids(runtime),
            (std::vector<core::Hash>{txs[0].hash(), txs[2].hash(), txs[4].hash()}));
}

}  // namespace
}  // namespace orvane::node

namespace orvane::node {
namespace {

using namespace orvane::node::testing;
using fixtures::LogCapture;

// No main loop is connected in this test, so push() answers true as soon as the transaction is
// queued, even for those the pool will refuse. What became of each shows in the log and in what
// the recording network was given.
TEST(RpcIntake, OnlyAnAdmittedTransactionIsPublishedAndLoggedAsAdded) {
  NodeRuntime runtime = make_runtime();
  auto network = std::make_shared<RecordingNetwork>();
  runtime.network = network;
  const fixtures::TestKey alice = fixtures::test_key(1);
  const fixtures::TestKey bob = fixtures::test_key(2);
  runtime.chain_state.emplace();
  const storage::OutPoint funds = place_output(*runtime.chain_state, 0x20, 0, alice.address, 10);

  const core::Transaction good = fixtures::signed_transfer(alice, {funds.first, funds.second, {}},
                                                           bob.address, core::Amount{10});
  const core::Transaction unfunded = fixtures::signed_transfer(
      alice, {fixtures::filled_hash(0x66), 0, {}}, bob.address, core::Amount{5});
  // Changing the timestamp after signing gives a transaction that fails its own rules. It also
  // differs from the good one, so the queue accepts both.
  core::Transaction invalid = good;
  invalid.timestamp = 0;
  // The queue itself refuses a second copy of a waiting transaction; the duplicate comes in a
  // later pass, after the first copy was admitted.
  ASSERT_TRUE(runtime.rpc->pending_transactions->push(good));
  ASSERT_TRUE(runtime.rpc->pending_transactions->push(unfunded));
  ASSERT_TRUE(runtime.rpc->pending_transactions->push(invalid));

  auto id = [](const core::Transaction& tx) { return core::to_hex(tx.hash().bytes); };
  {
    LogCapture log({runtime_logger()});
    drain_rpc_transactions(runtime);
    // The full list fixes the order: transactions are handled as they were queued, and the pool's
    // own warning comes before the intake's line about the same transaction. The invalid one has a
    // single line, because the pool refuses it without logging.
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "RPC tx 0x" + id(good) + " added to mempool and broadcast to P2P",
                  "mempool rejected tx: failed UTXO/ownership/signature check",
                  "RPC tx 0x" + id(unfunded) + " refused by the mempool (rejected), not broadcast",
                  "RPC tx 0x" + id(invalid) + " failed validation, dropped"}));
    EXPECT_TRUE(log.contains(
        spdlog::level::info,
        "RPC tx 0x" + id(unfunded) + " refused by the mempool (rejected), not broadcast"));
  }
  EXPECT_EQ(network->transactions, std::vector<core::Transaction>{good});
  ASSERT_EQ(runtime.mempool.size(), 1u);
  EXPECT_EQ(runtime.rpc->pending_transactions->size(), 0u) << "the queue is taken whole";

  // The drain emptied the queue, so the same transaction can be queued again. This time the pool,
  // which still holds it, is what refuses it.
  ASSERT_TRUE(runtime.rpc->pending_transactions->push(good));
  LogCapture log({runtime_logger()});
  drain_rpc_transactions(runtime);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"RPC tx 0x" + id(good) +
                                                  " refused by the mempool (duplicate), not "
                                                  "broadcast"});
  EXPECT_EQ(network->transactions.size(), 1u) << "a duplicate is not published again";
  EXPECT_EQ(runtime.mempool.size(), 1u);
}

// A submitter connected to the loop hears the pool's own verdict: the same cases the pool logs
// and drops answer the client with the reason, instead of a hash.
TEST(RpcIntake, ASubmitterHearsTheMempoolsVerdict) {
  NodeRuntime runtime = make_runtime();
  runtime.network = std::make_shared<RecordingNetwork>();
  const fixtures::TestKey alice = fixtures::test_key(1);
  const fixtures::TestKey bob = fixtures::test_key(2);
  runtime.chain_state.emplace();
  const storage::OutPoint funds = place_output(*runtime.chain_state, 0x20, 0, alice.address, 10);
  const core::TxInput input{funds.first, funds.second, {}};
  const core::Transaction good =
      fixtures::signed_transfer(alice, input, bob.address, core::Amount{10});
  // Atomic because the submitter and the loop's part run on different threads.
  std::atomic<int> wakes = 0;
  // Once a loop is connected that can relay, push() waits for the pool's verdict and returns it,
  // instead of answering as soon as the transaction is queued.
  runtime.rpc->pending_transactions->connect_main_loop(true, [&] { ++wakes; });

  const std::string rejected =
      "Transaction validation failed: mempool rejected tx: failed UTXO/ownership/signature check";
  struct Case {
    std::string name;
    core::Transaction tx;
    std::optional<rpc::RpcError> expected;
  };
  // The cases share one runtime and depend on their order: the first leaves a pending transfer
  // that the later ones meet. Paying out 11 from an input of 10 is refused by the rules even
  // though that input is already spent in the pool, while paying out 9 passes them and is then
  // refused as a conflict.
  const std::vector<Case> cases = {
      {"funded", good, std::nullopt},
      {"outputs above inputs",
       fixtures::signed_transfer(alice, input, bob.address, core::Amount{11}, 1),
       rpc::RpcError{rpc::kRuleRefusalCode, rejected}},
      {"unknown input",
       fixtures::signed_transfer(alice, {fixtures::filled_hash(0x66), 0, {}}, bob.address,
                                 core::Amount{5}),
       rpc::RpcError{rpc::kRuleRefusalCode, rejected}},
      {"spends what a pending one spends",
       fixtures::signed_transfer(alice, input, bob.address, core::Amount{9}, 2),
       rpc::RpcError{
           rpc::kRuleRefusalCode,
           "Transaction validation failed: mempool rejected tx: conflict: an input is already spent by a "
           "pending transaction"}},
      {"already pending", good,
       rpc::RpcError{rpc::kRuleRefusalCode,
                     "Transaction validation failed: Duplicate transaction: " +
                         good.hash().to_string() + " is already pending"}},
  };
  for (const Case& c : cases) {
    // The push needs its own thread: it waits until the queue is drained, and the draining is done
    // by this one.
    auto answer = std::async(std::launch::async,
                             [&] { return runtime.rpc->pending_transactions->push(c.tx); });
    // The loop's part: it drains whenever a push woke it, until the submitter has its answer.
    while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      // Reads and clears the counter in one step before draining. A wake that arrives during the
      // drain is then still there on the next round and is not lost.
      if (wakes.exchange(0) != 0) drain_rpc_transactions(runtime);
    }
    const auto result = answer.get();
    if (c.expected) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message;
    }
  }
  // Of all the submissions just the first is pending, so the refused ones left nothing behind.
  EXPECT_EQ(pending_ids(runtime), std::vector<core::Hash>{good.hash()});
}

// The view the lookup by hash reads holds an admitted transaction by the time its submitter hears
// the verdict, and lets it go at the drain after a block took it.
TEST(RpcIntake, AnAdmittedTransactionIsShownPendingBeforeItsSubmitterHears) {
  NodeRuntime runtime = make_runtime();
  const fixtures::TestKey alice = fixtures::test_key(1);
  runtime.chain_state.emplace();
  const storage::OutPoint funds = place_output(*runtime.chain_state, 0x20, 0, alice.address, 10);
  const core::Transaction good = fixtures::signed_transfer(
      alice, {funds.first, funds.second, {}}, fixtures::test_key(2).address, core::Amount{10});
  std::atomic<int> wakes = 0;
  runtime.rpc->pending_transactions->connect_main_loop(true, [&] { ++wakes; });
  // Goes through the shared view rather than the pool itself, since the submitter's thread calls
  // it while the loop's thread may be at work.
  const auto shown = [&] {
    return runtime.rpc->pending_pool->read(
        [&](const rpc::PendingPoolView& view) { return view.transactions.contains(good.hash()); });
  };

  // The look at the view happens on the submitter's thread right after push() returns. It would
  // fail if the verdict were handed over before the view was brought up to date.
  auto answer = std::async(std::launch::async, [&] {
    const auto result = runtime.rpc->pending_transactions->push(good);
    return result && shown();
  });
  while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (wakes.exchange(0) != 0) drain_rpc_transactions(runtime);
  }
  EXPECT_TRUE(answer.get());

  remove_included_transactions(runtime, std::vector<core::Transaction>{good});
  // Nothing is queued at this point. The drain is run because it also brings the view in line with
  // the pool, from which the block's transaction has just been taken.
  drain_rpc_transactions(runtime);
  EXPECT_FALSE(shown());
}

// No drain is run in this test, so the answer has to come from push() itself. The refused
// transaction must not stay in the queue either.
TEST(RpcIntake, ANodeThatCannotRelayRefusesAtOnce) {
  NodeRuntime runtime = make_runtime();
  runtime.rpc->pending_transactions->connect_main_loop(false, [] {});
  const auto tx = registration(runtime, 0);
  const auto result = runtime.rpc->pending_transactions->push(tx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (rpc::RpcError{rpc::kNodeRefusalCode, std::string(rpc::kTxCannotRelay)}));
  EXPECT_EQ(runtime.rpc->pending_transactions->size(), 0u);
}

// The RPC queue takes the same path: a module refused once is not validated again when a client
// submits it again.
TEST(RpcIntake, ResubmittedInvalidCodeIsNotValidatedAgain) {
  NodeRuntime runtime = make_runtime();
  const core::Transaction tx = deployment(fund_deployer(runtime), kInvalidModule);
  // Each pass can queue the same transaction again because the drain before it emptied the queue.
  // With no loop connected, push() succeeds although the pool refuses the transaction each time.
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(runtime.rpc->pending_transactions->push(tx));
    LogCapture log({runtime_logger()});
    drain_rpc_transactions(runtime);
    // Looks at the last line alone, because the first pass also logs the pool's warning ahead of
    // it, while the repeats are answered from the record without one.
    EXPECT_EQ(log.texts().back(), "RPC tx 0x" + core::to_hex(tx.hash().bytes) +
                                      " refused by the mempool (invalid wasm), not broadcast");
  }
  EXPECT_EQ(runtime.judged_transactions.code_validations, 1u);
}

}  // namespace
}  // namespace orvane::node
