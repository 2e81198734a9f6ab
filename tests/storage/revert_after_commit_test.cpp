// Undoing blocks that were committed for real: the undo of a block passes over the
// transactions its commit dropped, so an earlier block's outputs and credits survive it.
#include <functional>

#include <gtest/gtest.h>

#include "chain_fixtures.h"
#include "ledger_fixtures.h"
#include "storage/reorg_undo.h"
#include "system_fixtures.h"

namespace orvane::storage::testing {
namespace {

using core::TransactionType;

const Signer kAlice = signer(1);
const Signer kBob = signer(2);

TEST(RevertAfterCommit, ADroppedTransactionLeavesWhatAnEarlierBlockDidUnderItsInputsOrItsId) {
  SystemFixture f;
  struct Case {
    const char* name;
    // The transaction of the earlier block; the later block repeats it or spends its input again.
    std::function<core::Transaction(const OutPoint& coins)> earlier;
    std::function<core::Transaction(const core::Transaction& earlier, const OutPoint& coins)> later;
  };
  const std::vector<Case> cases = {
      {"a second spend of an output the earlier block spent",
       [](const OutPoint& coins) { return signed_transfer(kAlice, {coins}, {pay(kBob.address, 90)}); },
       [](const core::Transaction&, const OutPoint& coins) {
         return signed_transfer(kAlice, {coins}, {pay(kAlice.address, 100)}, 1);
       }},
      {"a vote without inputs applied again",
       [](const OutPoint&) {
         return signed_tx(TransactionType::GovernanceVote{core::Bytes(33, 7)}, kAlice, {}, {pay(kBob.address, 0)});
       },
       [](const core::Transaction& earlier, const OutPoint&) { return earlier; }},
      {"a step-unlock request applied again", [&](const OutPoint&) { return f.step_request(); },
       [](const core::Transaction& earlier, const OutPoint&) { return earlier; }},
      {"an activity report applied again", [&](const OutPoint&) { return f.report(); },
       [](const core::Transaction& earlier, const OutPoint&) { return earlier; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainState state;
    f.prepare(state);
    const OutPoint coins = place_output(state, 0x60, 0, kAlice.address, 100);
    const core::Transaction earlier = c.earlier(coins);
    auto first = state.apply_block(block_at(1'440, {earlier}));
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->dropped.empty());
    const StateView after_earlier = view_of(state);

    const core::Transaction later = c.later(earlier, coins);
    const core::Block block = block_at(1'441, {later});
    auto second = state.apply_block(block);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->dropped, (std::set<core::Hash>{later.hash()}));

    ASSERT_TRUE(revert_block(state, block, second->dropped));
    StateView expected = after_earlier;
    expected.block_heights[block.header.hash()] = 1'441;  // the undo keeps the block's hash
    EXPECT_TRUE(view_of(state) == expected);
  }
}

}  // namespace
}  // namespace orvane::storage::testing
