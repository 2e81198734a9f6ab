// ActivityMaps: the nine activity and step maps of the chain state, with the one list of them
// that whatever handles the maps together (the journal's swap, a snapshot's installation, test
// views of a state) walks instead of naming each.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "core/records/collections.h"
#include "core/rules/activity_ledger.h"

namespace orvane::storage {

// (device key, day index) pairs that activity reports have used.
using StepDeviceDay = std::set<std::pair<std::string, std::uint64_t>>;
using AmountByTx = std::map<core::Hash, core::u128>;

struct ActivityMaps {
  core::AddressAmountMap pending_step_unlocks;
  core::ActivityLedger activity_ledger;
  core::ActivityActionCounts activity_action_counts;
  core::HashU64Map activity_report_credited;
  StepDeviceDay step_device_day;
  core::AppliedStepKeys applied_step_keys;
  core::InviteDevices invite_devices;
  core::AppliedInviteDevices applied_invite_devices;
  AmountByTx reward_unlock_deductions;

  // The nine in the order every record that holds them all stores them.
  static auto fields(auto& m) {
    return std::tie(m.pending_step_unlocks, m.activity_ledger, m.activity_action_counts,
                    m.activity_report_credited, m.step_device_day, m.applied_step_keys,
                    m.invite_devices, m.applied_invite_devices, m.reward_unlock_deductions);
  }

  // Exchanges each map with its namesake in `other`; costs nothing whatever their size.
  void swap(ActivityMaps& other) noexcept {
    std::apply(
        [&](auto&... mine) {
          std::apply(
              [&](auto&... theirs) {
                using std::swap;
                (swap(mine, theirs), ...);
              },
              fields(other));
        },
        fields(*this));
  }

  friend bool operator==(const ActivityMaps&, const ActivityMaps&) = default;
};

}  // namespace orvane::storage
