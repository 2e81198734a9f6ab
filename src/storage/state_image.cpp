#include "storage/state_image.h"

#include <tuple>
#include <utility>
#include <vector>

#include "core/codec/record_codec.h"
#include "core/records/collections.h"
#include "storage/detail/block_priors.h"

namespace orvane::storage {

namespace {

// The fields in the order they are stored. The two activity maps keep the byte form their own
// stored keys have; the contract maps and logs travel as the snapshot's contract blob.
struct StateImage {
  std::uint64_t height = 0;
  core::Hash state_root;
  std::optional<StateLeaf> zelvance_accumulator;
  std::vector<core::UtxoEntry> utxos;  // spent entries included, in output order
  SpendsByHeight recent_spends;
  core::HashSet minted_output_ids;
  core::HashSet pruned_minted_ids;
  BlockHeightMap block_heights;
  core::AddressAmountMap outstanding_forfeits;
  core::ContractStateBlob contracts;
  std::vector<GasBurnRecord> gas_burn_records;  // oldest first
  core::HashSet seen_txs;
  core::AddressAmountMap pending_step_unlocks;
  core::Bytes activity_ledger;
  core::Bytes activity_action_counts;
  core::HashU64Map activity_report_credited;
  StepDeviceDay step_device_day;
  core::AppliedStepKeys applied_step_keys;
  core::InviteDevices invite_devices;
  core::AppliedInviteDevices applied_invite_devices;
  AmountByTx reward_unlock_deductions;
};

}  // namespace

}  // namespace orvane::storage

namespace orvane::core {

template <>
struct RecordInfo<storage::StateImage> {
  static auto fields(auto& s) {
    return std::tie(s.height, s.state_root, s.zelvance_accumulator, s.utxos, s.recent_spends,
                    s.minted_output_ids, s.pruned_minted_ids, s.block_heights,
                    s.outstanding_forfeits, s.contracts, s.gas_burn_records, s.seen_txs,
                    s.pending_step_unlocks, s.activity_ledger, s.activity_action_counts,
                    s.activity_report_credited, s.step_device_day, s.applied_step_keys,
                    s.invite_devices, s.applied_invite_devices, s.reward_unlock_deductions);
  }
};

}  // namespace orvane::core

namespace orvane::storage {

core::Bytes encode_state_image(const ChainState& state) {
  StateImage image;
  image.height = state.height;
  image.state_root = state.state_root;
  image.zelvance_accumulator = state.zelvance_accumulator;
  image.utxos.reserve(state.utxos.size());
  for (const auto& [outpoint, entry] : state.utxos) image.utxos.push_back(entry);
  image.recent_spends = state.recent_spends;
  image.minted_output_ids = state.minted_output_ids;
  image.pruned_minted_ids = state.pruned_minted_ids;
  image.block_heights = state.block_heights;
  image.outstanding_forfeits = state.outstanding_forfeits;
  image.contracts = state.contract_state_blob();
  image.gas_burn_records.assign(state.gas_burn_records.begin(), state.gas_burn_records.end());
  image.seen_txs = state.seen_txs;
  image.pending_step_unlocks = state.pending_step_unlocks;
  image.activity_ledger = core::encode_activity_ledger(state.activity_ledger);
  image.activity_action_counts = core::encode_activity_action_counts(state.activity_action_counts);
  image.activity_report_credited = state.activity_report_credited;
  image.step_device_day = state.step_device_day;
  image.applied_step_keys = state.applied_step_keys;
  image.invite_devices = state.invite_devices;
  image.applied_invite_devices = state.applied_invite_devices;
  image.reward_unlock_deductions = state.reward_unlock_deductions;
  return core::encode_value(image);
}

Result<void> install_state_image(ChainState& state, core::ByteSpan bytes) {
  auto decoded = core::decode_value<StateImage>(bytes);
  if (!decoded) return core::fail(core::CoreError::serialization_error(decoded.error().text));
  StateImage& image = *decoded;
  auto ledger = core::decode_activity_ledger(image.activity_ledger);
  if (!ledger) return core::fail(core::CoreError::serialization_error(ledger.error().text));
  auto counts = core::decode_activity_action_counts(image.activity_action_counts);
  if (!counts) return core::fail(core::CoreError::serialization_error(counts.error().text));
  // Entries out of output order would not be the map this image was taken of.
  for (std::size_t i = 1; i < image.utxos.size(); ++i) {
    const core::UtxoEntry& a = image.utxos[i - 1];
    const core::UtxoEntry& b = image.utxos[i];
    if (!OutPointLess{}(OutPoint{a.tx_hash, a.output_index}, OutPoint{b.tx_hash, b.output_index})) {
      return core::fail(core::CoreError::serialization_error("state image outputs out of order"));
    }
  }

  // Nothing below fails: the state changes whole or not at all.
  state.utxos.clear();
  for (core::UtxoEntry& entry : image.utxos) {
    OutPoint key{entry.tx_hash, entry.output_index};
    state.utxos.emplace_hint(state.utxos.end(), std::move(key), std::move(entry));
  }
  state.output_changes.note_whole();
  state.outputs_by_owner.drop();
  state.recent_spends = std::move(image.recent_spends);
  state.minted_output_ids = std::move(image.minted_output_ids);
  state.pruned_minted_ids = std::move(image.pruned_minted_ids);
  state.height = image.height;
  state.state_root = image.state_root;
  state.zelvance_accumulator = std::move(image.zelvance_accumulator);
  state.block_heights = std::move(image.block_heights);
  state.outstanding_forfeits = std::move(image.outstanding_forfeits);
  state.install_contract_state_blob(std::move(image.contracts));
  state.gas_burn_records.assign(std::make_move_iterator(image.gas_burn_records.begin()),
                                std::make_move_iterator(image.gas_burn_records.end()));
  state.set_seen_txs(std::move(image.seen_txs));
  state.set_pending_step_unlocks(std::move(image.pending_step_unlocks));
  state.set_activity_ledger(std::move(*ledger));
  state.set_activity_action_counts(std::move(*counts));
  state.set_activity_report_credited(std::move(image.activity_report_credited));
  state.set_step_device_day(std::move(image.step_device_day));
  state.applied_step_keys = std::move(image.applied_step_keys);
  state.set_invite_devices(std::move(image.invite_devices));
  state.applied_invite_devices = std::move(image.applied_invite_devices);
  state.reward_unlock_deductions = std::move(image.reward_unlock_deductions);
  return {};
}

}  // namespace orvane::storage
