/*
 * Writes transaction outputs into the chain state's map and judges from lock data whether one is
 * barred from spending. Both insert paths keep one order: find or make the map node, tell the
 * journal, then fill in the entry, because the journal has to see the entry as it was. They differ
 * in reaching the node by key alone or with a position hint.
 */
#include "storage/outputs.h"

#include <tuple>

#include "core/rules/lock_data.h"
#include "storage/detail/spending.h"
#include "storage/detail/state_journal.h"

namespace orvane::storage {

namespace {

bool shielded_recipient(const core::Address& recipient) {
  const std::uint8_t type = recipient.type();
  // Flag 0x08 overrides the other two: 0x04 gives true, 0x0C gives false, and 0x01 gives false for
  // want of either flag.
  return (type & 0x08) == 0 && (type & (0x04 | 0x02)) != 0;
}

core::UtxoEntry entry_of_output(const core::Hash& tx_hash, std::uint32_t index,
                                const core::TxOutput& output) {
  core::UtxoEntry entry;
  entry.tx_hash = tx_hash;
  entry.output_index = index;
  entry.amount = output.amount;
  entry.recipient = output.recipient;
  entry.lock_data = output.lock_data;
  entry.spent = false;
  entry.is_shielded = shielded_recipient(output.recipient);
  return entry;
}

}  // namespace

void add_output_utxo(ChainState& state, const core::Hash& tx_hash, std::uint32_t index,
                     const core::TxOutput& output) {
  auto [it, added] = state.utxos.try_emplace(OutPoint{tx_hash, index});
  // A node just added holds a default entry, so null is passed to say that nothing stood there
  // before.
  detail::journal_output(state, it->first, added ? nullptr : &it->second,
                         OutputsByOwner::After{it, output.recipient});
  it->second = entry_of_output(tx_hash, index, output);
}

namespace detail {

UtxoMap::iterator add_output_utxo_before(ChainState& state, UtxoMap::iterator hint,
                                         const core::Hash& tx_hash, std::uint32_t index,
                                         const core::TxOutput& output) {
  const std::size_t size_before = state.utxos.size();
  auto it =
      state.utxos.emplace_hint(hint, std::piecewise_construct,
                               std::forward_as_tuple(tx_hash, index), std::forward_as_tuple());
  // emplace_hint returns only an iterator, so the map's growth tells a new key from one already
  // present.
  const bool added = state.utxos.size() != size_before;
  journal_output(state, it->first, added ? nullptr : &it->second,
                 OutputsByOwner::After{it, output.recipient});
  it->second = entry_of_output(tx_hash, index, output);
  return it;
}

}  // namespace detail

bool height_lock_active(core::ByteSpan lock_data, std::uint64_t height) {
  if (auto unlock = core::parse_gov_lock(lock_data); unlock && height < *unlock) return true;
  if (auto unlock = core::parse_stake_lock(lock_data); unlock && height < *unlock) return true;
  return false;
}

bool is_locked_reward(core::ByteSpan lock_data) {
  return core::lock_data_is(lock_data, core::ORVANE_LOCKED_REWARD);
}

bool output_locked_at(core::ByteSpan lock_data, std::uint64_t height) {
  return height_lock_active(lock_data, height) || is_locked_reward(lock_data);
}

}  // namespace orvane::storage
