// A block that fails to commit must not fail again on every pass: the transaction the failure
// names leaves the pool, or else the newer half of those the block carried, and the step says
// which; a failure that lies with the store or the node itself takes nothing from the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/log_capture.h"
#include "fixtures/transactions.h"
#include "node/production/detail/log.h"
#include "node/production/production_step.h"
#include "node/production/selection.h"
#include "production_fake_host.h"

namespace orvane::node {
namespace {

using testing::FakeHost;

core::Transaction transfer(std::uint8_t n) {
  return fixtures::signed_transfer(fixtures::test_key(n),
                                   core::TxInput{fixtures::filled_hash(n), 0, {}},
                                   fixtures::account(0x77), core::Amount{1000}, n);
}

bool carries(const core::Block& block, const core::Transaction& tx) {
  return std::find(block.transactions.begin(), block.transactions.end(), tx) !=
         block.transactions.end();
}

bool pending(const FakeHost& host, const core::Transaction& tx) {
  return std::any_of(host.mempool.begin(), host.mempool.end(),
                     [&](const PendingTransaction& entry) { return entry.tx == tx; });
}

std::size_t left_out_lines(const fixtures::LogCapture& capture) {
  std::size_t lines = 0;
  for (const std::string& text : capture.texts()) {
    lines += text.find("out of the mempool") != std::string::npos ? 1 : 0;
  }
  return lines;
}

// The engine applies the block through a commit that throws whenever the poison is in it, as an
// application fault a transaction could set off would.
TEST(FailedCommit, ProductionResumesWithoutTheTransactionThatBreaksTheBlock) {
  for (std::uint8_t poison_at : {std::uint8_t{0}, std::uint8_t{5}, std::uint8_t{7}}) {
    SCOPED_TRACE(static_cast<int>(poison_at));
    fixtures::LogCapture capture({detail::production_log()});
    FakeHost host;
    for (std::uint8_t n = 0; n < 8; ++n) host.mempool.push_back({transfer(n + 2), 90u + n});
    const core::Transaction poison = transfer(poison_at + 2);
    host.store = [&](const core::Block& block) -> core::Result<storage::BlockCommitOutcome> {
      if (carries(block, poison)) throw std::runtime_error("application fault");
      storage::BlockCommitOutcome outcome;
      outcome.height = block.header.height;
      return outcome;
    };

    std::optional<core::Block> block;
    int passes = 0;
    // Halving eight suspects leaves the worst placed one out on the fourth failed pass.
    while (!block && passes < 5) {
      block = produce_block_step(host);
      ++passes;
    }
    ASSERT_TRUE(block.has_value()) << "production never resumed";
    EXPECT_FALSE(carries(*block, poison));
    EXPECT_FALSE(pending(host, poison));
    const std::size_t carried = block->transactions.size() - 1;
    EXPECT_EQ(carried + left_out_lines(capture), 8u) << "each one left out is logged";
  }
}

TEST(FailedCommit, ATransactionTheFailureNamesGoesAlone) {
  fixtures::LogCapture capture({detail::production_log()});
  FakeHost host;
  core::Transaction broken = transfer(3);
  broken.timestamp = 0;  // fails its own rules, so every peer refuses a block carrying it
  host.mempool = {{transfer(2), 90}, {broken, 91}, {transfer(4), 92}};

  EXPECT_FALSE(produce_block_step(host).has_value());
  EXPECT_EQ(host.mempool, (std::vector<PendingTransaction>{{transfer(2), 90}, {transfer(4), 92}}));
  const auto own_error = broken.validate();
  ASSERT_FALSE(own_error);
  const std::string now = std::to_string(host.now);
  EXPECT_TRUE(capture.contains(spdlog::level::warn,
                               "Block #100: leaving pending tx " + broken.hash().to_string() +
                                   " out of the mempool (Received invalid block from network: #100 "
                                   "stamped " +
                                   now + " at local time " + now + ": " +
                                   own_error.error().to_string() + ")"));
  const auto block = produce_block_step(host);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->transactions.size(), 3u);
}

TEST(FailedCommit, AFailureOfTheStoreOrTheNodeTakesNothingFromThePool) {
  const std::vector<std::pair<const char*, std::function<void(FakeHost&)>>> cases = {
      {"a write error",
       [](FakeHost& h) {
         h.store = [](const core::Block&) -> core::Result<storage::BlockCommitOutcome> {
           return core::fail(core::CoreError::storage_error("Write error: disk full"));
         };
       }},
      {"the engine on another tip",
       [](FakeHost& h) { h.engine_value.last_block_hash = fixtures::filled_hash(0x01); }},
      {"the producer's dividend", [](FakeHost& h) { h.dividend_ok = false; }},
  };
  for (const auto& [name, arrange] : cases) {
    SCOPED_TRACE(name);
    FakeHost host;
    for (std::uint8_t n = 0; n < 4; ++n) host.mempool.push_back({transfer(n + 2), 90u + n});
    arrange(host);
    const auto before = host.mempool;
    EXPECT_FALSE(produce_block_step(host).has_value());
    EXPECT_EQ(host.mempool, before);
  }
}

TEST(FailedCommit, SuspectsAreTheNamedOneOrTheNewerHalf) {
  const std::vector<std::uint64_t> heights = {90, 95, 91, 95, 92};
  EXPECT_EQ(suspects_of_failed_block(heights, 2), (std::vector<std::size_t>{2}));
  // Newest first: 95 (position 3), 95 (position 1), then 92.
  EXPECT_EQ(suspects_of_failed_block(heights, std::nullopt), (std::vector<std::size_t>{1, 3, 4}));
  EXPECT_EQ(suspects_of_failed_block(std::vector<std::uint64_t>{7}, std::nullopt),
            (std::vector<std::size_t>{0}));
  EXPECT_TRUE(suspects_of_failed_block({}, std::nullopt).empty());
}

}  // namespace
}  // namespace orvane::node
