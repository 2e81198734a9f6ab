#include "storage/outputs.h"

#include "core/rules/lock_data.h"
#include "storage/detail/state_journal.h"

namespace orvane::storage {

namespace {

bool shielded_recipient(const core::Address& recipient) {
  const std::uint8_t type = recipient.type();
  return (type & 0x08) == 0 && (type & (0x04 | 0x02)) != 0;
}

}  // namespace

void add_output_utxo(ChainState& state, const core::Hash& tx_hash, std::uint32_t index, const core::TxOutput& output) {
  core::UtxoEntry entry;
  entry.tx_hash = tx_hash;
  entry.output_index = index;
  entry.amount = output.amount;
  entry.recipient = output.recipient;
  entry.lock_data = output.lock_data;
  entry.spent = false;
  entry.is_shielded = shielded_recipient(output.recipient);
  auto [it, added] = state.utxos.try_emplace(OutPoint{tx_hash, index});
  detail::journal_output(state, it->first, added ? nullptr : &it->second);
  it->second = std::move(entry);
}

bool height_lock_active(core::ByteSpan lock_data, std::uint64_t height) {
  if (auto unlock = core::parse_gov_lock(lock_data); unlock && height < *unlock) return true;
  if (auto unlock = core::parse_stake_lock(lock_data); unlock && height < *unlock) return true;
  return false;
}

bool is_locked_reward(core::ByteSpan lock_data) { return core::lock_data_is(lock_data, core::ORVANE_LOCKED_REWARD); }

bool output_locked_at(core::ByteSpan lock_data, std::uint64_t height) {
  return height_lock_active(lock_data, height) || is_locked_reward(lock_data);
}

}  // namespace orvane::storage
