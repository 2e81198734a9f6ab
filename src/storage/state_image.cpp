#include "storage/state_image.h"

#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/codec/record_codec.h"
#include "core/records/collections.h"
#include "storage/detail/block_priors.h"

namespace orvane::storage {

namespace {

// How the image holds each of the activity and step maps: as it is, but for the activity ledger
// and the action counts, which keep the byte form their own stored keys have.
template <class T>
struct ImageForm {
  using Type = T;
  static const T& to(const T& map) { return map; }
  static core::DecodeResult<T> from(T&& form) { return std::move(form); }
};
template <>
struct ImageForm<core::ActivityLedger> {
  using Type = core::Bytes;
  static Type to(const core::ActivityLedger& ledger) {
    return core::encode_activity_ledger(ledger);
  }
  static auto from(Type&& form) { return core::decode_activity_ledger(form); }
};
template <>
struct ImageForm<core::ActivityActionCounts> {
  using Type = core::Bytes;
  static Type to(const core::ActivityActionCounts& counts) {
    return core::encode_activity_action_counts(counts);
  }
  static auto from(Type&& form) { return core::decode_activity_action_counts(form); }
};

template <class Fields>
struct ImageFormsOf;
template <class... T>
struct ImageFormsOf<std::tuple<T&...>> {
  using Type = std::tuple<typename ImageForm<T>::Type...>;
};
// The nine maps in their list's order, each in its image form; written as its members in order.
using ImageActivity =
    ImageFormsOf<decltype(ActivityMaps::fields(std::declval<ActivityMaps&>()))>::Type;

ImageActivity image_activity_of(const ActivityMaps& maps) {
  return std::apply(
      [](const auto&... map) {
        return ImageActivity{ImageForm<std::remove_cvref_t<decltype(map)>>::to(map)...};
      },
      ActivityMaps::fields(maps));
}

// The maps the image holds, or the first that does not decode.
Result<ActivityMaps> activity_of_image(ImageActivity&& image) {
  ActivityMaps maps;
  std::optional<core::CoreError> failure;
  auto take = [&](auto& map, auto&& form) {
    auto decoded =
        ImageForm<std::remove_cvref_t<decltype(map)>>::from(std::forward<decltype(form)>(form));
    if (!decoded) {
      failure = core::CoreError::serialization_error(decoded.error().text);
      return false;
    }
    map = std::move(*decoded);
    return true;
  };
  std::apply(
      [&](auto&... map) {
        std::apply([&](auto&... form) { (void)(take(map, std::move(form)) && ...); }, image);
      },
      ActivityMaps::fields(maps));
  if (failure) return core::fail(std::move(*failure));
  return maps;
}

// The fields in the order they are stored. The contract maps and logs travel as the snapshot's
// contract blob.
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
  ImageActivity activity;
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
                    s.activity);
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
  image.activity = image_activity_of(state.activity_maps());
  return core::encode_value(image);
}

Result<void> install_state_image(ChainState& state, core::ByteSpan bytes) {
  auto decoded = core::decode_value<StateImage>(bytes);
  if (!decoded) return core::fail(core::CoreError::serialization_error(decoded.error().text));
  StateImage& image = *decoded;
  auto activity = activity_of_image(std::move(image.activity));
  if (!activity) return core::fail(activity.error());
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
  state.replace_activity_maps(std::move(*activity));
  return {};
}

}  // namespace orvane::storage
