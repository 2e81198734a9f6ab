// NodeConfig from the command line: the network rule, the defaults and the explicit zeros, and
// the token files that keep secrets off the command line.
#include <gtest/gtest.h>

#include "consensus/engine.h"
#include "consensus/election.h"
#include "daemon_test_support.h"
#include "node/daemon/node_config.h"

namespace orvane::node {
namespace {

// Turns arguments, given without the program name, into a NodeConfig by the two steps
// parse_cli_args and node_config_from_cli. A failed parse marks the test as failed but does not
// stop it: the value then falls back to a default Cli, so later checks in the same test may fail
// as a consequence. ASSERT_TRUE cannot be used here, because it needs a function returning void.
NodeConfig config_of(const std::vector<std::string>& args) {
  const CliParse parse = parse_cli_args(args);
  EXPECT_TRUE(parse.cli.has_value()) << parse.err;
  return node_config_from_cli(parse.cli.value_or(Cli{}));
}

TEST(DaemonNodeConfig, NoOptionsGiveTheDefaults) {
  const NodeConfig config = config_of({});
  // The equality shows that converting an empty command line changes nothing. It would still hold
  // if a default in NodeConfig were edited, since both sides would move together, so the literals
  // below pin the values themselves.
  EXPECT_EQ(config, NodeConfig{});
  EXPECT_EQ(config.network, NetworkKind::Devnet);
  EXPECT_EQ(config.sync_batch_size, 100u);
  EXPECT_EQ(config.resync_threshold, 60u);
  EXPECT_TRUE(config.p2p_enabled);
  // No list at all is a state of its own, distinct from an empty list.
  EXPECT_FALSE(config.allowed_peers.has_value());
  EXPECT_EQ(config.data_dir, "./orvane-data");
}

TEST(DaemonNodeConfig, NetworkTextSelectsTheChain) {
  struct Case {
    std::string text;
    NetworkKind network;
  };
  // Letter case is ignored, but the whole text must match: "main" is not taken as a prefix, and a
  // leading space or trailing newline is not trimmed. Whatever matches no name gives Devnet and no
  // error, so a misspelt "mainnet" selects Devnet.
  const std::vector<Case> cases{
      {"mainnet", NetworkKind::Mainnet}, {"MAINNET", NetworkKind::Mainnet},
      {"Mainnet", NetworkKind::Mainnet}, {"testnet", NetworkKind::Testnet},
      {"TestNet", NetworkKind::Testnet}, {"devnet", NetworkKind::Devnet},
      {"main", NetworkKind::Devnet},     {"foo", NetworkKind::Devnet},
      {" mainnet", NetworkKind::Devnet}, {"mainnet\n", NetworkKind::Devnet},
      {"", NetworkKind::Devnet},
  };
  for (const Case& c : cases) EXPECT_EQ(network_from_text(c.text), c.network) << c.text;
  // A network has two spellings, lower case from network_text and capitalised from
  // network_variant_name, and they are not interchangeable.
  EXPECT_EQ(network_text(NetworkKind::Testnet), "testnet");
  EXPECT_EQ(network_variant_name(NetworkKind::Testnet), "Testnet");
  EXPECT_EQ(config_of({"--network", "MAINNET"}).network, NetworkKind::Mainnet);
}

TEST(DaemonNodeConfig, ConsensusSettingsAreTheOnesTheEngineRunsOnEveryNetwork) {
  // The runtime's engine is built from the standard settings and elects by 12-block epochs
  // whatever the network; the configuration reports exactly that.
  for (const char* network : {"devnet", "testnet", "mainnet"}) {
    const NodeConfig config = config_of({"--network", network});
    // Comparing the whole struct catches a setting that varies by network. The literals that
    // follow catch a changed default, which this comparison alone would miss.
    EXPECT_EQ(config.consensus, consensus::ConsensusConfig{}) << network;
    EXPECT_EQ(config.consensus.epoch_length, consensus::kEpochLength);
    EXPECT_EQ(config.consensus.attestation_committee, 21u);
    EXPECT_EQ(config.consensus.min_validator_score, 1000u);
    EXPECT_EQ(config.consensus.max_committee, 100u);
    EXPECT_DOUBLE_EQ(config.consensus.attestation_ratio, 2.0 / 3.0);
    EXPECT_EQ(config.consensus.fallback_slot_factor, 5u);
    EXPECT_EQ(config.consensus.max_block_size, 2'000'000u);
  }
}

TEST(DaemonNodeConfig, ZerosAndAbsencesAreTreatedAsTheirOptionsSay) {
  // Zero means "use the default" for the batch size, so 0 becomes 100 while 500 is kept.
  EXPECT_EQ(config_of({"--sync-batch-size", "0"}).sync_batch_size, 100u);
  EXPECT_EQ(config_of({"--sync-batch-size", "500"}).sync_batch_size, 500u);
  // Here zero is a real value: it stays 0 and is not replaced by the default of 60.
  EXPECT_EQ(config_of({"--resync-threshold", "0"}).resync_threshold, 0u);
  EXPECT_EQ(config_of({"--resync-threshold", "7"}).resync_threshold, 7u);
  EXPECT_FALSE(config_of({"--no-p2p"}).p2p_enabled);
  // The expected value stands in its own parentheses because the preprocessor would otherwise
  // split the macro's arguments at the comma between the braces.
  EXPECT_EQ(config_of({"--allowed-peers", "a,b"}).allowed_peers,
            (std::optional<std::vector<std::string>>{{"a", "b"}}));
}

// The text values all differ, so two settings swapped during conversion would show up. A repeated
// --bootnode adds to the list in order, while --http-sync-peers is split at its comma. Tokens and
// their file names are carried side by side; load_auth_token_files chooses between them later for
// RPC and P2P.
TEST(DaemonNodeConfig, EveryStartSettingIsCarried) {
  const NodeConfig config = config_of({"start",
                                       "--data-dir",
                                       "dd",
                                       "--p2p-listen",
                                       "pl",
                                       "--rpc-listen",
                                       "rl",
                                       "--mine",
                                       "--bootnode",
                                       "b1",
                                       "--bootnode",
                                       "b2",
                                       "--external-address",
                                       "ea",
                                       "--http-sync-peers",
                                       "h1,h2",
                                       "--miner-address",
                                       "ma",
                                       "--validators",
                                       "v:1",
                                       "--rpc-auth",
                                       "ra",
                                       "--p2p-auth",
                                       "pa",
                                       "--node-secret",
                                       "ns",
                                       "--node-secret-file",
                                       "nsf",
                                       "--rpc-auth-file",
                                       "raf",
                                       "--p2p-auth-file",
                                       "paf",
                                       "--allow-private-inbound",
                                       "--no-snapshot",
                                       "--network",
                                       "testnet"});
  NodeConfig expected;
  expected.data_dir = "dd";
  expected.p2p_listen = "pl";
  expected.rpc_listen = "rl";
  expected.mine = true;
  expected.bootnodes = {"b1", "b2"};
  expected.external_addresses = {"ea"};
  expected.http_sync_peers = {"h1", "h2"};
  expected.miner_address = "ma";
  expected.validators = "v:1";
  expected.rpc_auth = "ra";
  expected.p2p_auth = "pa";
  expected.node_secret = "ns";
  expected.node_secret_file = "nsf";
  expected.rpc_auth_file = "raf";
  expected.p2p_auth_file = "paf";
  expected.allow_private_inbound = true;
  expected.no_snapshot = true;
  // Testnet rather than Devnet, since a lost --network option would leave the default Devnet and
  // go unnoticed.
  expected.network = NetworkKind::Testnet;
  EXPECT_EQ(config, expected);
}

TEST(DaemonNodeConfig, TokenFilesFillAbsentTokens) {
  const auto dir = testing::fresh_directory("tokens");
  // The byte order mark and the CRLF must both go, leaving "rpc-token". The last hex escape ends
  // only because "r" is not a hex digit; a token starting with a to f would be absorbed into it.
  testing::write_file(dir / "rpc", "\xEF\xBB\xBFrpc-token\r\n");
  // Only the outer whitespace is dropped; the space inside the token stays.
  testing::write_file(dir / "p2p", "  p2p token\n\n");
  testing::write_file(dir / "blank", " \n\t\n");
  // 64 * 1024 + 1 is 65537 bytes, one more than the 65536 named in the error.
  testing::write_file(dir / "huge", std::string(64 * 1024 + 1, 'a'));

  NodeConfig config;
  config.rpc_auth_file = (dir / "rpc").string();
  config.p2p_auth_file = (dir / "p2p").string();
  ASSERT_TRUE(load_auth_token_files(config).has_value());
  EXPECT_EQ(config.rpc_auth, "rpc-token");
  EXPECT_EQ(config.p2p_auth, "p2p token");

  // The option itself wins, and its file is not even opened.
  NodeConfig option_wins;
  option_wins.rpc_auth = "from-option";
  // This file is never written, so an attempt to read it would fail the load, as the "missing"
  // case below does.
  option_wins.rpc_auth_file = (dir / "missing").string();
  ASSERT_TRUE(load_auth_token_files(option_wins).has_value());
  EXPECT_EQ(option_wins.rpc_auth, "from-option");

  struct Case {
    std::string file;
    std::string error_start;
  };
  // Only the start of each message is compared, because the text after "missing" and its colon is
  // the reason for the failed read.
  const std::vector<Case> failures{
      {"missing", "Could not read --p2p-auth-file " + (dir / "missing").string() + ": "},
      {"blank", "--p2p-auth-file " + (dir / "blank").string() + " holds no token"},
      {"huge", "--p2p-auth-file " + (dir / "huge").string() + " is larger than 65536 bytes"},
  };
  for (const Case& c : failures) {
    // A new config for each case keeps a token from one case out of the next.
    NodeConfig failing;
    failing.p2p_auth_file = (dir / c.file).string();
    const auto loaded = load_auth_token_files(failing);
    // Must stop the test here, as error() may only be read when there is no value.
    ASSERT_FALSE(loaded.has_value()) << c.file;
    EXPECT_TRUE(loaded.error().message().starts_with(c.error_start)) << loaded.error().message();
    // A failed load leaves the token absent, not empty or partly filled.
    EXPECT_FALSE(failing.p2p_auth.has_value());
  }
}

}  // namespace
}  // namespace orvane::node
