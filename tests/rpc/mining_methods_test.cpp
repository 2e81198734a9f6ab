/*
 * Exercises the node's register of app miners through RPC calls: starting, stopping, and the
 * mining report that doubles as a heartbeat and quotes the next block's reward. A test builds a
 * state, often with a clock it moves by hand, sends calls through the dispatcher and compares the
 * answers, then reads the state's maps to see what the calls left behind. Those maps hold wallet
 * registrations, device bindings and the registrations that are paid. Many tests are sequences in
 * which a step relies on the registrations and the time left by earlier steps, so their order
 * matters.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app_miner_support.h"
#include "fixtures/keys.h"
#include "fixtures/values.h"
#include "inline_support.h"
#include "method_calls.h"
#include "server_support.h"
#include "rpc/methods/mining.h"
#include "rpc/request_source.h"
#include "rpc/rpc_state.h"

namespace orvane::rpc {
namespace {

using namespace testing;
using fixtures::test_key;
using nlohmann::json;

// The second at which the tests' clocks start. Expected times are written as offsets from it, so
// kT0 + 500 is a renewal made 500 seconds into a test.
constexpr std::uint64_t kT0 = 1'750'000'000;

// Ends the -32002 answer for a signature that was sent but is malformed or does not verify; the
// method's name goes in front. Tests compare the whole text, so a change in either language's
// wording fails them.
const std::string kBadSignatureTail =
    " 签名无效：需用该钱包对 address|deviceId 做 ed25519 签名 (the signature is not valid: the wallet must sign "
    "address|deviceId with its ed25519 key)";
// Ends the -32002 answer for a call without a signature while one is required. The code is the
// same as for a bad signature, so only the text tells the two apart.
const std::string kSignatureNeededTail =
    " 需要钱包签名（已设 ORVANE_MINING_REQUIRE_SIG） (a wallet signature is required: unsigned calls are accepted "
    "only with ORVANE_MINING_REQUIRE_SIG=0)";
// These four must stay below the two tails they are built from: within one source file such
// strings are initialised in the order of their definitions.
const std::string kBadSignature = "orv_startMining" + kBadSignatureTail;
const std::string kSignatureNeeded = "orv_startMining" + kSignatureNeededTail;
const std::string kStopBadSignature = "orv_stopMining" + kBadSignatureTail;
const std::string kStopSignatureNeeded = "orv_stopMining" + kSignatureNeededTail;

// The message a wallet signs to start mining. The address is written by to_string, so the
// signature covers the canonical spelling even when a test sends another one.
std::string start_text(const core::Address& address, std::string_view device) {
  return "orvane-start-mining-v1|" + address.to_string() + "|" + std::string(device);
}
// Only the leading tag differs from the start text, which is enough that a signature over one does
// not verify over the other.
std::string stop_text(const core::Address& address, std::string_view device) {
  return "orvane-stop-mining-v1|" + address.to_string() + "|" + std::string(device);
}

// Parameters go by position: address, device, signature. A test that wants another spelling of the
// address overwrites element 0 and keeps the signature.
json signed_start(const fixtures::TestKey& key, const std::string& device) {
  return json::array(
      {key.address.to_string(), device, wallet_signature(key, start_text(key.address, device))});
}
json signed_stop(const fixtures::TestKey& key, const std::string& device) {
  return json::array(
      {key.address.to_string(), device, wallet_signature(key, stop_text(key.address, device))});
}

// Starts at index 3 to leave the ov1 prefix in lower case, because an address with a prefix in
// capitals is refused. Digits stay as they are, so only the hex letters change and the text still
// names the same account.
std::string upper_hex_spelling(const core::Address& address) {
  std::string text = address.to_string();
  for (std::size_t i = 3; i < text.size(); ++i) text[i] = static_cast<char>(std::toupper(text[i]));
  return text;
}

// The whole answer is compared as text, so key order and value forms count too: heights and counts
// are numbers, balances and rewards are text. With nothing stored the balances read "0" while the
// reward total is formatted as "0.00".
TEST(MiningInfo, AFreshNodeAnswersTheEmptyObjectWithTheNextBlocksReward) {
  const RpcState state;
  // 105,000,000,000 coins over 25,246,080 blocks: 4,159 whole coins a block in the first era.
  EXPECT_EQ(
      call(state, "orv_getMiningInfo", "[]"),
      ok(R"({"activeMiner":null,"appBalance":"0","appBlocksMined":0,"appLockedBalance":"0",)"
         R"("appTotalRewards":"0.00","blockHeight":0,"blockReward":"4159.00","mining":false,"networkMiners":0,)"
         R"("nodeMiner":null,"nodeMining":false})"));
}

TEST(MiningInfo, AMiningNodeSaysItProducesBlocksWhateverItsAppMiners) {
  // No app miner is registered: "mining" and "activeMiner" stay about app miners, while the node
  // itself produces blocks for its own address.
  const RpcState state;
  // The state is const, but its views are reached through pointers, so a test can still fill them.
  state.node_miner->set(fixtures::account(7).to_string());
  const json info = result_of(state, "orv_getMiningInfo", json::array());
  EXPECT_EQ(info.at("nodeMining"), true);
  EXPECT_EQ(info.at("nodeMiner"), fixtures::account(7).to_string());
  EXPECT_EQ(info.at("mining"), false);
  EXPECT_EQ(info.at("activeMiner"), nullptr);
}

// The report quotes the block after the current height, so each case sits one below the position
// it is about: height 23,692,799 asks for block 23,692,800, the first with the extra coin.
TEST(MiningInfo, BlockRewardFollowsTheScheduleOfTheNextHeight) {
  // The era's remainder of 1,553,280 coins goes one extra coin a block to its last blocks, which
  // start at position 25,246,080 - 1,553,280 = 23,692,800; the second era pays 2,079 a block.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "4159.00"},
      {23'692'798, "4159.00"},
      {23'692'799, "4160.00"},
      {25'246'079, "2079.00"},
      // Past the last era every block pays one base unit.
      {40ULL * 25'246'080, "0.00"},
      {~0ULL, "0.00"}};
  // The largest height has no successor in 64 bits: a plain height + 1 would wrap to 0 and quote
  // 4159.00, which the expected 0.00 rules out. A single base unit also shows as 0.00, since the
  // report gives two decimals.
  for (const auto& [height, reward] : cases) {
    RpcState state;
    state.set_chain_height(height);
    EXPECT_EQ(result_of(state, "orv_getMiningInfo", json::array()).at("blockReward"), reward)
        << height;
  }
}

// Two wallets on a node that asks for signatures, at a time the test moves.
class TwoWallets : public ::testing::Test {
 protected:
  const fixtures::TestKey a = test_key(1);
  const fixtures::TestKey b = test_key(2);
  ClockedState clocked{kT0};
  // Bound to clocked, so it must be declared after it. Calls go through this const view; a test
  // that changes a setting or the time does so through clocked.
  const RpcState& state = clocked.state;
};

TEST(StartMining, SignatureRulesAndTheOperatorSwitch) {
  const auto key = test_key(1);
  const std::string a = key.address.to_string();
  const std::string good = wallet_signature(key, start_text(key.address, "D"));
  const std::string other_key = wallet_signature(test_key(2), start_text(key.address, "D"));
  struct Case {
    std::optional<std::string> sig_switch;
    json params;
    std::optional<std::string> error;  // -32002 text, none for success
  };
  // A good signature text has 192 hex digits, 96 bytes, the size of an ed25519 public key and
  // signature together. An empty or non-text third parameter counts as no signature. Of the switch
  // values tried, only 0 lets an unsigned call pass, and even then a signature that is sent has to
  // be right.
  const std::vector<Case> cases = {
      {std::nullopt, json::array({a, "D"}), kSignatureNeeded},
      {std::nullopt, json::array({a, "D", ""}), kSignatureNeeded},
      {std::nullopt, json::array({a, "D", 7}), kSignatureNeeded},
      {"false", json::array({a, "D"}), kSignatureNeeded},
      {"00", json::array({a, "D"}), kSignatureNeeded},
      {"", json::array({a, "D"}), kSignatureNeeded},
      {"0", json::array({a, "D"}), std::nullopt},
      {"0", json::array({a, "D", good.substr(0, 191)}), kBadSignature},  // odd digit count
      {"0", json::array({a, "D", good.substr(0, 190)}), kBadSignature},  // 95 bytes
      {"0", json::array({a, "D", good + "00"}), kBadSignature},          // 97 bytes
      {"0", json::array({a, "D", "0x" + good}), kBadSignature},
      {std::nullopt, json::array({a, json(nullptr), good}), kBadSignature},  // signed with a device
      {std::nullopt, json::array({a, "E", good}), kBadSignature},
      {std::nullopt, json::array({a, "D", other_key}), kBadSignature},
      {std::nullopt, json::array({a, "D", good}), std::nullopt},
  };
  for (const Case& c : cases) {
    // A new state for each case keeps an accepted registration from showing up in the checks of
    // the next one.
    ClockedState clocked(kT0);
    // The case's text goes through the parser of the operator's switch, with no value standing for
    // an unset switch, so the table also fixes which spellings turn the requirement off.
    clocked.state.unsigned_mining_calls = unsigned_mining_calls_from(c.sig_switch);
    clocked.state.set_chain_height(77);
    const auto response = respond(clocked.state, "orv_startMining", c.params);
    if (c.error) {
      // ASSERT stops the test here when there is no error, because the next line dereferences it.
      ASSERT_TRUE(response.error) << c.params.dump();
      EXPECT_EQ(*response.error, (RpcError{-32002, *c.error})) << c.params.dump();
      // A refused call must leave neither a wallet registration nor a device binding.
      EXPECT_TRUE(clocked.state.active_miners->get().empty());
      EXPECT_TRUE(clocked.state.device_miners->get().empty());
    } else {
      ASSERT_FALSE(response.error) << c.params.dump() << " " << response.error->message;
      EXPECT_EQ(*response.result, (json{{"address", a}, {"blockHeight", 77}, {"result", "ok"}}));
      // Both maps take the clock's time: the wallet maps to kT0, and device D to the pair of
      // wallet and kT0.
      EXPECT_EQ(clocked.state.active_miners->get(), (TextMap<std::uint64_t>{{a, kT0}}));
      EXPECT_EQ(clocked.state.device_miners->get().at("D"), std::make_pair(a, kT0));
    }
  }
}

TEST(StartMining, AddressErrorsComeFirstAndAnotherSpellingRegistersTheCanonicalText) {
  const RpcState state;
  // These calls carry no signature either, yet the answer is about the address: it is examined
  // before the signature.
  EXPECT_EQ(error_of(state, "orv_startMining", json::array()),
            (RpcError{-32602, "Invalid params: expected miner address"}));
  EXPECT_EQ(error_of(state, "orv_startMining", json::array({5})),
            (RpcError{-32602, "Invalid params: expected miner address"}));
  std::string broken = test_key(1).address.to_string();
  // Replaces the last digit with a different one that is still valid hex, so the text decodes and
  // only the checksum can fail.
  broken.back() = broken.back() == '0' ? '1' : '0';
  EXPECT_EQ(
      error_of(state, "orv_startMining", json::array({broken})),
      (RpcError{-32602, "Invalid miner address: Invalid address: Checksum verification failed"}));

  const auto key = test_key(1);
  // The signature was made over the canonical address while the parameter is in capitals. The call
  // succeeds only if the signed text is rebuilt from the parsed address and not from the text that
  // was sent.
  json params = signed_start(key, "D");
  params[0] = upper_hex_spelling(key.address);
  EXPECT_EQ(result_of(state, "orv_startMining", params).at("address"), key.address.to_string());
  EXPECT_TRUE(state.active_miners->get().contains(key.address.to_string()));
}

TEST_F(TwoWallets, ADeviceServesOneWalletUntilReleasedOrStale) {
  const std::string holder = a.address.to_string();
  const RpcError taken{
      -32001,
      "此设备已有钱包 " + holder + " 正在挖矿，请先停止后再切换钱包挖矿 (wallet " + holder +
          " is already mining on this device: stop it before mining here with another wallet)"};

  ASSERT_EQ(result_of(state, "orv_startMining", signed_start(a, "D")).at("result"), "ok");
  EXPECT_EQ(error_of(state, "orv_startMining", signed_start(b, "D")), taken);
  // B's signature was right, so without this check a call that registered the wallet before
  // looking at the device would go unnoticed.
  EXPECT_FALSE(state.active_miners->get().contains(b.address.to_string()));

  // Registering again renews the binding; 21,599 seconds later it still holds.
  clocked.advance(100);
  ASSERT_TRUE(result_of(state, "orv_startMining", signed_start(a, "D")).is_object());
  EXPECT_EQ(state.device_miners->get().at("D").second, kT0 + 100);
  // The lifetime runs from the renewal, not from the first registration. At kT0 + 21,699 the
  // binding is 21,599 seconds old and holds; one second later it is 21,600 seconds old and another
  // wallet may take the device.
  clocked.advance(21'599);
  EXPECT_EQ(error_of(state, "orv_startMining", signed_start(b, "D")), taken);
  clocked.advance(1);
  EXPECT_EQ(result_of(state, "orv_startMining", signed_start(b, "D")).at("address"),
            b.address.to_string());
  EXPECT_EQ(state.device_miners->get().at("D").first, b.address.to_string());

  // The empty text is a device id like any other.
  ASSERT_TRUE(result_of(state, "orv_startMining", signed_start(a, "")).is_object());
  EXPECT_EQ(error_of(state, "orv_startMining", signed_start(b, "")).code, -32001);
}

TEST(StartMining, ResetsTheMinersCountsAndRefusesOverlongDeviceIds) {
  const auto a = test_key(1);
  const RpcState state;
  const std::string wallet = a.address.to_string();
  // Figures left from earlier mining, which a new registration sets back to zero.
  state.app_miner_blocks->set({{wallet, 12}});
  state.app_miner_rewards->set({{wallet, 99.5}});
  ASSERT_TRUE(
      result_of(state, "orv_startMining", signed_start(a, std::string(64, 'x'))).is_object());
  EXPECT_EQ(state.app_miner_blocks->get().at(wallet), 0u);
  EXPECT_EQ(state.app_miner_rewards->get().at(wallet), 0.0);
  // The signature covers the same 65 bytes and is valid, so the length alone causes the refusal;
  // the 64 bytes above are the longest id accepted.
  EXPECT_EQ(error_of(state, "orv_startMining", signed_start(a, std::string(65, 'x'))),
            (RpcError{-32602, "device id too long (max 64 bytes)"}));
}

TEST_F(TwoWallets, StoppingTakesTheWalletsSignatureAndReleasesOnlyItsOwnDevice) {
  ASSERT_TRUE(result_of(state, "orv_startMining", signed_start(a, "D")).is_object());
  ASSERT_TRUE(result_of(state, "orv_startMining", signed_start(b, "E")).is_object());

  // No "stop everything", no unsigned stop, and a start signature does not stop.
  EXPECT_EQ(error_of(state, "orv_stopMining", json::array()),
            (RpcError{-32602, "Invalid params: expected miner address"}));
  EXPECT_EQ(error_of(state, "orv_stopMining", json::array({a.address.to_string(), "D"})),
            (RpcError{-32002, kStopSignatureNeeded}));
  // The signature is valid for this wallet and device, but over the start text, so the stop method
  // answers as for any bad signature.
  EXPECT_EQ(error_of(state, "orv_stopMining", signed_start(a, "D")),
            (RpcError{-32002, kStopBadSignature}));
  EXPECT_EQ(state.active_miners->get().size(), 2u);

  // B names A's device: B stops, the device stays A's.
  EXPECT_EQ(result_of(state, "orv_stopMining", signed_stop(b, "D")),
            (json{{"result", "ok"}, {"wasMining", true}}));
  // A stop releases a device only if the call names it and the caller holds it. D is not B's and E
  // was not named, so both bindings stay although B no longer mines.
  EXPECT_EQ(state.device_miners->get().at("D").first, a.address.to_string());
  EXPECT_EQ(state.device_miners->get().at("E").first, b.address.to_string());
  // wasMining tells whether there was a registration to remove. Stopping twice is answered with
  // false, not with an error.
  EXPECT_EQ(result_of(state, "orv_stopMining", signed_stop(b, "D")).at("wasMining"), false);

  // A stops with its device under another spelling of its address: both go.
  json params = signed_stop(a, "D");
  params[0] = upper_hex_spelling(a.address);
  EXPECT_EQ(result_of(state, "orv_stopMining", params).at("wasMining"), true);
  EXPECT_TRUE(state.active_miners->get().empty());
  EXPECT_FALSE(state.device_miners->get().contains("D"));
  // A released device is free at once; B does not have to wait until the binding would have gone
  // stale.
  EXPECT_EQ(result_of(state, "orv_startMining", signed_start(b, "D")).at("result"), "ok");

  // With the switch off an unsigned stop passes, still only for the device's own wallet.
  clocked.state.unsigned_mining_calls = true;
  // A no longer mines and D has just been bound to B, so the call is accepted, reports false and
  // leaves B's binding alone.
  EXPECT_EQ(
      result_of(state, "orv_stopMining", json::array({a.address.to_string(), "D"})).at("wasMining"),
      false);
  EXPECT_TRUE(state.device_miners->get().contains("D"));
}

TEST_F(TwoWallets, HeartbeatRenewsOnlyExistingRegistrationsAndBindings) {
  const std::string wa = a.address.to_string();
  const std::string wb = b.address.to_string();
  ASSERT_TRUE(result_of(state, "orv_startMining", signed_start(a, "D")).is_object());
  ASSERT_TRUE(result_of(state, "orv_startMining", signed_start(b, "E")).is_object());

  // B's heartbeat naming A's device neither rebinds it nor renews A's binding.
  clocked.advance(500);
  // A report that names a wallet moves that wallet's registration to the current time. The binding
  // of the named device moves with it only when the same wallet holds the device.
  json info = result_of(state, "orv_getMiningInfo", json::array({wb, "D"}));
  EXPECT_EQ(info.at("mining"), true);
  EXPECT_EQ(info.at("activeMiner"), wb);
  EXPECT_EQ(state.device_miners->get().at("D"), std::make_pair(wa, kT0));
  EXPECT_EQ(state.active_miners->get().at(wb), kT0 + 500);
  // A's own heartbeat renews both; an unknown device is not bound by it.
  info = result_of(state, "orv_getMiningInfo", json::array({wa, "D"}));
  EXPECT_EQ(state.device_miners->get().at("D"), std::make_pair(wa, kT0 + 500));
  (void)result_of(state, "orv_getMiningInfo", json::array({wa, "F"}));
  EXPECT_FALSE(state.device_miners->get().contains("F"));

  // 21,599 seconds after its last renewal A is renewed again; B, silent for 21,600, is gone.
  clocked.advance(21'599);
  // The clock stands at kT0 + 22,099 and this call renews A there. B was last renewed at kT0 +
  // 500, so the next second brings it to exactly 21,600 and ends its registration.
  EXPECT_EQ(result_of(state, "orv_getMiningInfo", json::array({wa})).at("mining"), true);
  clocked.advance(1);
  info = result_of(state, "orv_getMiningInfo", json::array({wb, "E"}));
  EXPECT_EQ(info.at("mining"), false);
  EXPECT_EQ(info.at("activeMiner"), nullptr);
  // E was bound at kT0 and never renewed, as B's earlier heartbeat named D. Naming E now comes too
  // late to bring back the binding or the registration.
  EXPECT_FALSE(state.device_miners->get().contains("E"));
  EXPECT_EQ(state.active_miners->get(), (TextMap<std::uint64_t>{{wa, kT0 + 22'099}}));
}

// Each client source has its own window of registrations; a call past it is refused and
// registers nothing, while other sources go on, and the next window opens a fresh budget.
TEST(StartMining, RegistrationsPastTheClientsRateAreRefused) {
  ClockedState clocked(kT0);
  clocked.state.unsigned_mining_calls = true;  // the rate is counted whatever the key
  const RpcState& state = clocked.state;
  const RpcError over_rate{
      -32003,
      "orv_startMining refused: at most 16 registrations per 3600 s from one client; "
      "try again later"};
  // Each call takes an unused account, so none is a renewal. The steps make 37 calls in all, which
  // the 8-bit counter holds.
  std::uint8_t next_wallet = 1;
  const auto start = [&](std::optional<std::string> source) {
    // The source applies while the scope object lives, so it must be a named local that still
    // exists when respond runs in the return statement.
    const RequestSourceScope scope(std::move(source));
    const std::string wallet = fixtures::account(next_wallet++).to_string();
    return std::make_pair(wallet, respond(state, "orv_startMining", json::array({wallet})));
  };
  struct Step {
    std::optional<std::string> source;
    std::uint64_t calls;
    std::uint64_t advance_before;
    bool refused;
  };
  // With a budget of 16, the 17th call is refused, and so is one 3,599 seconds after the window
  // opened. One second later a full 16 pass again, so the refused calls took nothing from the new
  // window.
  const Step steps[] = {
      {"198.51.100.7", kRegistrationsPerSource, 0, false},
      {"198.51.100.7", 1, 0, true},
      {"198.51.100.8", 1, 0, false},  // another client
      {std::nullopt, 1, 0, false},    // in-process, outside any connection
      {"198.51.100.7", 1, kRegistrationWindowSecs - 1, true},
      {"198.51.100.7", kRegistrationsPerSource, 1, false},  // the window has turned
      {"198.51.100.7", 1, 0, true},
  };
  for (const Step& step : steps) {
    clocked.advance(step.advance_before);
    for (std::uint64_t i = 0; i < step.calls; ++i) {
      const auto [wallet, response] = start(step.source);
      SCOPED_TRACE(step.source.value_or("no source") + " " + wallet);
      // Looks at the map as well as the answer, to catch a refusal that still registered the
      // wallet.
      EXPECT_EQ(state.active_miners->get().contains(wallet), !step.refused);
      if (step.refused) {
        ASSERT_TRUE(response.error);
        EXPECT_EQ(*response.error, over_rate);
      } else {
        EXPECT_FALSE(response.error) << response.error->message;
      }
    }
  }
}

// The node keeps at most kMaxLiveAppMiners registrations: past it a new wallet is refused, one it
// holds registers again, and once registrations go stale new ones come in.
TEST(StartMining, ANewWalletPastTheNodesCapIsRefused) {
  ClockedState clocked(kT0);
  clocked.state.unsigned_mining_calls = true;
  const RpcState& state = clocked.state;
  const std::string held = fixtures::account(1).to_string();
  const std::string fresh = fixtures::account(2).to_string();
  TextMap<std::uint64_t> full{{held, kT0}};
  // Counting starts at 1 because held already takes one place: 1 + 1,023 = 1,024. The map is
  // filled directly, so these texts need only be distinct, not valid addresses.
  for (std::size_t i = 1; i < kMaxLiveAppMiners; ++i)
    full.emplace(fmt::format("ov1held{:04}", i), kT0);
  state.active_miners->set(full);

  EXPECT_EQ(
      error_of(state, "orv_startMining", json::array({fresh})),
      (RpcError{-32003,
                "orv_startMining refused: this node keeps at most 1024 app-miner registrations"}));
  EXPECT_FALSE(state.active_miners->get().contains(fresh));
  // The map is still full, but held already has its place, so renewing it does not raise the
  // count.
  EXPECT_EQ(result_of(state, "orv_startMining", json::array({held})).at("result"), "ok");
  // All entries carry kT0, the renewed one included since the clock had not moved, so they go
  // stale together and make room.
  clocked.advance(kAppMinerLifetimeSecs);
  EXPECT_EQ(result_of(state, "orv_startMining", json::array({fresh})).at("result"), "ok");
}

// A registration is paid from the block reward only when made through an endpoint that asks for
// the operator's token; made again without it, or stopped, it is paid no more.
TEST_F(TwoWallets, OnlyRegistrationsThroughTheOperatorsTokenArePaid) {
  const std::string wa = a.address.to_string();
  const std::string wb = b.address.to_string();
  // The same views behind an endpoint that asks for the token and one that does not.
  RpcState backed = state;
  // The copy shares its maps with state but has settings of its own: what is registered through
  // backed shows in state, while the token applies to backed alone.
  backed.auth_token = "operator-secret";
  ASSERT_TRUE(result_of(backed, "orv_startMining", signed_start(a, "D")).is_object());

  ASSERT_TRUE(result_of(state, "orv_startMining", signed_start(b, "E")).is_object());
  // The list is expected in the order of the address texts, so the two are sorted here first.
  // std::minmax returns references to wa and wb, which outlive the checks.
  const auto [low, high] = std::minmax(wa, wb);
  EXPECT_EQ(state.local_app_miners(kT0), (std::vector<std::string>{low, high}));
  EXPECT_EQ(state.paid_app_miners(kT0), (std::vector<std::string>{wa}));
  EXPECT_EQ(state.backed_miners->get(), (TextMap<std::uint64_t>{{wa, kT0}}));
  ASSERT_TRUE(result_of(state, "orv_startMining", signed_start(a, "D")).is_object());
  EXPECT_TRUE(state.paid_app_miners(kT0).empty());

  ASSERT_TRUE(result_of(backed, "orv_startMining", signed_start(a, "D")).is_object());
  EXPECT_EQ(state.paid_app_miners(kT0), (std::vector<std::string>{wa}));
  ASSERT_TRUE(result_of(backed, "orv_stopMining", signed_stop(a, "D")).is_object());
  EXPECT_TRUE(state.paid_app_miners(kT0).empty());
  // The backing entry has to go with the registration, or a later registration could be paid on
  // the strength of an old one.
  EXPECT_TRUE(state.backed_miners->get().empty());
}

TEST(MiningInfo, ReportsTheLookedUpAddressesFiguresAndCountsLiveMinersOnce) {
  ClockedState clocked(kT0);
  const RpcState& state = clocked.state;
  const std::string a = fixtures::account(1).to_string();
  const std::string b = fixtures::account(2).to_string();
  const std::string c = fixtures::account(3).to_string();
  state.set_chain_height(9);
  state.active_miners->set({{a, kT0}});
  // Network miners count while younger than 120 seconds: b at 119 is in, c at 120 is out. a is
  // also an app miner but counts once, which gives the 2 expected below.
  state.network_miners->set({{a, kT0 - 5}, {b, kT0 - 119}, {c, kT0 - 120}});
  state.app_miner_blocks->set({{a, 4}});
  state.app_miner_rewards->set({{a, 3.14159}, {b, 2.5}});
  state.balances->set({{a, "10.00"}, {b, "7.25"}});
  state.locked_balances->set({{a, "1.50"}});

  // Neither 5 nor 6 is text, so the call names no wallet and the report falls back to a, the
  // registered app miner.
  EXPECT_EQ(result_of(state, "orv_getMiningInfo", json::array({5, 6})),
            (json{{"activeMiner", a},
                  {"appBalance", "10.00"},
                  {"appBlocksMined", 4},
                  {"appLockedBalance", "1.50"},
                  {"appTotalRewards", "3.14"},
                  {"blockHeight", 9},
                  {"blockReward", "4159.00"},
                  {"mining", true},
                  {"networkMiners", 2},
                  {"nodeMiner", nullptr},
                  {"nodeMining", false}}));
  // An address that does not mine here still gets its own figures.
  EXPECT_EQ(result_of(state, "orv_getMiningInfo", json::array({b})),
            (json{{"activeMiner", nullptr},
                  {"appBalance", "7.25"},
                  {"appBlocksMined", 0},
                  {"appLockedBalance", "0"},
                  {"appTotalRewards", "2.50"},
                  {"blockHeight", 9},
                  {"blockReward", "4159.00"},
                  {"mining", false},
                  {"networkMiners", 2},
                  {"nodeMiner", nullptr},
                  {"nodeMining", false}}));
  // Keys are the canonical texts: another spelling finds nothing.
  const auto upper = upper_hex_spelling(fixtures::account(1));
  // The report looks the address up as it was sent, unlike start and stop, which turn it into the
  // canonical text first.
  const json other = result_of(state, "orv_getMiningInfo", json::array({upper}));
  EXPECT_EQ(other.at("mining"), false);
  EXPECT_EQ(other.at("appBalance"), "0");
  // By now c is gone from the view itself, not just left out of the count.
  EXPECT_FALSE(state.network_miners->get().contains(c));
}

}  // namespace
}  // namespace orvane::rpc
