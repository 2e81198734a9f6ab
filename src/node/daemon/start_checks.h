// What a start refuses before it opens or writes anything: settings the node could not act on.
// A node that silently ran on a fresh chain, without RPC or without peers in place of what the
// operator asked for would be reporting a failure as success.
#pragma once

#include <expected>
#include <string_view>

#include "node/daemon/command_error.h"
#include "node/daemon/node_config.h"

namespace orvane::node {

// "host:port", an IPv6 host in brackets; the host a literal address or a DNS name.
bool is_host_port(std::string_view text);
// "/ip4|ip6|dns|dns4|dns6/<host>/tcp/<port>" or "host:port".
bool is_peer_address(std::string_view text);
// "http://host" with an optional ":port" and path.
bool is_http_peer_url(std::string_view text);

// The data directory: an existing directory, or a path whose parent is one; not the store of
// another running process.
[[nodiscard]] std::expected<void, CommandError> check_data_dir(std::string_view data_dir);

// --network, --rpc-listen, --p2p-listen (when the P2P layer runs), every --bootnode and
// --http-sync-peers entry, every --validators entry, then the data directory. The error names the option or path.
[[nodiscard]] std::expected<void, CommandError> check_start_settings(std::string_view network_text,
                                                                     const NodeConfig& config);

}  // namespace orvane::node
