// The activity action that an ordinary transaction of a block records for its sender.
#pragma once

#include <cstdint>

#include "core/crypto/hash.h"
#include "core/records/address.h"
#include "core/records/transaction_payloads.h"
#include "storage/chain_state.h"
#include "storage/detail/activity_rules.h"

namespace orvane::storage {

// Counts one action of `kind` for the address on day `day` unless the day's cap is reached; a
// counted action records that transaction `tx_hash` credited 1 and credits its points. Gives
// whether the cap is reached now, after which another such call, until something lowers the
// count, changes nothing that this one did not note already.
bool record_activity_action(ChainState& state, const core::Address& address,
                            core::ActivityKind kind, std::uint64_t day, const core::Hash& tx_hash);

}  // namespace orvane::storage
