/*
 * Captures the runtime's chain state as a snapshot in three forms: a record in memory, an encoded
 * file in memory, and a file on disk. All three begin with the same helper, which fills everything
 * but outputs and signature and fails when there is no chain state or no tip block to stand on.
 * The record form then copies the unspent outputs in and signs last, while the file forms pass the
 * output map on and leave the record's own list empty.
 */
#include <algorithm>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/try.h"
#include "core/codec/codec.h"
#include "core/records/collections.h"
#include "governance/stake_checkpoint.h"
#include "node/runtime/detail/log.h"
#include "node/runtime/detail/snapshot_activity.h"
#include "node/runtime/snapshot_ledgers.h"
#include "node/runtime/snapshot_transfer.h"
#include "storage/persistence.h"

namespace orvane::node {

namespace {

SnapshotUtxo snapshot_utxo_of(const core::UtxoEntry& entry) {
  SnapshotUtxo out;
  out.tx_hash = entry.tx_hash;
  out.output_index = entry.output_index;
  out.amount_raw = entry.amount.value;
  // Recipients travel as text in the snapshot, so an importer has to parse each one back into an
  // address.
  out.recipient = entry.recipient.to_string();
  out.lock_data = entry.lock_data;
  out.is_shielded = entry.is_shielded;
  return out;
}

// Every field but the output list and the signature.
core::Result<ChainSnapshot> snapshot_without_outputs(const NodeRuntime& runtime) {
  using core::CoreError;
  if (!runtime.chain_state) return core::fail(CoreError::unknown("chain state not initialized"));
  const storage::ChainState& state = *runtime.chain_state;
  const std::uint64_t height = runtime.height;
  if (height == 0) {
    return core::fail(CoreError::unknown("chain is empty (height 0); nothing to snapshot"));
  }
  const std::optional<core::Block> tip = state.get_block(height);
  if (!tip) {
    return core::fail(
        CoreError::unknown(fmt::format("cannot locate canonical tip block at height {}", height)));
  }

  ChainSnapshot s;
  s.version = kSnapshotVersion;
  s.height = height;
  // Hashed from the stored block's header, so this hash and the tip block bytes below describe the
  // same block, whatever runtime.tip_hash holds.
  s.tip_hash = tip->header.hash();
  s.state_root = state.state_root;
  // A runtime without a clock gives a creation time of 0 instead of failing.
  s.created_at = runtime.clock ? runtime.clock() : 0;
  s.tip_block = tip->to_bytes();
  for (const auto& [address, expiry] : runtime.consensus.snapshot_validators()) {
    s.validators.push_back(SnapshotValidator{address.to_string(), 1, expiry});
  }
  s.governance = runtime.governance.to_bytes();
  s.last_block_timestamp = runtime.consensus.last_block_timestamp;
  s.staking_vault = core::to_bytes(runtime.stake_ledger.vault);
  s.contracts = core::to_bytes(state.contract_state_blob());
  s.consensus = runtime.consensus.export_snapshot_state();
  s.seen_txs = core::encode_hash_set(state.seen_txs);
  // Has to exist before the walk, which is given places in both s and extras. It is encoded only
  // after the walk, as encoding it earlier would miss the maps put there.
  ChainStateExtras extras = chain_state_extras(state);
  // Each activity and step map into its place, in its byte form where the record holds bytes.
  detail::walk_activity(
      [](std::string_view, const auto& map, auto& place) {
        if constexpr (detail::kTravelsAsBytes<decltype(place)>) {
          place = detail::ActivityBlob<std::remove_cvref_t<decltype(map)>>::encode(map);
        } else {
          place = map;
        }
      },
      storage::ActivityMaps::fields(static_cast<const storage::ActivityMaps&>(state)),
      detail::activity_places(s, extras));
  s.engine_ledgers = encode_engine_ledgers(runtime.consensus);
  s.reward_ledgers = encode_reward_ledgers(runtime.rewards);
  s.chain_state_extras = encode_chain_state_extras(extras);
  s.stake_ledger =
      core::to_bytes(governance::make_stake_checkpoint(runtime.stake_ledger, tip->header));
  return s;
}

}  // namespace

core::Result<ChainSnapshot> export_snapshot(const NodeRuntime& runtime) {
  ORVANE_TRY_ASSIGN(s, snapshot_without_outputs(runtime));
  for (const auto& [outpoint, entry] : runtime.chain_state->utxos) {
    if (!entry.spent) s.utxos.push_back(snapshot_utxo_of(entry));
  }
  // Signing comes last because the signature covers the whole record, outputs included; a field
  // changed afterwards would make verification fail.
  if (runtime.snapshot_key) sign_snapshot(s, runtime.snapshot_key->secret);
  return s;
}

core::Result<ExportedSnapshot> export_snapshot_file(const NodeRuntime& runtime) {
  ORVANE_TRY_ASSIGN(s, snapshot_without_outputs(runtime));
  const storage::UtxoMap& outputs = runtime.chain_state->utxos;
  ExportedSnapshot exported;
  exported.height = s.height;
  exported.tip_hash = s.tip_hash;
  exported.validators = s.validators.size();
  if (const auto& key = runtime.snapshot_key) {
    // The encoder counts the unspent outputs itself and stores the number through the last
    // pointer, because s.utxos is empty here.
    exported.file = encode_snapshot_file(s, outputs, &key->secret, &exported.outputs);
    exported.is_signed = true;
  } else {
    exported.file = encode_snapshot_file(s, outputs, nullptr, &exported.outputs);
  }
  return exported;
}

core::Result<std::string> export_snapshot_to_file(const NodeRuntime& runtime,
                                                  const std::filesystem::path& path) {
  ORVANE_TRY_ASSIGN(s, snapshot_without_outputs(runtime));
  std::uint64_t outputs = 0;
  const auto& key = runtime.snapshot_key;
  // Streamed to the file rather than built in memory: a file of the whole state held at once is
  // tens of megabytes of fresh memory, whose first touch can cost more than the rest of the export.
  auto written = write_snapshot_file(s, runtime.chain_state->utxos, key ? &key->secret : nullptr,
                                     path, &outputs);
  if (!written) return core::fail(written.error());
  // The tip appears as its first 8 bytes, 16 hex digits; the output count comes from the writer,
  // since s.utxos is empty.
  std::string report = fmt::format(
      "Snapshot exported: height {}, tip 0x{}, {} UTXOs, {} validators, {} bytes -> {}", s.height,
      short_hash_hex(s.tip_hash), outputs, s.validators.size(), *written, path.string());
  if (!key) {
    // Importers accept only signed snapshots: a file written without a key is of use to no peer.
    constexpr std::string_view kUnsigned =
        "snapshot is UNSIGNED (no usable ORVANE_SNAPSHOT_SECRET); peers will refuse it";
    runtime_log()->warn("Snapshot exported to {}, but the {}", path.string(), kUnsigned);
    // The export still succeeds without a key. The warning goes into the report as well as the
    // log, so a caller that shows only the returned text passes it on.
    report += fmt::format("\nWARNING: {}", kUnsigned);
  }
  return report;
}

}  // namespace orvane::node
