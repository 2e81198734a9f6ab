// NodeConfig: the settings of one node process, built once from the command line (and, for a
// start, the environment) and then only read. Start-up takes the network, P2P, RPC, sync and
// mining settings from here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/records.h"
#include "node/daemon/cli.h"
#include "node/daemon/command_error.h"

namespace orvane::node {

enum class NetworkKind : std::uint8_t { Mainnet = 0, Testnet = 1, Devnet = 2 };

// "mainnet", "testnet", "devnet": what `init` and `status` print.
std::string_view network_text(NetworkKind network);
// "Mainnet", "Testnet", "Devnet": what the start log line prints.
std::string_view network_variant_name(NetworkKind network);
// "testnet" and "mainnet" in any letter case; everything else, untrimmed, is Devnet.
NetworkKind network_from_text(std::string_view text);

struct NodeConfig {
  std::string data_dir = "./orvane-data";
  std::string p2p_listen = "/ip4/0.0.0.0/tcp/30333";
  std::string rpc_listen = "127.0.0.1:8545";
  // The consensus settings the node's engine runs with. Every network runs the same ones: the
  // runtime builds its engine from the standard settings, and the election rules use 12-block
  // epochs whatever the record says, so a per-network value here would only misreport them.
  consensus::ConsensusConfig consensus;
  std::vector<std::string> bootnodes;
  std::vector<std::string> external_addresses;
  std::vector<std::string> http_sync_peers;
  std::optional<std::string> miner_address;
  std::optional<std::string> validators;
  // --rpc-auth, or the file's token after load_auth_token_files, or ORVANE_RPC_AUTH after
  // read_environment_settings.
  std::optional<std::string> rpc_auth;
  std::optional<std::string>
      p2p_auth;  // --p2p-auth, or the file's token after load_auth_token_files
  std::optional<std::vector<std::string>> allowed_peers;  // absent when none was given
  std::optional<std::string> node_secret;
  std::optional<std::string> node_secret_file;
  std::optional<std::string> rpc_auth_file;
  std::optional<std::string> p2p_auth_file;
  // Read from the environment by read_environment_settings: the bearer token presented to HTTP
  // sync peers (empty: none), and whether app-miner registration may go unsigned.
  std::string sync_auth;
  bool unsigned_mining_calls = false;
  std::uint64_t sync_batch_size = 100;  // never 0
  std::uint32_t resync_threshold = 60;  // 0 when given as 0
  bool mine = false;
  bool p2p_enabled = true;
  bool allow_private_inbound = false;
  bool no_snapshot = false;
  NetworkKind network = NetworkKind::Devnet;

  friend bool operator==(const NodeConfig&, const NodeConfig&) = default;
};

// No failure and no side effect: the token files are read by load_auth_token_files.
NodeConfig node_config_from_cli(const Cli& cli);

// For each token whose option is absent and whose file option is given, reads the file into the
// token (surrounding whitespace and a byte-order mark removed). A file that cannot be read,
// is larger than 64 KiB or holds no token is an error: a node must not come up without the
// authentication its operator asked for.
[[nodiscard]] std::expected<void, CommandError> load_auth_token_files(NodeConfig& config);

}  // namespace orvane::node
