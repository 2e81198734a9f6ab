#include "node/daemon/process_settings.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <malloc.h>

#include "core/codec/utf8.h"
#include "network/http_client.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/snapshot_file.h"
#include "rpc/connection.h"
#include "rpc/methods/mining.h"

namespace orvane::node {

void tune_allocator() {
  // The allocator gives each thread that allocates at the same time as another an arena of its
  // own, up to eight per core, and an arena keeps the pages its thread freed. The RPC server's
  // connection threads build their answers whole, so dozens of them at once would each keep a
  // peak of their own; a few shared arenas let the freed pages be used again, and given back.
  ::mallopt(M_ARENA_MAX, 8);
  // A contract run allocates and frees a few hundred kilobytes in a burst (journal records,
  // storage values, the module's tables and memories). With the allocator's starting thresholds
  // a freed top of the heap above 128 KiB goes back to the system after every run, and every
  // block above 128 KiB is a mapping of its own: either way the next run faults the same pages
  // in again. The allocator raises both thresholds by itself once a large block has been freed,
  // which runs used to cause by accident; they are set here on purpose.
  ::mallopt(M_MMAP_THRESHOLD, 2 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

std::uint64_t dividend_enforce_height_from_environment() {
  return dividend_enforce_height_from(environment_text(kDividendEnforceEnv));
}

std::optional<std::string> environment_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string sync_token_from_environment() {
  return environment_text(network::kSyncAuthVariable).value_or("");
}

std::optional<core::Keypair> snapshot_key_from_environment() {
  const auto text = environment_text(kSnapshotSecretEnv);
  if (text && core::check_utf8(*text)) return std::nullopt;
  return snapshot_key_from_text(text);
}

void read_environment_settings(NodeConfig& config) {
  if (!config.rpc_auth) config.rpc_auth = environment_text(rpc::kRpcAuthVariable);
  config.sync_auth = sync_token_from_environment();
  config.unsigned_mining_calls =
      rpc::unsigned_mining_calls_from(environment_text(rpc::kMiningRequireSigVar));
}

}  // namespace orvane::node
