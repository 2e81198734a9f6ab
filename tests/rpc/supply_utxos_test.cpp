/*
 * Checks the queries that answer from figures published in RpcState: supply, built-in addresses,
 * spendable outputs and locked balances. A test publishes values with `set`, which replaces what
 * was there before, and then compares the reply as exact text or, for computed figures, as parsed
 * JSON. Amounts are decimal texts in base units, 10^18 to a coin, and outputs and locked balances
 * are looked up by the exact address text.
 */
#include <gtest/gtest.h>

#include "core/rules/reward.h"
#include "fixtures/values.h"
#include "governance/supply.h"
#include "inline_support.h"

namespace orvane::rpc {
namespace {

using namespace testing;

std::string text_of(std::uint8_t fill) { return fixtures::account(fill).to_string(); }

// The genesis block pays no reward: a fresh chain has minted nothing, and each block after it
// adds its own coinbase (4,159 coins in the first era).
TEST(SupplyInfo, MintedIsWhatTheCoinbasesAfterGenesisPaid) {
  const RpcState state;
  EXPECT_EQ(call(state, "orv_getSupplyInfo", "[]"),
            ok(R"({"burned":0.0,"cap":210000000000.0,"circulating":0.0,"height":0,"minted":0.0})"));
  // Height 99 means 99 blocks after genesis, so 99 * 4,159 = 411,741 coins, with nothing burned.
  state.set_chain_height(99);
  const auto answer = nlohmann::json::parse(call(state, "orv_getSupplyInfo", "[]"))["result"];
  EXPECT_EQ(answer["minted"].get<double>(), 99 * 4159.0);
  EXPECT_EQ(answer["circulating"].get<double>(), 99 * 4159.0);
}

TEST(SupplyInfo, BurnedIsWhatTheBurnAddressHoldsSkippingUnreadableAmounts) {
  const RpcState state;
  state.set_chain_height(1);
  const std::string burn = governance::burn_address().to_string();
  // Ties the real burn address to the fixture pattern, which the special address test also relies
  // on.
  ASSERT_EQ(burn, text_of(0xE1));
  state.spendable_utxos->set(
      {{burn,
        {RpcUtxo{std::string(64, 'a'), 0, "300000000000000000000"},
         RpcUtxo{std::string(64, 'b'), 1, ""}, RpcUtxo{std::string(64, 'c'), 2, "1.5"},
         RpcUtxo{std::string(64, 'd'), 3, "+18000000000000000000"}}},
       {text_of(0xE2), {RpcUtxo{std::string(64, 'e'), 0, "9000000000000000000000"}}}});
  // The readable amounts are 300 coins and, with its leading plus, 18 coins: 318 in all. The empty
  // text and `1.5` are skipped without failing the call, and the 9,000 coins at another address do
  // not count.
  const auto figures = nlohmann::json::parse(call(state, "orv_getSupplyInfo", "[]"))["result"];
  EXPECT_EQ(figures["burned"].get<double>(), 318.0);
  EXPECT_EQ(figures["minted"].get<double>(), 4159.0);
  EXPECT_EQ(figures["height"].get<std::uint64_t>(), 1u);
  // 3,841 coins, counted in base units before they are shown as a float.
  EXPECT_EQ(figures["circulating"].get<double>(),
            static_cast<double>(core::u128{3841} * core::kBaseUnitsPerCoin) / 1e18);

  // More burned than minted leaves nothing circulating.
  state.spendable_utxos->set(
      {{burn,
        {RpcUtxo{std::string(64, 'a'), 0, "340282366920938463463374607431768211455"},
         RpcUtxo{std::string(64, 'b'), 1, "5"}}}});
  // The first amount is the largest 128-bit value. Adding 5 must not wrap round to 4, so the
  // burned figure stays at the top, and circulating stops at zero instead of going negative.
  const auto answer = nlohmann::json::parse(call(state, "orv_getSupplyInfo", "[]"))["result"];
  EXPECT_EQ(answer["circulating"].get<double>(), 0.0);
  EXPECT_EQ(answer["burned"].get<double>(), 340282366920938463463.374607431768211455);
}

TEST(SpecialAddresses, TheFiveBuiltInTextsInKeyOrder) {
  const RpcState state;
  // The parameters are ignored. The reply is compared as text, so the order of the keys matters
  // too.
  EXPECT_EQ(call(state, "orv_getSpecialAddresses", R"([1, "x"])"),
            ok(R"({"burn":")" + text_of(0xE1) + R"(","dividend":")" + text_of(0xDC) +
               R"(","gas_burn":")" + text_of(0xFF) + R"(","team":")" +
               core::team_address().to_string() + R"(","treasury":")" + text_of(0x11) + R"("})"));
}

TEST(Utxos, TheListOfTheExactTextAsPublished) {
  const RpcState state;
  const std::string a = text_of(1);
  state.spendable_utxos->set(
      {{a, {RpcUtxo{std::string(64, 'a'), 3, "1000"}, RpcUtxo{std::string(64, 'b'), 0, "7"}}}});
  // The outputs were published under the text of account 1 and are found through `{A1}`, so the
  // helpers put that text in place of the mark. The second parameter is ignored.
  EXPECT_EQ(call(state, "orv_getUtxos", R"(["{A1}", 9])"),
            ok(R"({"address":"{A1}","utxos":[{"amount":"1000","output_index":3,"tx_hash":")" +
               std::string(64, 'a') + R"("},{"amount":"7","output_index":0,"tx_hash":")" +
               std::string(64, 'b') + R"("}]})"));
  std::string upper = a;
  // The cast to unsigned char is needed because `std::toupper` is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // With its prefix back in lower case the text still reads as an address, but it is not the
  // published key. The answer is therefore an empty list under the spelling given, not an error.
  upper.replace(0, 3, "ov1");
  EXPECT_EQ(call(state, "orv_getUtxos", "[\"" + upper + "\"]"),
            ok(R"({"address":")" + upper + R"(","utxos":[]})"));
  // The expected message is taken from the parser itself, so this test does not pin its wording.
  const auto unreadable = core::Address::from_str("not an address");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(call(state, "orv_getUtxos", R"(["not an address"])"),
            err(-32602, "Invalid address: " + unreadable.error().message()));
  // The last case has a valid address in second place: only the first parameter is looked at.
  for (const auto* params : {"[]", "[42]", R"([null, "{A1}"])"}) {
    EXPECT_EQ(call(state, "orv_getUtxos", params), err(-32602, "Invalid params: expected address"))
        << params;
  }
}

TEST(LockedBalance, ThePublishedTextOrZeroNeverAnError) {
  const RpcState state;
  state.locked_balances->set({{text_of(1), "1.50"}, {"unknown", "3.00"}});
  EXPECT_EQ(call(state, "orv_getLockedBalance", R"(["{A1}"])"),
            ok(R"({"address":"{A1}","lockedBalance":"1.50"})"));
  // Account 2 has no entry, which gives plain `0`.
  EXPECT_EQ(call(state, "orv_getLockedBalance", R"(["{A2}"])"),
            ok(R"({"address":"{A2}","lockedBalance":"0"})"));
  // Without a text the address is "unknown", looked up like any other key.
  for (const auto* params : {"[]", "[5]", "[null]", R"([{"a":1}])"}) {
    EXPECT_EQ(call(state, "orv_getLockedBalance", params),
              ok(R"({"address":"unknown","lockedBalance":"3.00"})"))
        << params;
  }
  // With no entry published under "unknown", the same call falls back to zero.
  const RpcState fresh;
  EXPECT_EQ(call(fresh, "orv_getLockedBalance", "[]"),
            ok(R"({"address":"unknown","lockedBalance":"0"})"));
}

}  // namespace
}  // namespace orvane::rpc
