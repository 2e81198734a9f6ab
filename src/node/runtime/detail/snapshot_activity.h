// Where a snapshot carries each of the chain state's nine activity and step maps, so that export
// and import walk ActivityMaps::fields instead of naming each map. The file's layout is older than
// the list: six maps travel as byte strings of the record itself (five before the signature, the
// invite devices after it) and the other three inside the chain-state extras of version 9.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/base/bytes.h"
#include "core/records/collections.h"
#include "node/runtime/snapshot_file.h"
#include "node/runtime/snapshot_ledgers.h"
#include "storage/activity_maps.h"
#include "storage/persistence.h"

namespace orvane::node::detail {

// The places of the nine in ActivityMaps::fields' order, and the names a refusal gives them.
inline auto activity_places(auto& snapshot, auto& extras) {
  return std::tie(snapshot.pending_step_unlocks, snapshot.activity_ledger,
                  snapshot.activity_action_counts, snapshot.activity_report_credited,
                  snapshot.step_device_day, extras.applied_step_keys, snapshot.invite_devices,
                  extras.applied_invite_devices, extras.reward_unlock_deductions);
}
inline constexpr std::array<std::string_view, 9> kActivityNames = {
    "pending_step_unlocks",     "activity_ledger",        "activity_action_counts",
    "activity_report_credited", "step_device_day",        "applied_step_keys",
    "invite_devices",           "applied_invite_devices", "reward_unlock_deductions"};

// Whether a map travels as a byte string of the record (else as itself, in the extras).
template <class Place>
inline constexpr bool kTravelsAsBytes = std::is_same_v<std::remove_cvref_t<Place>, core::Bytes>;

// The byte form of a map that travels as a byte string: each map its own codec.
template <class Map>
struct ActivityBlob;
template <>
struct ActivityBlob<core::AddressAmountMap> {
  static core::Bytes encode(const core::AddressAmountMap& m) {
    return core::encode_address_amount_map(m);
  }
  static auto decode(core::ByteSpan b) { return core::decode_address_amount_map(b); }
};
template <>
struct ActivityBlob<core::ActivityLedger> {
  static core::Bytes encode(const core::ActivityLedger& m) {
    return core::encode_activity_ledger(m);
  }
  static auto decode(core::ByteSpan b) { return core::decode_activity_ledger(b); }
};
template <>
struct ActivityBlob<core::ActivityActionCounts> {
  static core::Bytes encode(const core::ActivityActionCounts& m) {
    return core::encode_activity_action_counts(m);
  }
  static auto decode(core::ByteSpan b) { return core::decode_activity_action_counts(b); }
};
template <>
struct ActivityBlob<core::HashU64Map> {
  static core::Bytes encode(const core::HashU64Map& m) { return core::encode_hash_u64_map(m); }
  static auto decode(core::ByteSpan b) { return core::decode_hash_u64_map(b); }
};
template <>
struct ActivityBlob<storage::StepDeviceDay> {
  static core::Bytes encode(const storage::StepDeviceDay& m) {
    return storage::encode_step_device_day(m);
  }
  static auto decode(core::ByteSpan b) { return storage::decode_step_device_day(b); }
};
template <>
struct ActivityBlob<core::InviteDevices> {
  static core::Bytes encode(const core::InviteDevices& m) { return core::encode_invite_devices(m); }
  static auto decode(core::ByteSpan b) { return core::decode_invite_devices(b); }
};

// Calls `visit(name, item of each list...)` for each of the nine in the list's order; every list
// is a tuple of nine in ActivityMaps::fields' order.
template <class Visit, class... Lists>
void walk_activity(Visit&& visit, Lists&&... lists) {
  static_assert(((std::tuple_size_v<std::remove_cvref_t<Lists>> == kActivityNames.size()) && ...));
  const auto one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    visit(kActivityNames[I], std::get<I>(lists)...);
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (one(std::integral_constant<std::size_t, I>{}), ...);
  }
  (std::make_index_sequence<kActivityNames.size()>{});
}

// Each place that is not a byte string holds a map of its list entry's very type.
template <class Maps, class Places, std::size_t... I>
constexpr bool places_fit(std::index_sequence<I...>) {
  return ((kTravelsAsBytes<std::tuple_element_t<I, Places>> ||
           std::is_same_v<std::remove_cvref_t<std::tuple_element_t<I, Maps>>,
                          std::remove_cvref_t<std::tuple_element_t<I, Places>>>)&&...);
}
static_assert(
    places_fit<decltype(storage::ActivityMaps::fields(std::declval<storage::ActivityMaps&>())),
               decltype(activity_places(std::declval<ChainSnapshot&>(),
                                        std::declval<ChainStateExtras&>()))>(
        std::make_index_sequence<kActivityNames.size()>{}));

}  // namespace orvane::node::detail
