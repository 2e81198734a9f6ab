// The services through which a started node talks to the outside, started in this order after
// the chain restore: the peer-to-peer layer (listener, accept loop, bootnode dials), the JSON-RPC
// server thread, and the HTTP sync client with its snapshot puller. The RPC port is bound
// before the store is opened, so that a port in use refuses the start before anything is written.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <utility>  // before Asio 1.74's awaitable, which uses std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "network/network_handle.h"
#include "node/daemon/command_error.h"
#include "node/daemon/loop_inputs.h"
#include "node/daemon/node_config.h"
#include "node/runtime/node_runtime.h"

namespace orvane::rpc {
struct RpcState;
class RpcServer;
}  // namespace orvane::rpc

namespace orvane::node {

struct P2pConfig {
  std::string listen_address;
  std::vector<std::string> bootnodes;
  std::vector<std::string> external_addresses;
  std::optional<std::string> auth_token;
  std::optional<std::vector<std::string>> allowed_peers;  // absent: every peer is allowed
  std::uint64_t max_peers = 50;
  bool allow_private_inbound = false;

  friend bool operator==(const P2pConfig&, const P2pConfig&) = default;
};

P2pConfig network_config_from_node_config(const NodeConfig& config);

// Binds the listener, starts the accept loop, dials every bootnode and hands back the network
// handle (made at `height`) holding the running layer. A listen address that does not resolve or
// bind fails with an Unknown error "bind {host:port}: {reason}"; nothing keeps running then.
boost::asio::awaitable<core::Result<network::NetworkHandle>> start_p2p_layer(
    const P2pConfig& config, std::uint64_t height, std::uint64_t sync_batch_size);

// With P2P enabled: start_p2p_layer at the runtime's height, the handle into the runtime on
// success, else "P2P network start: {reason}": a node asked to take part in the network that
// cannot listen would mine or follow alone while its operator believes it connected. With
// --no-p2p: the isolated-node line only.
boost::asio::awaitable<std::expected<void, CommandError>> start_network(NodeRuntime& runtime,
                                                                        const NodeConfig& config);

// The RPC server over copies of the state's handles, bound to `listen_address` but not yet
// serving; what the bind refused otherwise ("RPC listen address {}: {}").
[[nodiscard]] std::expected<std::unique_ptr<rpc::RpcServer>, CommandError> bind_rpc_server(
    const rpc::RpcState& state, const std::string& listen_address);

// The bound server's accept loop on a thread of its own, detached. A thread the system refuses
// is logged; the node then runs without RPC.
void spawn_rpc_server(std::unique_ptr<rpc::RpcServer> server);

struct HttpSyncStart {
  std::vector<std::string> peers;
  HttpSyncCells cells;
};
// The shared cells, and with at least one peer the HTTP block-sync client (feeding the RPC block
// queue) and the snapshot puller as tasks on `executor`.
HttpSyncStart start_http_sync_services(const NodeRuntime& runtime, const NodeConfig& config,
                                       const boost::asio::any_io_executor& executor);

}  // namespace orvane::node
