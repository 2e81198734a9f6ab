/*
 * Turns parsed command-line options into a NodeConfig, then fills its tokens from files.
 * node_config_from_cli copies the options, file paths included, and load_auth_token_files later
 * reads those paths from the same config, so it has to run second. The network functions map
 * between a NetworkKind and its texts through one table.
 */
#include "node/daemon/node_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "node/daemon/detail/text_match.h"

namespace orvane::node {

namespace {

struct NetworkNames {
  std::string_view text;
  std::string_view variant;
};
// Indexed by the NetworkKind value.
constexpr NetworkNames kNetworkNames[] = {
    {"mainnet", "Mainnet"}, {"testnet", "Testnet"}, {"devnet", "Devnet"}};

// A token file is a line or two of text; anything larger is not one.
constexpr std::size_t kMaxTokenFileBytes = std::size_t{64} * 1024;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The byte-order mark goes first because it counts as no whitespace and would stop the trimming:
// the mark followed by " abc\r\n" gives "abc". Whitespace inside the token stays. The result is a
// view into `text`.
std::string_view trim_token(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::expected<std::string, CommandError> read_token_file(std::string_view option,
                                                         const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::unexpected(
        CommandError(fmt::format("Could not read {} {}: {}", option, path, std::strerror(errno))));
  }
  std::string content;
  char buffer[4096];
  // The last, short block makes read() fail, but gcount() still tells how much arrived. A
  // 5000-byte file gives 4096 bytes, then 904, then 0, which ends the loop. Checking the size per
  // block stops an endless source early.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    content.append(buffer, static_cast<std::size_t>(file.gcount()));
    if (content.size() > kMaxTokenFileBytes) {
      return std::unexpected(CommandError(
          fmt::format("{} {} is larger than {} bytes", option, path, kMaxTokenFileBytes)));
    }
  }
  // Reaching the end sets only the eof and fail bits, so the bad bit marks a real read error.
  if (file.bad()) {
    return std::unexpected(CommandError(fmt::format("Could not read {} {}", option, path)));
  }
  const std::string_view token = trim_token(content);
  if (token.empty()) {
    return std::unexpected(CommandError(fmt::format("{} {} holds no token", option, path)));
  }
  // Copied, since `token` points into the local `content`.
  return std::string(token);
}

}  // namespace

std::string_view network_text(NetworkKind network) {
  // The index is unchecked: a new NetworkKind needs its row in the table, at the same position.
  return kNetworkNames[static_cast<std::size_t>(network)].text;
}

std::string_view network_variant_name(NetworkKind network) {
  return kNetworkNames[static_cast<std::size_t>(network)].variant;
}

NetworkKind network_from_text(std::string_view text) {
  const std::string folded = detail::fold_for_match(text);
  if (folded == "testnet") return NetworkKind::Testnet;
  if (folded == "mainnet") return NetworkKind::Mainnet;
  return NetworkKind::Devnet;
}

NodeConfig node_config_from_cli(const Cli& cli) {
  NodeConfig config;
  config.data_dir = cli.data_dir;
  config.p2p_listen = cli.p2p_listen;
  config.rpc_listen = cli.rpc_listen;
  config.mine = cli.mine;
  config.bootnodes = cli.bootnode;
  config.external_addresses = cli.external_address;
  config.http_sync_peers = cli.http_sync_peers;
  config.miner_address = cli.miner_address;
  config.validators = cli.validators;
  config.rpc_auth = cli.rpc_auth;
  config.p2p_auth = cli.p2p_auth;
  config.node_secret = cli.node_secret;
  config.node_secret_file = cli.node_secret_file;
  config.rpc_auth_file = cli.rpc_auth_file;
  config.p2p_auth_file = cli.p2p_auth_file;
  config.p2p_enabled = !cli.p2p_disabled;
  config.allow_private_inbound = cli.allow_private_inbound;
  config.no_snapshot = cli.no_snapshot;
  // An empty list leaves the optional absent, so absence alone means that no peer was named.
  if (!cli.allowed_peers.empty()) config.allowed_peers = cli.allowed_peers;
  // Zero keeps the default of 100, while a resync threshold of 0 is passed on as given.
  if (cli.sync_batch_size && *cli.sync_batch_size != 0)
    config.sync_batch_size = *cli.sync_batch_size;
  if (cli.resync_threshold) config.resync_threshold = *cli.resync_threshold;
  config.network = network_from_text(cli.network);
  return config;
}

std::expected<void, CommandError> load_auth_token_files(NodeConfig& config) {
  // A token given directly wins, and its file is then not even opened. For the file to win over
  // the environment, this has to run before read_environment_settings, which fills rpc_auth only
  // while it is absent.
  if (!config.rpc_auth && config.rpc_auth_file) {
    auto token = read_token_file("--rpc-auth-file", *config.rpc_auth_file);
    if (!token) return std::unexpected(std::move(token.error()));
    config.rpc_auth = std::move(*token);
  }
  if (!config.p2p_auth && config.p2p_auth_file) {
    // When this read fails, an rpc_auth loaded above stays in `config`.
    auto token = read_token_file("--p2p-auth-file", *config.p2p_auth_file);
    if (!token) return std::unexpected(std::move(token.error()));
    config.p2p_auth = std::move(*token);
  }
  return {};
}

}  // namespace orvane::node
