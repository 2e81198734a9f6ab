/*
 * Brings up the node's outward connections: the peer-to-peer listener and dials, the JSON-RPC
 * server and the HTTP sync tasks. start_network() translates the node's settings, awaits
 * start_p2p_layer() and stores the finished handle in the runtime. The RPC server starts in two
 * steps, bind_rpc_server() and then spawn_rpc_server(), so the caller can do other work between
 * them with the port already held. The HTTP sync tasks take the chain height and the block queue
 * from the RPC state, so runtime.rpc must be set before start_http_sync_services() for them to
 * run.
 */
#include "node/daemon/service_start.h"

#include <span>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "consensus/header_proofs.h"
#include "core/base/log.h"
#include "network/http_sync.h"
#include "network/inbound.h"
#include "network/p2p_network.h"
#include "network/peer_address.h"
#include "network/snapshot_puller.h"
#include "network/sync_records.h"
#include "node/daemon/logging.h"
#include "node/runtime/network_handle_adapter.h"
#include "node/runtime/storage_attach.h"
#include "rpc/dispatch.h"
#include "rpc/rpc_state.h"
#include "rpc/server.h"

namespace orvane::node {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::shared_ptr<spdlog::logger> p2p_target() { return core::target_log("orvane_network::p2p"); }
std::shared_ptr<spdlog::logger> node_target() { return core::target_log("orvane_network::node"); }

core::CoreError bind_failure(const std::string& bind_text, const std::string& reason) {
  return core::CoreError::unknown(fmt::format("bind {}: {}", bind_text, reason));
}

// The blocks the HTTP sync client pulls go where submitted blocks go: the RPC block queue that
// the main loop drains.
class RpcBlockSink final : public network::BlockSink {
 public:
  explicit RpcBlockSink(std::shared_ptr<rpc::RpcBlockQueue> queue) : queue_(std::move(queue)) {}
  // True means push_batch took the batch, and the vector is then left empty. On false it is not
  // cleared here, so the caller still has to deal with the blocks.
  bool try_append(std::vector<core::Block>& blocks) override {
    if (!queue_->push_batch(blocks)) return false;
    blocks.clear();
    return true;
  }

 private:
  std::shared_ptr<rpc::RpcBlockQueue> queue_;
};

// Captures the height handle by value, so the reader does not hold on to the `state` reference it
// was made from; each call reads the height as it is then.
network::HeightReader height_view(const rpc::RpcState& state) {
  return [view = state.chain_height] { return view->get(); };
}

}  // namespace

// max_peers is not taken from NodeConfig and keeps the P2pConfig default of 50.
P2pConfig network_config_from_node_config(const NodeConfig& config) {
  P2pConfig p2p;
  p2p.listen_address = config.p2p_listen;
  p2p.bootnodes = config.bootnodes;
  p2p.external_addresses = config.external_addresses;
  p2p.auth_token = config.p2p_auth;
  // An empty list is passed on as absent, because start_p2p_layer() would turn it into an
  // allowlist that exists but names nobody.
  if (config.allowed_peers && !config.allowed_peers->empty())
    p2p.allowed_peers = config.allowed_peers;
  p2p.allow_private_inbound = config.allow_private_inbound;
  return p2p;
}

// The coroutine holds `config` by reference across its suspension, so the caller must keep it
// alive until the await finishes. Each error return comes before the P2pNetwork is created and the
// accept loop is spawned, so a failure leaves no task to stop.
asio::awaitable<core::Result<network::NetworkHandle>> start_p2p_layer(
    const P2pConfig& config, std::uint64_t height, std::uint64_t sync_batch_size) {
  auto executor = co_await asio::this_coro::executor;
  network::NetworkHandle handle(height);
  handle.set_sync_batch_size(sync_batch_size);

  std::optional<std::set<std::string>> allowlist;
  if (config.allowed_peers) {
    allowlist.emplace();
    collect_peer_addresses(*config.allowed_peers, *allowlist);
  }
  const auto [host, port] = network::normalize_peer_address(config.listen_address);
  const std::string bind_text = fmt::format("{}:{}", host, port);

  tcp::resolver resolver(executor);
  boost::system::error_code ec;
  const auto resolved =
      co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return core::fail(bind_failure(bind_text, ec.message()));
  std::optional<tcp::acceptor> listener;
  std::string refusal = "could not resolve to any address";
  // A host may resolve to several addresses; the first that passes open, reuse_address, bind and
  // listen wins. Each step runs only while `attempt` is clear, so it keeps the error of the step
  // that failed. A refused acceptor closes at the end of its pass, and if two addresses fail, only
  // the second one's reason is reported.
  for (const auto& entry : resolved) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code attempt;
    acceptor.open(entry.endpoint().protocol(), attempt);
    if (!attempt) acceptor.set_option(tcp::acceptor::reuse_address(true), attempt);
    if (!attempt) acceptor.bind(entry.endpoint(), attempt);
    if (!attempt) acceptor.listen(asio::socket_base::max_listen_connections, attempt);
    if (!attempt) {
      listener.emplace(std::move(acceptor));
      break;
    }
    refusal = attempt.message();
  }
  if (!listener) co_return core::fail(bind_failure(bind_text, refusal));
  // The socket is asked for its address because with port 0 the system picks the port, which
  // bind_text does not show.
  const tcp::endpoint local = listener->local_endpoint(ec);
  if (ec)
    co_return core::fail(core::CoreError::unknown(fmt::format("local addr: {}", ec.message())));
  p2p_target()->info("(Network) TCP listening on {}:{}",
                     local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                             : local.address().to_string(),
                     local.port());

  network::P2pSetup setup;
  setup.listen_address = bind_text;
  setup.node_id = network::make_node_id();
  setup.auth_token = config.auth_token;
  setup.allowlist = std::move(allowlist);
  setup.max_peers = static_cast<std::size_t>(config.max_peers);
  network::P2pNetwork net(executor, std::move(setup));
  // A block-sync response's headers are checked on the checking threads from the moment it
  // arrives, while the main loop still applies the blocks before it.
  net.channels.sync_response_arrived = [](const network::BlockSyncResponse& response) {
    consensus::check_header_proofs_later(response.blocks);
  };
  // Connections announce the height the node has when they are made, from the first one on.
  net.announced_height = height;
  net.live_height->store(height);
  asio::co_spawn(
      executor,
      network::accept_inbound_connections(
          std::move(*listener), network::inbound_accept_state(net, config.allow_private_inbound)),
      asio::detached);
  net.set_external_addresses(config.external_addresses);

  handle.bootnodes = config.bootnodes;
  handle.bootnode_count = config.bootnodes.size();
  for (const std::string& bootnode : config.bootnodes) {
    net.dial_peer(bootnode);
    node_target()->info("(Network) Dialing bootnode: {}", bootnode);
  }
  handle.p2p.emplace(std::move(net));
  node_target()->info("Network started, listening on {}", config.listen_address);
  co_return handle;
}

