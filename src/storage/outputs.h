// Creating outputs in the chain state, and the lock rules that decide whether a payer may spend
// one. Block application, system transactions and contract transfers all create outputs here,
// so every output gets the same shielded flag and the same copy of its lock data.
#pragma once

#include <cstdint>

#include "core/base/bytes.h"
#include "core/crypto/hash.h"
#include "core/records/transaction_inout.h"
#include "core/records/utxo.h"
#include "storage/chain_state.h"

namespace orvane::storage {

// Inserts the entry {tx_hash, index, the output's amount, recipient and lock data, unspent} under
// (tx_hash, index), replacing any entry there. It is shielded exactly when the recipient's type
// has flag 0x04 or 0x02 and not the contract flag 0x08.
void add_output_utxo(ChainState& state, const core::Hash& tx_hash, std::uint32_t index,
                     const core::TxOutput& output);

// An ORVANE_GOV_LOCK or ORVANE_STAKE_LOCK lock whose unlock height is above `height` (at the
// unlock height itself the output is free).
bool height_lock_active(core::ByteSpan lock_data, std::uint64_t height);
// Exactly the ORVANE_LOCKED_REWARD marker, which no payer may spend at any height.
bool is_locked_reward(core::ByteSpan lock_data);
// Whether an output with this lock data is barred from spending at `height`: one of the two above.
bool output_locked_at(core::ByteSpan lock_data, std::uint64_t height);

}  // namespace orvane::storage
