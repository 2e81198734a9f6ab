// The informational subcommands: the status and economics printouts, the activity names, and
// the commands that must say when they cannot do their job.
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/election.h"
#include "consensus/engine.h"
#include "core/records/block.h"
#include "core/rules/lock_data.h"
#include "core/rules/reward.h"
#include "daemon_process.h"
#include "fixtures/keys.h"
#include "fixtures/log_capture.h"
#include "fixtures/transactions.h"
#include "governance/rewards_tracker.h"
#include "node/daemon/detail/box_text.h"
#include "node/daemon/detail/economics.h"
#include "node/daemon/info_commands.h"
#include "node/daemon/logging.h"
#include "storage/detail/system_tx.h"

namespace orvane::node {
namespace {

using testing::split_lines;

// Renders the status for one config and splits it, so the tests can index rows by position. The
// check is an EXPECT because the ASSERT macros only work in functions returning void; a failed run
// is recorded, and the caller still receives whatever text was written.
std::vector<std::string> status_of(const NodeConfig& config) {
  std::string out;
  EXPECT_TRUE(run_status(config, out).has_value());
  return split_lines(out);
}

TEST(DaemonInfo, StatusShowsTheConsensusValuesTheEngineRuns) {
  // Whatever the network, the engine the runtime builds elects by 12-block epochs with
  // committees of 21.
  const consensus::ConsensusEngine engine =
      consensus::ConsensusEngine::make(consensus::ConsensusConfig{});
  // The same expected epoch length and committee size serve all three networks, so a printout that
  // varied either by network would fail here. Only the network row changes between rounds.
  for (const NetworkKind network :
       {NetworkKind::Devnet, NetworkKind::Testnet, NetworkKind::Mainnet}) {
    NodeConfig config;
    config.network = network;
    const auto lines = status_of(config);
    // Fatal on purpose: the checks below index up to row 10, which would read past the end of a
    // shorter printout.
    ASSERT_EQ(lines.size(), 19u);
    // The width is 23 here and 24 below because this label is one character longer: 13 + 23 and 12
    // + 24 both give 36, and the two borders with their spaces bring every row to 40 columns.
    EXPECT_EQ(lines[9], fmt::format("║ Blocks/Epoch:{:>23} ║", consensus::kEpochLength));
    EXPECT_EQ(lines[10],
              fmt::format("║ Committee:  {:>24} ║", engine.config.attestation_committee));
    EXPECT_EQ(lines[4], fmt::format("║ Network:    {:>24} ║", network_text(network)));
  }
}

TEST(DaemonInfo, StatusRowsAreFortyColumnsUnlessAValueIsLonger) {
  NodeConfig config;
  config.data_dir = "/var/lib/orvane/a-rather-long-path";  // 34 characters
  config.rpc_listen = "[::1]:8545";
  const auto lines = status_of(config);
  // Only the first 12 lines, the box itself, have a fixed width. It is measured in display columns
  // because the border character takes one column but three bytes in UTF-8, so size() would give a
  // larger number.
  for (std::size_t i = 0; i < 12; ++i) {
    // Row 5 is the data directory: 2 columns of border and 12 of label, the 34-character path,
    // then 2 of closing border, 50 in all. A value wider than its 24-column field pushes the
    // border out and is not cut.
    const std::size_t expected = i == 5 ? 14 + 34 + 2 : 40;
    EXPECT_EQ(detail::display_columns(lines[i]), expected) << lines[i];
  }
  EXPECT_EQ(lines[5], "║ Data Dir:   /var/lib/orvane/a-rather-long-path ║");
  // Mining is never set in this config, so the row shows the default.
  EXPECT_EQ(lines[8], "║ Mining:                     disabled ║");
}

TEST(DaemonInfo, RewardsShowTheScheduleAndTheSplitTheNodePays) {
  std::string out;
  ASSERT_TRUE(run_rewards(out).has_value());
  const auto lines = split_lines(out);
  ASSERT_EQ(lines.size(), 22u);
  for (std::size_t i = 0; i < 15; ++i)
    EXPECT_EQ(detail::display_columns(lines[i]), 51u) << lines[i];
  // 4,159 coins at height 0; a node alone keeps 40 % of it, one with app miners 30 %.
  EXPECT_EQ(lines[3], "║ Supply Cap:              210,000,000,000 ORVANE ║");
  // This counts reward eras of kEraLength blocks; the next test moves the tracker to the first era
  // boundary and expects 1.
  EXPECT_EQ(lines[4], "║ Current Epoch:                                0 ║");
  EXPECT_EQ(lines[6], "║ Block Time:                           5 seconds ║");
  EXPECT_EQ(lines[7], "║ Reward per Block:                       4159.00 ║");
  // At height 0 the total already equals one block's reward, so the block at height 0 counts as
  // mined.
  EXPECT_EQ(lines[8], "║ Total Mined:                               4159 ║");
  // The five share rows must add up to the whole reward in both readings: 30 + 30 + 15 + 20 + 5 =
  // 100 with app miners, and 40 + 20 + 29 + 11 = 100 without, where the app row drops out.
  EXPECT_EQ(lines[9], "║ Node Miner Share:           30% (40% if no APP) ║");
  EXPECT_EQ(lines[10], "║ APP Miner Share:              30% (half locked) ║");
  EXPECT_EQ(lines[11], "║ Dividend Vault Share:       15% (20% if no APP) ║");
  EXPECT_EQ(lines[12], "║ Governance Share:           20% (29% if no APP) ║");
  EXPECT_EQ(lines[13], "║ Team Share:                  5% (11% if no APP) ║");
  EXPECT_EQ(lines[16],
            "Your effective block reward: ~1663.60 ORVANE (node miner, 40% with no APP miners)");
  EXPECT_EQ(lines[17],
            "                             ~1247.70 ORVANE (node miner, 30% with APP miners)");
  // The estimate uses the 40 % share: an hour of 5-second blocks is 3600 / 5 = 720, and 720 ×
  // 1663.60 = 1197792.00.
  EXPECT_TRUE(
      lines[18].starts_with("Hourly earnings (est):       ~1197792.00 ORVANE (if this node "
                            "made all 720 blocks of an hour"))
      << lines[18];
}

TEST(DaemonInfo, RewardsFollowTheTrackerHeight) {
  governance::RewardsTracker tracker;
  tracker.height = core::kEraLength;  // the first halving
  const auto lines = detail::rewards_lines(tracker);
  EXPECT_EQ(lines[4], "║ Current Epoch:                                1 ║");
  // The expected figure comes from the reward rule itself, not from a literal, so the printout
  // must follow the schedule. Amounts are held in units of 1e-18 coin, hence the division before
  // formatting with two decimals.
  EXPECT_EQ(lines[7],
            fmt::format(
                "║ Reward per Block:{:>30} ║",
                fmt::format("{:.2f}",
                            static_cast<double>(core::block_reward(tracker.height).value) / 1e18)));
}

// The printed shares are the ones the chain accepts: a coinbase paying them passes the chain
// state's reward-split rule, with app miners and without.
TEST(DaemonInfo, PrintedSharesMakeACoinbaseTheChainAccepts) {
  const std::uint64_t height = 1234;
  const core::u128 reward = core::block_reward(height).value;
  const core::Address miner = core::Address::account_from_payload(core::AddressPayload{7});
  const core::Address app_miner = core::Address::account_from_payload(core::AddressPayload{9});
  for (const bool with_apps : {true, false}) {
    const detail::RewardShares& shares =
        with_apps ? detail::kSharesWithAppMiners : detail::kSharesWithoutAppMiners;
    core::Transaction coinbase = fixtures::coinbase_for(height, miner, 1'700'000'000);
    // The fixture's own outputs are dropped so that the coinbase pays exactly the printed shares
    // and nothing else.
    coinbase.outputs.clear();
    // Turns a printed percentage into an output using the same share_of the economics code offers.
    // The lock is empty by default; of the payments below, only the governance one passes a lock.
    auto pay = [&](const core::Address& to, std::uint32_t percent, std::string_view lock = {}) {
      coinbase.outputs.push_back(core::TxOutput{to, core::Amount{detail::share_of(reward, percent)},
                                                core::Bytes(lock.begin(), lock.end())});
    };
    pay(miner, shares.node);
    pay(core::dividend_vault_address(), shares.dividend);
    pay(core::treasury_address(), shares.governance, core::ORVANE_GOVERNANCE);
    pay(core::team_address(), shares.team);
    // Added last, so the team output sits at index 3 whether the coinbase has four outputs or
    // five; the tampering step below relies on that position.
    if (with_apps) pay(app_miner, shares.app_pool);
    core::Block block;
    block.header.height = height;
    block.header.proposer = miner;
    block.transactions.push_back(coinbase);
    EXPECT_TRUE(storage::is_canonical_reward_split(block)) << with_apps;

    // One point less for the team and the rule refuses it: the check has teeth.
    block.transactions[0].outputs[3].amount.value -= 1;
    // The amount taken away is a single base unit, 1e-18 of a coin, so this also shows that the
    // rule allows no rounding slack in the team's output.
    EXPECT_FALSE(storage::is_canonical_reward_split(block)) << with_apps;
  }
}

TEST(DaemonInfo, ActivityNamesMatchAfterLowerCasing) {
  struct Case {
    std::string name;
    std::optional<core::ZelvanceActivity> activity;
  };
  using enum core::ZelvanceActivity;
  // Short and long names map to the same activity. Lower-casing covers Unicode, not just ASCII, as
  // the Kelvin sign shows, but nothing is trimmed: a space on either side makes the name unknown,
  // as does an empty name.
  const std::vector<Case> cases{
      {"tx", TxVerification},
      {"TX", TxVerification},
      {"tX", TxVerification},
      {"TxVerification", TxVerification},
      {"block", BlockAttestation},
      {"BlockAttestation", BlockAttestation},
      {"bloc\u212A", BlockAttestation},  // KELVIN SIGN lower-cases to 'k'
      {"audit", ContractAudit},
      {"contractaudit", ContractAudit},
      {"network", NetworkReport},
      {"networkreport", NetworkReport},
      {"challenge", ChallengeResponse},
      {"challengeresponse", ChallengeResponse},
      {"gov", Governance},
      {"governance", Governance},
      {"compliance", ComplianceWitness},
      {"compliancewitness", ComplianceWitness},
      {" tx", std::nullopt},
      {"tx ", std::nullopt},
      {"t\u0130", std::nullopt},
      {"", std::nullopt},
      {"proof", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(activity_from_name(c.name), c.activity) << c.name;
  // Quality runs on a scale of 10,000 and is shown as a whole percent, rounded down and capped at
  // 100: 9999 gives 99, 50 gives 0, and both 12345 and the largest 32-bit value give 100.
  EXPECT_EQ(quality_percent(12345), 100u);
  EXPECT_EQ(quality_percent(9999), 99u);
  EXPECT_EQ(quality_percent(50), 0u);
  EXPECT_EQ(quality_percent(4294967295u), 100u);
}

TEST(DaemonInfo, OrvaneNeverReportsASubmission) {
  fixtures::LogCapture capture({daemon_log()});
  const auto unknown = run_orvane(OrvaneCommand{"nosuch", 5000});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "Unknown activity: nosuch");
  // Mixed case is accepted here too. A known activity still ends in an error, so a caller cannot
  // mistake the logged "Submitting" line for a completed submission.
  const auto known = run_orvane(OrvaneCommand{"Gov", 9999});
  ASSERT_FALSE(known.has_value());
  EXPECT_TRUE(known.error().message().starts_with("Proof not submitted"));
  // One entry for two calls: the unknown name fails before anything is logged. The log shows the
  // activity's full name, not the text typed, and 9999 as 99%.
  EXPECT_EQ(capture.texts(), std::vector<std::string>{"Submitting Governance (quality: 99%)"});
}

TEST(DaemonInfo, KeyActionsWithoutAKeyStoreFailButListingSaysThereAreNone) {
  std::string out;
  const auto list = run_key(KeyCommand{KeyList{}}, out);
  EXPECT_TRUE(list.has_value());
  EXPECT_EQ(out, "No stored keys.\n");
  // Emptied so that the last check proves neither failing action wrote any output.
  out.clear();
  const auto import = run_key(KeyCommand{KeyImport{"/k/file"}}, out);
  const auto export_ = run_key(KeyCommand{KeyExport{"not an address"}}, out);
  // Passes only if both commands failed, which must hold before error() is read on either.
  ASSERT_FALSE(import || export_);
  EXPECT_NE(import.error().message().find("/k/file"), std::string::npos);
  EXPECT_NE(export_.error().message().find("not an address"), std::string::npos);
  EXPECT_EQ(out, "");
}

// A node that must never be asked: the address is refused before any call.
std::expected<nlohmann::json, std::string> unasked(std::string_view method, const nlohmann::json&) {
  // Records the failure on the spot, so a call is noticed even if the command handles the returned
  // error. It is also non-fatal, which lets the function go on to return a value.
  ADD_FAILURE() << "asked " << method;
  return std::unexpected("unasked");
}

TEST(DaemonInfo, BalanceChecksTheAddress) {
  std::string out;
  const auto bad = run_balance(BalanceCommand{"ov1zz"}, unasked, "127.0.0.1:8545", out);
  ASSERT_FALSE(bad.has_value());
  // The expected text is taken from the parser, so the test pins that the command passes its
  // message on behind a prefix, and fixes only the start of the parser's own wording.
  const core::CoreError parse_error = core::Address::parse("ov1zz").error();
  EXPECT_TRUE(parse_error.message().starts_with("Invalid hex: ")) << parse_error.message();
  EXPECT_EQ(bad.error().describe(), "Invalid address: " + parse_error.message());
  EXPECT_EQ(out, "");
}

// The balance comes from the running node; without one, or with its refusal, the command fails
// saying so instead of printing a balance.
TEST(DaemonInfo, BalanceAsksTheRunningNode) {
  // A real address is needed, since a malformed one would be refused before the query runs.
  const std::string address = fixtures::test_key(1).address.to_string();
  struct Case {
    std::string name;
    std::expected<nlohmann::json, std::string> reply;
    std::string printed;  // what a success prints
    std::string error;    // what a failure says
  };
  // The replies cover each way a query can end: an answer, no connection, an RPC error, and a
  // result of the wrong shape. In the last one the balance is the number 12 rather than a string,
  // so it is not printed as a balance and the whole reply is quoted in the error.
  const std::vector<Case> cases = {
      {"answered",
       nlohmann::json::parse(R"({"result":{"address":")" + address +
                             R"(","balance":"12.50","blockNumber":140,"governanceLocked":"1.00",)"
                             R"("lockedBalance":"0","stakeLocked":"10.00"}})"),
       "Address: " + address +
           "\nBalance: 12.50 ORVANE spendable at height 140\n"
           "Locked: 0 ORVANE of rewards, 1.00 ORVANE for governance, 10.00 ORVANE staked\n"
           "(asked the node at 127.0.0.1:9000)\n",
       ""},
      {"no node", std::unexpected("Connection refused"), "",
       "No node answers at 127.0.0.1:9000 (Connection refused): start one with `rezevav start`, or give "
       "the address it serves RPC on with --rpc-listen"},
      {"refused",
       nlohmann::json::parse(
           R"({"error":{"code":-32602,"message":"Invalid address: x"},"result":null})"),
       "", "The node at 127.0.0.1:9000 refused the query: Invalid address: x (-32602)"},
      {"no balance", nlohmann::json::parse(R"({"result":{"balance":12}})"), "",
       R"(The node at 127.0.0.1:9000 answered no balance: {"result":{"balance":12}})"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, nlohmann::json>> asked;
    const NodeQuery ask = [&](std::string_view method, const nlohmann::json& params) {
      asked.emplace_back(method, params);
      return c.reply;
    };
    std::string out;
    const auto result = run_balance(BalanceCommand{address}, ask, "127.0.0.1:9000", out);
    // Exactly one call is expected in every case, failures included, with the address as its only
    // parameter: no retry and no second method.
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, nlohmann::json>>{
                         {"orv_getBalance", nlohmann::json::array({address})}}))
        << c.name;
    EXPECT_EQ(out, c.printed) << c.name;
    // Success is mapped to an empty string, so one comparison covers both outcomes; a case with an
    // empty error field must succeed.
    EXPECT_EQ(result ? std::string() : result.error().describe(), c.error) << c.name;
  }
  // A wildcard listen address names no host to connect to, so it becomes the IPv4 loopback with
  // the port kept, for the IPv6 wildcard as well. Other hosts pass through unchanged.
  EXPECT_EQ(node_query_address("0.0.0.0:8545"), "127.0.0.1:8545");
  EXPECT_EQ(node_query_address("[::]:7000"), "127.0.0.1:7000");
  EXPECT_EQ(node_query_address("node.example:8545"), "node.example:8545");
}

TEST(DaemonInfo, InitAndMineOnlyLog) {
  fixtures::LogCapture capture({daemon_log()});
  NodeConfig config;
  config.network = NetworkKind::Testnet;
  ASSERT_TRUE(run_init(config).has_value());
  const auto texts = capture.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Initializing new testnet chain");
  // Must be fatal: the prefix is 17 characters long, and substr(17) on the next line throws if the
  // text is shorter.
  ASSERT_TRUE(texts[1].starts_with("Genesis address: "));
  EXPECT_TRUE(core::Address::parse(texts[1].substr(17)).has_value());

  // Without this, the two lines logged by run_init would precede those of run_mine in the exact
  // comparison below.
  capture.clear();
  ASSERT_TRUE(run_mine(config).has_value());
  // Each task type listed is a short name that activity_from_name accepts, so a new or renamed
  // activity means changing this text along with the table of names.
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                 "Zelvance mining mode", "Available task types:",
                                 "  tx, block, audit, challenge, network, gov, compliance",
                                 "Use: rezevav orvane --activity <type> --quality <0-10000>"}));
}

}  // namespace
}  // namespace orvane::node