asio::awaitable<std::expected<void, CommandError>> start_network(NodeRuntime& runtime,
                                                                 const NodeConfig& config) {
  if (!config.p2p_enabled) {
    daemon_log()->info(
        "P2P networking DISABLED (--no-p2p): running as an isolated single node. No peer "
        "discovery, block/tx propagation, or consensus message exchange.");
    co_return std::expected<void, CommandError>{};
  }
  // The temporary P2pConfig lives until the end of this full expression, which includes the
  // co_await, so the reference inside the coroutine stays valid.
  auto started = co_await start_p2p_layer(network_config_from_node_config(config), runtime.height,
                                          config.sync_batch_size);
  if (!started) {
    co_return std::unexpected(CommandError("P2P network start: " + started.error().message()));
  }
  runtime.network = std::make_shared<NetworkHandleAdapter>(std::move(*started));
  co_return std::expected<void, CommandError>{};
}

std::expected<std::unique_ptr<rpc::RpcServer>, CommandError> bind_rpc_server(
    const rpc::RpcState& state, const std::string& listen_address) {
  auto server = rpc::RpcServer::start(listen_address, rpc::rpc_handlers(state),
                                      rpc::rpc_server_settings(state));
  if (!server) {
    return std::unexpected(CommandError(
        fmt::format("RPC listen address {}: {}", listen_address, server.error().message())));
  }
  return std::move(*server);
}

void spawn_rpc_server(std::unique_ptr<rpc::RpcServer> server) {
  try {
    // The closure owns the server, which therefore lives until serve() returns; nothing joins the
    // thread. If std::thread throws, the server is destroyed with the closure and the start goes
    // on.
    std::thread([server = std::move(server)]() mutable { server->serve(); }).detach();
  } catch (const std::system_error& error) {
    daemon_log()->error("RPC server thread could not be started: {}; running without RPC",
                        error.what());
  }
}

HttpSyncStart start_http_sync_services(const NodeRuntime& runtime, const NodeConfig& config,
                                       const asio::any_io_executor& executor) {
  HttpSyncStart start;
  start.peers = config.http_sync_peers;
  // Without peers or RPC state no task is spawned, but the caller still gets the cells. With peers
  // and no RPC state, the result lists peers that nothing pulls from.
  if (start.peers.empty() || !runtime.rpc) return start;
  const rpc::RpcState& state = *runtime.rpc;
  daemon_log()->info("HTTP block-sync client ENABLED (degraded corporate mode) for peers: {}",
                     network::quoted_list(start.peers));
  network::HttpSyncSetup sync;
  sync.peers = start.peers;
  sync.token = config.sync_auth;
  sync.chain_height = height_view(state);
  sync.blocks = std::make_shared<RpcBlockSink>(state.pending_blocks);
  // The cells given to the tasks are also returned in `start`, so the caller and the tasks work on
  // the same ones; a separate set here would cut them off from each other.
  sync.http_peer_height = start.cells.http_peer_height;
  sync.wake = start.cells.wake;
  // Header checks start as soon as blocks are pulled, as the peer-to-peer layer does for sync
  // responses, so they can run before the main loop reaches the blocks.
  sync.pulled = [](std::span<const core::Block> blocks) {
    consensus::check_header_proofs_later(blocks);
  };
  asio::co_spawn(executor, network::http_sync_task(std::move(sync)), asio::detached);

  network::SnapshotPullSetup pull;
  pull.peers = start.peers;
  pull.token = config.sync_auth;
  pull.chain_height = height_view(state);
  pull.snapshot_pull_enabled = start.cells.http_snapshot_wanted;
  pull.chunk_arrived = start.cells.http_snapshot_active;
  pull.chunk_queue = start.cells.http_snapshot_inbox;
  asio::co_spawn(executor, network::http_snapshot_puller(std::move(pull)), asio::detached);
  return start;
}

}  // namespace orvane::node
