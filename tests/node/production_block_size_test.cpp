// The size and gas of a produced block: a receiving peer limits the whole encoding (header, list
// counts, payouts and all) to max_block_size and the contract gas to max_block_gas, and the
// producer must never commit a block a peer refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/log_capture.h"
#include "fixtures/transactions.h"
#include "node/production/detail/log.h"
#include "node/production/production_step.h"
#include "node/production/selection.h"
#include "node/runtime/block_gas.h"
#include "production_fake_host.h"

namespace orvane::node {
namespace {

using testing::FakeHost;

// Runs the producer against a fake host and judges its block with received_block_refusal, the
// check a receiving peer applies. The pool is filled with transfers or contract calls whose nonce
// is their place in the walk, so block and leftover pool can be compared by nonce. The size tests
// stop at the byte limit, with and without payouts, and include a block that cannot be made to
// fit; the gas test does the same for contract gas. The last test calls hand_back_last_admitted
// directly, the step that returns transactions when the block is too large.
core::Transaction transfer(std::uint16_t n) {
  core::Transaction tx = fixtures::signed_transfer(
      fixtures::test_key(static_cast<std::uint8_t>(n % 200 + 2)),
      core::TxInput{fixtures::filled_hash(static_cast<std::uint8_t>(n)), n, {}},
      fixtures::account(0x77), core::Amount{1000}, n);
  return tx;
}

// A payout of about `bytes` bytes; the fake host hands the same payouts back whatever was
// selected, as a payout builder does when the requests behind them stay in the block.
core::Transaction payout(std::size_t bytes) {
  core::RewardUnlockPayload payload;
  payload.address = fixtures::account(0x61);
  payload.amount = 5;
  payload.spent.emplace_back(fixtures::filled_hash(0x31), 0, 5);
  core::Transaction tx = core::Transaction::make(fixtures::fixed_clock())
                             .with_type(core::TransactionType::RewardUnlock{std::move(payload)});
  // The memo alone takes the requested size; the other fields come on top, so the encoding is
  // somewhat larger than asked.
  tx.memo = core::Bytes(bytes, 0x4D);
  return tx;
}

TEST(ProducedBlockSize, TheWholeBlockFitsTheLimitWithItsHeaderCountsAndPayouts) {
  struct Case {
    const char* name;
    std::uint64_t max_block_size;
    std::size_t payout_bytes;  // 0: no payout
  };
  const std::vector<Case> cases = {
      {"transfers alone fill the limit", 20'000, 0},
      {"a payout behind a full selection", 20'000, 3'000},
      {"a payout larger than several transfers", 50'000, 9'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.engine_value.config.max_block_size = c.max_block_size;
    std::uint64_t pending_bytes = 0;
    // The pool holds at least twice the limit, 40,000 bytes for a limit of 20,000, so selection
    // ends because the block is full and not because the pool ran dry.
    for (std::uint16_t n = 0; pending_bytes < 2 * c.max_block_size; ++n) {
      host.mempool.push_back({transfer(n), 90});
      pending_bytes += host.mempool.back().tx.encoded_size();
    }
    const std::size_t pending = host.mempool.size();
    if (c.payout_bytes != 0) host.payouts = {payout(c.payout_bytes)};

    const auto block = produce_block_step(host);
    ASSERT_TRUE(block.has_value());
    EXPECT_LE(block->encoded_size(), c.max_block_size);
    // No refusal reason means that a peer would accept the block.
    EXPECT_EQ(received_block_refusal(*block, host.engine_value.config, [&] { return host.now; }),
              std::nullopt);
    // Nothing lost: what the block does not carry is back in the pool, in walk order.
    const std::size_t carried = block->transactions.size() - 1 - host.payouts.size();
    // The count of carried transfers leaves out the coinbase and the payouts, which did not come
    // from the pool. What was carried plus what remains must equal what was pending, so a lost or
    // doubled transfer shows up here.
    EXPECT_EQ(carried + host.mempool.size(), pending);
    // Strictly rising nonces show that the returned transfers went back to their old places,
    // without duplicates.
    for (std::size_t i = 1; i < host.mempool.size(); ++i) {
      EXPECT_LT(host.mempool[i - 1].tx.nonce, host.mempool[i].tx.nonce);
    }
    // Full: one more transfer would not have fitted.
    EXPECT_GT(block->encoded_size() + transfer(0).encoded_size(), c.max_block_size);
  }
}

// The payout alone has 25,000 memo bytes against a limit of 20,000, so returning all five
// transfers still leaves the block too large. The step must then give up without a trace on the
// host: heights, published blocks and pool stay as they were.
TEST(ProducedBlockSize, ABlockAPeerWouldRefuseIsNotCommittedAndThePoolComesBack) {
  fixtures::LogCapture capture({detail::production_log()});
  FakeHost host;
  host.engine_value.config.max_block_size = 20'000;
  // Each entry gets a different second value, from 90 to 94, so the comparison with the earlier
  // copy also notices entries that come back with another entry's value.
  for (std::uint16_t n = 0; n < 5; ++n) host.mempool.push_back({transfer(n), 90u + n});
  const auto before = host.mempool;
  // Payouts that no hand-back can make room for.
  host.payouts = {payout(25'000)};

  EXPECT_FALSE(produce_block_step(host).has_value());
  EXPECT_EQ(host.height_value, 0u);
  // The attempt was for block 100, as the log line says, so an engine still at 99 has not moved
  // on.
  EXPECT_EQ(host.engine_value.current_height, 99u);
  EXPECT_TRUE(host.published.empty());
  EXPECT_EQ(host.mempool, before);
  bool logged = false;
  for (const std::string& text : capture.texts()) {
    logged = logged || text.find("a peer would refuse it: Rejected block #100: serialized size") !=
                           std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// A call of `gas` that passes its own rules; `n` tells them apart.
core::Transaction call(std::uint16_t n, std::uint64_t gas) {
  const core::ContractExecPayload payload{fixtures::account(0x55), "run", {}, {}};
  core::Transaction tx = core::Transaction::make(fixtures::fixed_clock())
                             .with_type(core::TransactionType::ContractExecution{payload});
  // The hash byte repeats after 256 values, but the output index n keeps the inputs distinct.
  tx.inputs.push_back(core::TxInput{fixtures::filled_hash(static_cast<std::uint8_t>(n)), n, {}});
  tx.outputs.push_back(core::TxOutput{fixtures::account(0x77), core::Amount{1000}, {}});
  tx.gas_limit = gas;
  tx.gas_price = 1;
  tx.nonce = n;
  const fixtures::TestKey key = fixtures::test_key(static_cast<std::uint8_t>(n % 200 + 2));
  // Signed last, once the gas, the nonce and the rest are set, since a later change would not
  // match the signature.
  return fixtures::signed_by(std::move(tx), key);
}

// Running total in millions: four calls of 20 make 80, and 15 more make 95. Call 5 would reach 115
// and waits, call 6 adds 5 and lands on exactly 100, and call 7 with a single unit of gas would go
// over. Hence 0 to 4 and 6 are carried, while 5 and 7 wait.
TEST(ProducedBlockGas, ACallThatWouldPassTheLimitWaitsAndASmallerOneBehindItIsTaken) {
  FakeHost host;
  const std::uint64_t m = 1'000'000;
  const std::uint64_t limit = host.engine_value.config.max_block_gas;
  // The gas amounts below are chosen for this limit, so a changed default should stop the test
  // here.
  ASSERT_EQ(limit, 100 * m);
  const std::vector<std::uint64_t> gas = {20 * m, 20 * m, 20 * m, 20 * m, 15 * m, 20 * m, 5 * m, 1};
  for (std::size_t n = 0; n < gas.size(); ++n)
    host.mempool.push_back({call(static_cast<std::uint16_t>(n), gas[n]), 90});

  const auto block = produce_block_step(host);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(received_block_refusal(*block, host.engine_value.config, [&] { return host.now; }),
            std::nullopt);
  // Equality matters: a block may use the limit in full.
  EXPECT_EQ(block_contract_gas(block->transactions), limit);
  std::vector<std::uint64_t> carried;
  for (const core::Transaction& tx : block->transactions) {
    if (core::is_contract_kind(tx.tx_type)) carried.push_back(tx.nonce);
  }
  EXPECT_EQ(carried, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 6}));
  std::vector<std::uint64_t> waiting;
  for (const auto& entry : host.mempool) waiting.push_back(entry.tx.nonce);
  EXPECT_EQ(waiting, (std::vector<std::uint64_t>{5, 7}));
}

TEST(ProducedBlockSize, HandingBackTheLastAdmittedKeepsTheWalkOrder) {
  std::vector<core::Transaction> block = {
      fixtures::coinbase_for(100, fixtures::account(0x01), fixtures::kFixedNow)};
  SelectionOutcome outcome;
  // Walk: 0 admitted, 1 handed back, 2 admitted, 3 dropped, 4 admitted, 5 handed back.
  outcome.fates = {SelectionFate::Admitted, SelectionFate::HandedBack, SelectionFate::Admitted,
                   SelectionFate::Dropped,  SelectionFate::Admitted,   SelectionFate::HandedBack};
  // The block holds the coinbase and then the admitted transfers, while fates has one entry per
  // walk position. The three parts must agree, because the function uses the fates to find where a
  // transfer belongs.
  block.push_back(transfer(0));
  block.push_back(transfer(2));
  block.push_back(transfer(4));
  outcome.handed_back = {transfer(1), transfer(5)};
  outcome.admitted = 3;

  const std::uint64_t one = transfer(4).encoded_size();
  // Asks for one byte more than transfer 4 frees, so transfer 2 has to go too. The result is the
  // bytes freed, which may exceed the request.
  EXPECT_EQ(hand_back_last_admitted(block, outcome, one + 1), one + transfer(2).encoded_size());
  EXPECT_EQ(block, (std::vector<core::Transaction>{
                       fixtures::coinbase_for(100, fixtures::account(0x01), fixtures::kFixedNow),
                       transfer(0)}));
  // The returned transfers are merged by walk position, not appended: 2 and 4 land between 1 and
  // 5.
  EXPECT_EQ(outcome.handed_back,
            (std::vector<core::Transaction>{transfer(1), transfer(2), transfer(4), transfer(5)}));
  EXPECT_EQ(outcome.fates,
            (std::vector<SelectionFate>{SelectionFate::Admitted, SelectionFate::HandedBack,
                                        SelectionFate::HandedBack, SelectionFate::Dropped,
                                        SelectionFate::HandedBack, SelectionFate::HandedBack}));
  EXPECT_EQ(outcome.admitted, 1u);
  // Never past the producer's own transactions.
  EXPECT_EQ(hand_back_last_admitted(block, outcome, 1'000'000), transfer(0).encoded_size());
  // With no admitted transfer left, even a request for one byte frees nothing, and the coinbase
  // stays.
  EXPECT_EQ(hand_back_last_admitted(block, outcome, 1), 0u);
  EXPECT_EQ(block.size(), 1u);
}

}  // namespace
}  // namespace orvane::node
