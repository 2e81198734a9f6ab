#include "tools/state_digest.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/codec/codec.h"
#include "core/crypto/sha256.h"
#include "core/records/collections.h"
#include "node/runtime/snapshot_column.h"
#include "node/runtime/storage_attach.h"
#include "storage/chain_state.h"
#include "tools/miner_key.h"

namespace orvane::tools {

namespace {

MapDigest digest_of(std::string name, const core::Bytes& encoding, std::uint64_t entries) {
  return MapDigest{std::move(name), core::sha256(encoding), entries};
}

core::Bytes encode_step_device_day(const storage::StepDeviceDay& days) {
  core::Bytes out;
  core::Writer w(out);
  w.count(days.size());
  for (const auto& [device, day] : days) {
    w.text(device);
    w.u64(day);
  }
  return out;
}

core::Bytes encode_registry(const std::map<core::Address, consensus::ValidatorEntry>& registry) {
  core::Bytes out;
  core::Writer w(out);
  w.count(registry.size());
  for (const auto& [address, entry] : registry) {
    address.encode(w);
    w.u64(entry.weight);
    w.u64(entry.expiry_height);
    w.u64(entry.registered_at_height);
  }
  return out;
}

template <class Record>
core::Bytes encode_record(const Record& record) {
  core::Bytes out;
  core::Writer w(out);
  record.encode(w);
  return out;
}

// A directory of its own under the system's temporary directory; the process id and a counter
// keep two runs, and two calls of one run, apart.
std::filesystem::path fresh_copy_dir() {
  static std::atomic<std::uint64_t> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::filesystem::temp_directory_path() /
         fmt::format("rezevav-digest-{}-{}-{}", ::getpid(), stamp, counter++);
}

// Removes the copy on every way out.
struct RemovedDir {
  std::filesystem::path path;
  ~RemovedDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The database's files, flat in the directory as the store keeps them. A development directory
// also holds the miner's secret file, which stays where it is.
core::Result<void> copy_database_files(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(to, error);
  if (!error) fs::permissions(to, fs::perms::owner_all, error);
  for (fs::directory_iterator it(from, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    const bool regular = it->is_regular_file(error);
    if (error) break;
    if (!regular || name.starts_with(kMinerSecretFileName)) continue;
    if (!fs::copy_file(it->path(), to / name, error)) break;
  }
  if (error) {
    return core::fail(core::CoreError::storage_error(fmt::format(
        "Cannot copy {} to {}: {}", from.string(), to.string(), error.message())));
  }
  return {};
}

}  // namespace

StateDigest digest_runtime(const node::NodeRuntime& runtime) {
  static const storage::ChainState kEmpty;
  const storage::ChainState& cs = runtime.chain_state ? *runtime.chain_state : kEmpty;
  StateDigest out;
  out.height = runtime.height;
  out.tip_hash = runtime.tip_hash;
  out.state_root = cs.state_root;

  // The unspent outputs: the spent entries a node keeps are bookkeeping of how it got there (a
  // node started from a snapshot has none), not part of what the chain holds.
  const std::vector<core::UtxoEntry> unspent = cs.unspent_utxos();
  out.maps.push_back(digest_of("utxos", core::encode_utxo_list(unspent), unspent.size()));
  out.maps.push_back(digest_of("pending_step_unlocks",
                               core::encode_address_amount_map(cs.pending_step_unlocks),
                               cs.pending_step_unlocks.size()));
  out.maps.push_back(digest_of("activity_ledger", core::encode_activity_ledger(cs.activity_ledger),
                               cs.activity_ledger.entries().size()));
  out.maps.push_back(digest_of("activity_action_counts",
                               core::encode_activity_action_counts(cs.activity_action_counts),
                               cs.activity_action_counts.size()));
  out.maps.push_back(digest_of("activity_report_credited",
                               core::encode_hash_u64_map(cs.activity_report_credited),
                               cs.activity_report_credited.size()));
  out.maps.push_back(digest_of("step_device_day", encode_step_device_day(cs.step_device_day),
                               cs.step_device_day.size()));
  out.maps.push_back(digest_of("applied_step_keys",
                               core::encode_applied_step_keys(cs.applied_step_keys),
                               cs.applied_step_keys.size()));
  out.maps.push_back(digest_of("invite_devices", core::encode_invite_devices(cs.invite_devices),
                               cs.invite_devices.size()));
  out.maps.push_back(digest_of("applied_invite_devices",
                               core::encode_applied_invite_devices(cs.applied_invite_devices),
                               cs.applied_invite_devices.size()));
  out.maps.push_back(
      digest_of("seen_txs", core::encode_hash_set(cs.seen_txs), cs.seen_txs.size()));

  const governance::StakingVault& vault = runtime.stake_ledger.vault;
  out.maps.push_back(digest_of("staking_vault", encode_record(vault), vault.stakes.size()));
  const governance::GovernanceLedger& ledger = runtime.governance;
  out.maps.push_back(digest_of("governance_ledger", ledger.to_bytes(),
                               ledger.proposals.size() + ledger.delegations.size()));
  const auto& registry = runtime.consensus.validator_registry;
  out.maps.push_back(digest_of("consensus_registry", encode_registry(registry), registry.size()));
  return out;
}

core::Result<StateDigest> digest_data_dir(const std::filesystem::path& data_dir) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(data_dir / "CURRENT", error)) {
    return core::fail(core::CoreError::storage_error(
        fmt::format("{} holds no node database", data_dir.string())));
  }
  const RemovedDir copy{fresh_copy_dir()};
  if (auto copied = copy_database_files(data_dir, copy.path); !copied) {
    return core::fail(copied.error());
  }

  node::NodeRuntime runtime = node::NodeRuntime::make(core::Address{});
  if (auto attached = node::attach_storage(runtime, copy.path); !attached) {
    return core::fail(attached.error());
  }
  // The node's own order at start-up: a snapshot node comes back from its anchor, every other
  // one from its stored blocks.
  const auto anchored = node::restore_from_snapshot_column(runtime);
  if (!anchored || !*anchored) node::restore_runtime(runtime);
  return digest_runtime(runtime);
}

std::string format_digest(const StateDigest& digest) {
  std::string out = fmt::format("height {}\ntip {}\nstate_root {}\n", digest.height,
                                digest.tip_hash, digest.state_root);
  for (const MapDigest& map : digest.maps) {
    out += fmt::format("{} {} {}\n", map.name, map.digest, map.entries);
  }
  return out;
}

}  // namespace orvane::tools
