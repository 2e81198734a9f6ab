// The bound on what connections may have waiting for the main loop, per connection and in all.
#include "network/inbound_budget.h"

#include <gtest/gtest.h>

#include "network/channels.h"

namespace orvane::network {
namespace {

InboundLimits small_limits() {
  InboundLimits limits;
  limits.items_per_connection = 2;
  limits.bytes_per_connection = 1000;
  limits.items_in_all = 3;
  limits.bytes_in_all = 1500;
  return limits;
}

TEST(InboundBudget, AnAccountStopsAtItsItemsAndWakesWhenOneIsTaken) {
  auto gate = std::make_shared<InboundGate>(small_limits());
  auto a = gate->open_account();
  InboundChannel<int> channel;
  for (int i = 0; i < 2; ++i) {
    InboundCharge charge = a->try_charge(10);
    ASSERT_TRUE(charge);
    channel.send(i, std::move(charge));
  }
  EXPECT_FALSE(a->try_charge(10));
  int woken = 0;
  ASSERT_TRUE(a->wait_for_room([&] { ++woken; }));
  EXPECT_EQ(gate->waiting_items(), 2u);
  EXPECT_EQ(gate->waiting_bytes(), 20u);

  EXPECT_EQ(channel.try_receive(), 0);
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(a->waiting_items(), 1u);
  EXPECT_EQ(channel.try_receive(), 1);
  EXPECT_EQ(woken, 1);  // a waker is called once
  EXPECT_EQ(gate->waiting_items(), 0u);
  EXPECT_EQ(gate->waiting_bytes(), 0u);
  // With room already there nothing is armed.
  EXPECT_FALSE(a->wait_for_room([&] { ++woken; }));
}

TEST(InboundBudget, OneLargeItemPassesAnEmptyAccountAndHoldsTheNext) {
  auto gate = std::make_shared<InboundGate>(small_limits());
  auto a = gate->open_account();
  InboundCharge big = a->try_charge(5000);
  ASSERT_TRUE(big);
  EXPECT_FALSE(a->try_charge(1));
  big = InboundCharge{};
  EXPECT_TRUE(a->try_charge(1));
}

// What an item turns out to hold once taken (a sync answer decoded) counts against the items
// after it, of its account and of the whole, until it is given back with the rest of its charge.
TEST(InboundBudget, WhatATakenItemAddsHoldsTheNextAndGoesBackWithIt) {
  auto gate = std::make_shared<InboundGate>(small_limits());
  auto a = gate->open_account();
  auto b = gate->open_account();
  InboundCharge item = a->try_charge(100);
  ASSERT_TRUE(item);
  item.add(1'400);
  EXPECT_EQ(a->waiting_bytes(), 1'500u);
  EXPECT_EQ(gate->waiting_bytes(), 1'500u);
  EXPECT_FALSE(a->try_charge(1));  // past its account's bound
  EXPECT_FALSE(b->try_charge(1));  // past the whole's
  item = InboundCharge{};
  EXPECT_EQ(gate->waiting_bytes(), 0u);
  EXPECT_EQ(a->waiting_bytes(), 0u);
  EXPECT_TRUE(a->try_charge(1));
}

TEST(InboundBudget, TheGateHoldsEveryAccountOnceTheWholeIsFull) {
  auto gate = std::make_shared<InboundGate>(small_limits());
  auto a = gate->open_account();
  auto b = gate->open_account();
  InboundChannel<char> channel;
  channel.send('a', a->try_charge(1));
  channel.send('a', a->try_charge(1));
  channel.send('b', b->try_charge(1));
  // b holds one item of its two, but the whole holds three.
  EXPECT_FALSE(b->try_charge(1));
  int b_woken = 0;
  ASSERT_TRUE(b->wait_for_room([&] { ++b_woken; }));
  EXPECT_EQ(channel.try_receive(), 'a');  // one of a's goes, and b may go on
  EXPECT_EQ(b_woken, 1);
  EXPECT_TRUE(b->try_charge(1));

  // By bytes too: b's 1400 leave no room for a's next.
  auto c = gate->open_account();
  std::vector<char> drained = channel.drain();
  EXPECT_EQ(drained.size(), 2u);
  InboundCharge heavy = c->try_charge(1500);
  EXPECT_FALSE(a->try_charge(1));
  int a_woken = 0;
  ASSERT_TRUE(a->wait_for_room([&] { ++a_woken; }));
  heavy = InboundCharge{};
  EXPECT_EQ(a_woken, 1);
}

TEST(InboundBudget, ClosingAChannelGivesItsChargesBackAndDropsLaterItems) {
  auto gate = std::make_shared<InboundGate>(small_limits());
  auto a = gate->open_account();
  InboundChannel<int> channel;
  channel.send(1, a->try_charge(100));
  channel.close();
  EXPECT_EQ(gate->waiting_items(), 0u);
  channel.send(2, a->try_charge(100));
  EXPECT_EQ(gate->waiting_items(), 0u);
  EXPECT_EQ(channel.try_receive(), std::nullopt);
}

TEST(InboundBudget, AStoppedWaiterIsNotCalled) {
  auto gate = std::make_shared<InboundGate>(small_limits());
  auto a = gate->open_account();
  InboundCharge one = a->try_charge(1);
  InboundCharge two = a->try_charge(1);
  int woken = 0;
  ASSERT_TRUE(a->wait_for_room([&] { ++woken; }));
  a->stop_waiting();
  one = InboundCharge{};
  EXPECT_EQ(woken, 0);
}

}  // namespace
}  // namespace orvane::network
