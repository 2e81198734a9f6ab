/*
 * Counts one activity action against its daily cap and credits points while there is room. The
 * count is kept per address, day and kind, so each kind has a cap of its own.
 */
#include "storage/detail/activity.h"

#include "core/rules/activity_points.h"
#include "storage/detail/block_priors.h"
#include "storage/detail/state_journal.h"

namespace orvane::storage {

bool record_activity_action(ChainState& state, const core::Address& address,
                            core::ActivityKind kind, std::uint64_t day, const core::Hash& tx_hash) {
  const core::ActivityActionKey key{address, day, static_cast<std::uint8_t>(kind)};
  detail::note_action_count(state, key);
  std::uint64_t& count = state.activity_action_counts[key];
  const std::uint64_t cap = activity_daily_cap(kind);
  // With a cap of 3, the third action is credited and returns true; a fourth also returns true,
  // but leaves the count, the credited mark and the ledger alone.
  if (count >= cap) return true;
  ++count;
  detail::journal_report_credited(state, tx_hash);
  state.activity_report_credited[tx_hash] = 1;
  const core::u128 points = core::activity_points(kind, 1);
  if (points > 0) {
    detail::note_ledger_entry(state, address);
    state.activity_ledger.credit(address, points, day);
  }
  return count >= cap;
}

}  // namespace orvane::storage
