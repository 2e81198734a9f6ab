#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/try.h"
#include "core/codec/codec.h"
#include "core/records/collections.h"
#include "governance/ledger_store.h"
#include "governance/rewards_tracker.h"
#include "governance/stake_checkpoint.h"
#include "node/runtime/chain_anchor.h"
#include "node/runtime/detail/log.h"
#include "node/runtime/detail/recipient_reader.h"
#include "node/runtime/detail/snapshot_activity.h"
#include "node/runtime/detail/store_keys.h"
#include "node/runtime/ledger_checkpoints.h"
#include "node/runtime/snapshot_column.h"
#include "node/runtime/snapshot_ledgers.h"
#include "node/runtime/snapshot_pages.h"
#include "node/runtime/snapshot_transfer.h"
#include "node/runtime/storage_attach.h"
#include "node/runtime/views.h"
#include "rpc/rpc_state.h"
#include "storage/persistence.h"
#include "storage/snapshot_install.h"

namespace orvane::node {

namespace {

constexpr std::string_view kSignatureRefused =
    "snapshot signature missing or invalid (unsigned snapshots are rejected by default; set the "
    "same ORVANE_SNAPSHOT_SECRET on exporter and importer to use a network-specific key)";

core::CoreError refused(std::string text) { return core::CoreError::unknown(std::move(text)); }

// One chain-state blob: empty keeps what the state holds, bytes that decode replace it, bytes that
// do not decode empty it with a warning.
template <class T, class Decode>
T blob_or(const core::Bytes& blob, const T& current, Decode decode, std::string_view name) {
  if (blob.empty()) return current;
  auto decoded = decode(core::ByteSpan(blob));
  if (decoded) return std::move(*decoded);
  runtime_log()->warn("Snapshot {} blob failed to decode; starting empty", name);
  return T{};
}

bool outpoint_less(const core::UtxoEntry& a, const core::UtxoEntry& b) {
  return std::tie(a.tx_hash, a.output_index) < std::tie(b.tx_hash, b.output_index);
}

// The list as the output map holds it: output order, of entries naming the same output the later.
// An exporter writes it so already; any other order is sorted here rather than trusted.
std::vector<core::UtxoEntry> in_output_order(std::vector<core::UtxoEntry> outputs) {
  if (std::ranges::adjacent_find(outputs, [](const auto& a, const auto& b) {
        return !outpoint_less(a, b);
      }) == outputs.end()) {
    return outputs;
  }
  std::ranges::stable_sort(outputs, outpoint_less);
  std::vector<core::UtxoEntry> unique;
  unique.reserve(outputs.size());
  for (auto& entry : outputs) {
    if (!unique.empty() && !outpoint_less(unique.back(), entry)) {
      unique.back() = std::move(entry);
    } else {
      unique.push_back(std::move(entry));
    }
  }
  return unique;
}

// Everything a snapshot installs, checked and decoded beside the live runtime.
struct StagedSnapshot {
  storage::SnapshotChainState install;
  core::Block tip;
  core::ContractStateBlob contracts;
  consensus::ConsensusEngine engine;
  std::optional<governance::GovernanceLedger> ledger;
  governance::StakingVault vault;
  std::optional<governance::RewardsTracker> rewards;  // none: the version carries none
  std::set<core::Hash> applied_stake_txs;
  governance::StakeLockIndex stake_lock_index;
};

core::Result<void> refused_recipient(const std::string& text, const core::CoreError& error) {
  return core::fail(refused(fmt::format("invalid snapshot address {}: {}", text, error.message())));
}

// The record's own output list as chain-state entries.
core::Result<std::vector<core::UtxoEntry>> record_outputs(const ChainSnapshot& s) {
  std::vector<core::UtxoEntry> outputs;
  outputs.reserve(s.utxos.size());
  prefer_large_pages(outputs.data(), outputs.capacity() * sizeof(core::UtxoEntry));
  detail::RecipientReader recipients;
  for (const SnapshotUtxo& u : s.utxos) {
    auto recipient = recipients.read(u.recipient);
    if (!recipient) return core::fail(refused_recipient(u.recipient, recipient.error()).error());
    outputs.push_back(core::UtxoEntry{u.tx_hash, u.output_index, core::Amount{u.amount_raw},
                                      *recipient, u.lock_data, false, u.is_shielded});
  }
  return outputs;
}

// Where a snapshot's signature is checked and its outputs come from: the record itself, or the
// file it was read from.
struct SnapshotInput {
  std::function<bool()> signature_valid;  // empty: not checked
  std::function<core::Result<std::vector<core::UtxoEntry>>()> outputs;
};

core::Result<StagedSnapshot> stage_snapshot(const NodeRuntime& runtime, const ChainSnapshot& s,
                                            const SnapshotInput& input) {
  // --- Checks: nothing changes until every one has passed ---
  if (!snapshot_version_supported(s.version)) {
    return core::fail(refused(fmt::format("unsupported snapshot version {}", s.version)));
  }
  if (s.height == 0) return core::fail(refused("refusing to import an empty snapshot (height 0)"));
  if (input.signature_valid && !input.signature_valid()) {
    return core::fail(refused(std::string(kSignatureRefused)));
  }
  auto tip = core::Block::from_bytes_plain(s.tip_block);
  if (!tip) {
    return core::fail(refused(fmt::format("invalid tip block in snapshot: {}", tip.error().text)));
  }
  if (tip->header.height != s.height) {
    return core::fail(refused(
        fmt::format("tip block height {} != snapshot height {}", tip->header.height, s.height)));
  }
  if (tip->header.hash() != s.tip_hash) {
    return core::fail(refused("tip block hash mismatch in snapshot"));
  }
  ORVANE_TRY_ASSIGN(outputs, input.outputs());
  if (!runtime.chain_state) return core::fail(refused("chain state not initialized"));
  core::ContractStateBlob contracts;
  if (!s.contracts.empty()) {
    auto blob = core::from_bytes_plain<core::ContractStateBlob>(s.contracts);
    if (!blob) {
      return core::fail(
          refused(fmt::format("invalid contract blob in snapshot: {}", blob.error().text)));
    }
    contracts = std::move(*blob);
  }
  // The ledgers of version 9 are what a full node judges the next blocks by; a snapshot whose
  // copy of them does not read would make this node judge differently, so it is refused whole.
  ChainStateExtras extras;
  std::optional<governance::RewardsTracker> rewards;
  std::optional<core::ByteSpan> engine_ledgers;
  // An empty field carries nothing, as in an older version.
  if (s.carries_ledgers() && !s.chain_state_extras.empty()) {
    auto read_extras = decode_chain_state_extras(s.chain_state_extras);
    if (!read_extras) return core::fail(refused(read_extras.error().message()));
    extras = std::move(*read_extras);
  }
  if (s.carries_ledgers() && !s.reward_ledgers.empty()) {
    auto read_rewards = decode_reward_ledgers(s.reward_ledgers);
    if (!read_rewards) return core::fail(refused(read_rewards.error().message()));
    rewards = std::move(*read_rewards);
  }
  if (s.carries_ledgers() && !s.engine_ledgers.empty()) {
    engine_ledgers = core::ByteSpan(s.engine_ledgers);
  }
  std::optional<governance::StakeCheckpoint> stakes;
  if (s.carries_ledgers() && !s.stake_ledger.empty()) {
    auto read_stakes = core::from_bytes_plain<governance::StakeCheckpoint>(s.stake_ledger);
    if (!read_stakes) {
      return core::fail(refused("invalid stake ledger in snapshot: " + read_stakes.error().text));
    }
    stakes = std::move(*read_stakes);
  }
  const storage::ChainState& state = *runtime.chain_state;

  // --- Staging: the new consensus, governance and stake state, built beside the live ones ---
  StagedSnapshot staged{.install = {},
                        .tip = *tip,
                        .contracts = {},
                        .engine = fresh_start_engine(runtime),
                        .ledger = std::nullopt,
                        .vault = {},
                        .rewards = std::nullopt,
                        .applied_stake_txs = {},
                        .stake_lock_index = {}};
  storage::SnapshotChainState& install = staged.install;
  install.height = s.height;
  install.state_root = s.state_root;
  install.outputs = in_output_order(std::move(outputs));
  install.tip_block = *tip;
  install.contracts = contracts;
  install.seen_txs = blob_or(s.seen_txs, state.seen_txs, core::decode_hash_set, "seen_txs");
  // Each activity and step map from its place: a byte string as blob_or reads it, a map of the
  // extras as it came.
  detail::walk_activity(
      [](std::string_view name, auto& map, const auto& current, auto& place) {
        if constexpr (detail::kTravelsAsBytes<decltype(place)>) {
          map = blob_or(place, current,
                        detail::ActivityBlob<std::remove_cvref_t<decltype(map)>>::decode, name);
        } else {
          map = std::move(place);
        }
      },
      storage::ActivityMaps::fields(static_cast<storage::ActivityMaps&>(install)),
      storage::ActivityMaps::fields(static_cast<const storage::ActivityMaps&>(state)),
      detail::activity_places(s, extras));
  install.outstanding_forfeits = std::move(extras.outstanding_forfeits);
  install.block_heights = std::move(extras.block_heights);
  install.gas_burn_records.assign(extras.gas_burn_records.begin(), extras.gas_burn_records.end());
  staged.contracts = std::move(contracts);

  // The engine starts as configured: nothing the chain this node held before wrote into it
  // belongs to the snapshot's chain.
  consensus::ConsensusEngine& engine = staged.engine;
  std::vector<std::pair<core::Address, std::uint64_t>> registrations;
  for (const SnapshotValidator& v : s.validators) {
    if (auto address = core::Address::from_str(v.address)) {
      registrations.emplace_back(*address, v.expiry_height);
    }
  }
  engine.import_registrations(registrations);
  engine.current_height = s.height;
  engine.last_block_timestamp = s.last_block_timestamp;
  engine.last_block_hash = core::Hash{};
  if (!s.consensus.empty()) {
    if (auto imported = engine.import_snapshot_state(s.consensus); !imported) {
      runtime_log()->warn("Snapshot consensus state rejected: {}", imported.error().message());
    }
  }
  if (engine_ledgers) {
    if (auto installed = install_engine_ledgers(engine, *engine_ledgers); !installed) {
      return core::fail(refused(installed.error().message()));
    }
  }

  if (!s.governance.empty()) {
    auto decoded = governance::GovernanceLedger::from_bytes(s.governance);
    if (decoded) {
      staged.ledger = std::move(*decoded);
    } else {
      runtime_log()->warn("Snapshot governance blob failed to decode; using empty ledger");
      staged.ledger = governance::GovernanceLedger{};
    }
  }

  if (!s.staking_vault.empty()) {
    if (auto decoded = core::from_bytes_plain<governance::StakingVault>(s.staking_vault)) {
      staged.vault = std::move(*decoded);
    } else {
      runtime_log()->warn("Snapshot staking vault failed to decode; starting empty");
    }
  }
  staged.rewards = std::move(rewards);
  if (stakes) {
    staged.applied_stake_txs = std::move(stakes->applied);
    staged.stake_lock_index = std::move(stakes->stake_locks);
  }
  return staged;
}

// The one write of an installation: the chain state and the tip block with `column`, so a crash
// leaves the store with either the old chain or the snapshot, never a mix. Then the ledgers in
// memory; nothing after the write fails.
core::Result<void> install_staged(NodeRuntime& runtime, const ChainSnapshot& s,
                                  StagedSnapshot staged, storage::WriteBatch column) {
  storage::ChainState& state = *runtime.chain_state;
  const governance::StakeAnchor previous_anchor = runtime.stake_anchor;
  runtime.stake_anchor =
      governance::StakeAnchor{s.height, staged.vault, std::move(staged.applied_stake_txs),
                              std::move(staged.stake_lock_index)};
  add_stake_anchor(runtime, column);
  // The anchor's list is the installed map's unspent entries in output order, which is what the
  // staged list is (put in output order, each output once) when none of it is spent: copied whole
  // rather than gathered again from the map node by node.
  std::optional<std::vector<core::UtxoEntry>> anchor_list;
  if (std::ranges::none_of(staged.install.outputs, &core::UtxoEntry::spent)) {
    anchor_list = staged.install.outputs;
  }
  if (runtime.store && staged.ledger) {
    if (auto tree = runtime.store->lookup_tree(storage::kGovernanceTree)) {
      column.put(*tree, detail::key_bytes(governance::kLedgerKey), staged.ledger->to_bytes());
    }
  }
  if (auto installed =
          storage::install_snapshot(state, std::move(staged.install), std::move(column));
      !installed) {
    runtime.stake_anchor = previous_anchor;
    return core::fail(installed.error());
  }

  if (auto activity = core::Address::from_str(kActivityContractAddress)) {
    state.activity_contract = *activity;
  }
  runtime.snapshot_anchor_height = s.height;
  runtime.anchor_utxos = anchor_list ? std::move(*anchor_list) : state.unspent_utxos();
  runtime.anchor_contracts = std::move(staged.contracts);
  runtime.consensus = std::move(staged.engine);
  if (staged.ledger) runtime.governance = std::move(*staged.ledger);
  if (staged.rewards) {
    runtime.rewards = std::move(*staged.rewards);
  } else {
    // An older snapshot carries no tracker: the locked rewards are what the outputs hold.
    runtime.rewards = governance::RewardsTracker{};
    governance::init_rewards(runtime.rewards, &state, nullptr);
  }
  clear_ledger_checkpoints(runtime);
  governance::reset_staking_vault_from_anchor(runtime.stake_ledger, runtime.stake_anchor);
  if (auto cleared = governance::clear_persisted_staking_state(
          runtime.stake_ledger, s.height, s.tip_hash, runtime.store ? &*runtime.store : nullptr);
      !cleared) {
    runtime.note_store_failure("Removing the obsolete staking keys", cleared.error());
  }

  runtime.block_tree = anchored_tree(std::move(staged.tip));
  runtime.height = s.height;
  runtime.tip_hash = s.tip_hash;
  runtime.snapshot_node = true;
  runtime.chain_synced = true;
  runtime.orphans.clear();
  // The ledger and the vault both came from the snapshot; the views showed the chain left behind.
  set_consensus_inputs(runtime);
  publish_staking_views(runtime);
  publish_governance_views(runtime);
  publish_tip(runtime);
  return {};
}

}  // namespace

namespace {

// The import of a record whose signature and outputs come from `input`, kept in the column as
// `record` (the record's encoding) and reported with `outputs` as its list's length.
core::Result<void> import_checked(NodeRuntime& runtime, const ChainSnapshot& s,
                                  const SnapshotInput& input, core::ByteSpan record,
                                  std::uint64_t outputs) {
  // The engine as configured, before the anchor's state goes in: what a reset to genesis returns to.
  if (runtime.height == 0 && !runtime.genesis_consensus) {
    runtime.genesis_consensus = runtime.consensus.clone();
  }
  ORVANE_TRY_ASSIGN(staged, stage_snapshot(runtime, s, input));
  storage::WriteBatch column;
  if (runtime.store) {
    add_snapshot_anchor(
        *runtime.store,
        SnapshotColumnAnchor{
            staged.install.outputs, staged.engine.snapshot_validators(), staged.contracts, s.height,
            s.tip_hash, staged.engine.last_block_timestamp, staged.engine.export_snapshot_state()},
        column);
    add_anchor_record(*runtime.store, record, column);
  }
  ORVANE_TRY(install_staged(runtime, s, std::move(staged), std::move(column)));
  runtime_log()->info("Imported chain snapshot: height {} tip 0x{} ({} UTXOs, {} validators)",
                      s.height, short_hash_hex(s.tip_hash), outputs, s.validators.size());
  return {};
}

// The public half of the runtime's snapshot key, which is all a check needs.
std::optional<core::PublicKey> checking_key(const NodeRuntime& runtime) {
  if (!runtime.snapshot_key) return std::nullopt;
  return runtime.snapshot_key->public_key;
}

}  // namespace

core::Result<void> import_snapshot(NodeRuntime& runtime, const ChainSnapshot& s) {
  const SnapshotInput input{[&s, key = checking_key(runtime)] {
                              return verify_snapshot_signature(s, key) ==
                                     SnapshotSignatureStatus::Valid;
                            },
                            [&s] { return record_outputs(s); }};
  const core::Bytes record = runtime.store ? core::to_bytes(s) : core::Bytes{};
  return import_checked(runtime, s, input, record, s.utxos.size());
}

core::Result<void> import_snapshot(NodeRuntime& runtime, SnapshotFileRead& file) {
  const SnapshotInput input{
      [&file, key = checking_key(runtime)] {
        return file.verify_signature(key) == SnapshotSignatureStatus::Valid;
      },
      [&file]() -> core::Result<std::vector<core::UtxoEntry>> {
        if (const auto& refusal = file.refused_recipient()) {
          return core::fail(refused_recipient(refusal->first, refusal->second).error());
        }
        return std::move(file.outputs());
      }};
  return import_checked(runtime, file.record(), input, file.record_bytes(), file.output_count());
}

core::Result<void> install_anchor_snapshot(NodeRuntime& runtime, const ChainSnapshot& anchor) {
  const SnapshotInput input{{}, [&anchor] { return record_outputs(anchor); }};
  ORVANE_TRY_ASSIGN(staged, stage_snapshot(runtime, anchor, input));
  return install_staged(runtime, anchor, std::move(staged), storage::WriteBatch());
}

core::Result<std::string> import_snapshot_file(NodeRuntime& runtime,
                                               const std::filesystem::path& path) {
  ORVANE_TRY_ASSIGN(bytes, read_snapshot_file_bytes(path));
  ORVANE_TRY_ASSIGN(file, read_snapshot_for_import(std::move(bytes)));
  ORVANE_TRY(import_snapshot(runtime, file));
  persist_snapshot_column(runtime);
  return fmt::format("Imported snapshot from {}: height {}, tip 0x{}", path.string(),
                     file.record().height, short_hash_hex(file.record().tip_hash));
}

}  // namespace orvane::node
