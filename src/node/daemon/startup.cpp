#include "node/daemon/startup.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "core/base/clock.h"
#include "core/crypto/keys.h"
#include "node/daemon/chain_restore.h"
#include "node/daemon/detail/secret_wipe.h"
#include "node/daemon/entry.h"
#include "node/daemon/logging.h"
#include "node/daemon/main_loop.h"
#include "node/daemon/process_settings.h"
#include "node/daemon/service_start.h"
#include "node/daemon/startup_inputs.h"
#include "node/runtime/eligibility.h"
#include "node/runtime/storage_attach.h"
#include "node/runtime/validator_upkeep.h"
#include "node/runtime/views.h"
#include "rpc/rpc_state.h"
#include "rpc/server.h"

namespace orvane::node {

namespace {

namespace asio = boost::asio;

// The parsed --validators set; a mining node not named in it joins with weight 1, last.
std::vector<consensus::Participant> validator_set(const NodeConfig& config,
                                                  const core::Address& miner) {
  std::vector<consensus::Participant> list = parse_validator_list(config.validators);
  if (config.mine && std::none_of(list.begin(), list.end(),
                                  [&](const auto& entry) { return entry.address == miner; })) {
    list.push_back(consensus::Participant{miner, 1});
  }
  return list;
}

void install_validators(NodeRuntime& runtime, const std::vector<consensus::Participant>& list) {
  auto log = daemon_log();
  if (list.empty()) {
    log->warn(
        "No --validators set: this node will act as a lone validator (competitive "
        "multi-node forks possible). Add --validators=<addr:weight,...> on all nodes.");
    return;
  }
  runtime.consensus.set_validators(list);
  log->info("POZ leader election enabled with {} validators:", list.size());
  for (const auto& entry : list) {
    log->info("  validator {}  weight={}", entry.address.to_string(), entry.weight);
  }
}

}  // namespace

asio::awaitable<std::expected<LoopInputs, CommandError>> try_start_node(
    NodeConfig config, const Cli& cli, core::Address miner, std::optional<SigningSecret> secret) {
  auto log = daemon_log();
  NodeRuntime runtime = NodeRuntime::make(miner);
  runtime.dividend_enforce_from_height = dividend_enforce_height_from_environment();
  runtime.snapshot_key = snapshot_key_from_environment();
  runtime.set_signing_secret(detail::hand_over(secret));
  // Step vouchers are signed with the node's validator key; a node without it issues none.
  if (runtime.signing_secret && runtime.rpc) {
    runtime.rpc->steps_signer_key->set(core::Keypair{
        *runtime.signing_secret, core::public_key_from_secret(*runtime.signing_secret)});
  }
  runtime.mining_enabled = config.mine;
  // Before the server is made: it takes the token from the state.
  if (runtime.rpc) {
    runtime.rpc->auth_token = rpc::rpc_token_from(config.rpc_auth);
    runtime.rpc->unsigned_mining_calls = config.unsigned_mining_calls;
  }
  // orv_getMiningInfo tells an operator whether this node itself produces blocks.
  if (config.mine && runtime.rpc) runtime.rpc->node_miner->set(miner.to_string());
  // Said as what the node does: it never produces below the gate, so a chain below it grows only
  // from peers' blocks or blocks already in the store.
  log->info(
      "Node type: NORMAL (produces only from chain height {} on; below it, blocks come from "
      "peers or the store)",
      kProductionGateHeight);
  runtime.production_gate_height = kProductionGateHeight;

  // Bound before the store opens: a port in use must refuse the start before anything is written.
  auto rpc_server = bind_rpc_server(*runtime.rpc, config.rpc_listen);
  if (!rpc_server) co_return std::unexpected(std::move(rpc_server.error()));

  // A node without its store would serve a fresh chain as if it were the operator's.
  if (auto attached = attach_storage(runtime, config.data_dir); !attached) {
    co_return std::unexpected(CommandError("Database init: " + attached.error().to_string()));
  }

  {
    const detail::WipedKeypair identity(core::keypair_from_seed(miner.payload()));
    runtime.consensus.set_local_validator(miner, identity.get());
  }
  std::vector<consensus::Participant> validators = validator_set(config, miner);
  install_validators(runtime, validators);

  if (auto restored = restore_chain_at_start(runtime, {cli.clear_snapshot, cli.snapshot});
      !restored) {
    log->error("{}", restored.error());
    co_return std::unexpected(CommandError(restored.error()));
  }
  set_consensus_inputs(runtime);
  publish_staking_views(runtime);

  if (auto network = co_await start_network(runtime, config); !network) {
    co_return std::unexpected(std::move(network.error()));
  }

  runtime.rpc->set_chain_height(runtime.height);
  spawn_rpc_server(std::move(*rpc_server));

  if (config.mine) {
    const MiningEligibility eligibility = mining_eligibility(runtime, core::system_unix_seconds());
    if (eligibility.eligible && runtime.height + 1 >= runtime.production_gate_height) {
      register_configured_validators(runtime, validators);
    }
  }

  HttpSyncStart http =
      start_http_sync_services(runtime, config, co_await asio::this_coro::executor);
  log->info("Node initialized, entering main loop...");
  co_return LoopInputs{std::move(runtime), std::move(config), std::move(validators),
                       std::move(http.peers), std::move(http.cells)};
}

asio::awaitable<LoopInputs> start_node(NodeConfig config, const Cli& cli, core::Address miner,
                                       std::optional<SigningSecret> secret) {
  auto started = co_await try_start_node(std::move(config), cli, miner, detail::hand_over(secret));
  if (!started) fatal_exit("Error: " + started.error().describe());
  co_return std::move(*started);
}

asio::awaitable<void> run_node_main_loop(NodeConfig config, const Cli& cli, core::Address miner,
                                         std::optional<SigningSecret> secret) {
  LoopInputs inputs = co_await start_node(std::move(config), cli, miner, detail::hand_over(secret));
  co_await run_main_loop(std::move(inputs));
}

}  // namespace orvane::node
