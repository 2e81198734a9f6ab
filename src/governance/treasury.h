// The treasury: the governance-marked outputs of the treasury address, and the check of a
// transaction that pays a passed proposal out of it.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/error.h"
#include "core/crypto/hash.h"
#include "core/records/transaction.h"
#include "governance/governance_ledger.h"
#include "storage/chain_state.h"

namespace orvane::governance {

// A withdrawal may be made from this many blocks after its proposal was settled.
inline constexpr std::uint64_t kTreasuryTimeLockBlocks = 100;

// What a valid withdrawal pays: `amount_raw` whole coins to `target`, for `proposal_id`.
struct TreasuryWithdrawal {
  std::string target;
  core::Hash proposal_id;
  std::uint64_t amount_raw = 0;

  friend bool operator==(const TreasuryWithdrawal&, const TreasuryWithdrawal&) = default;
};

// True for an output the treasury may spend: paid to the treasury address with the lock data
// exactly ORVANE_GOVERNANCE.
bool is_treasury_output(const core::Address& recipient, core::ByteSpan lock_data);

// The saturating sum of the unspent treasury outputs.
core::u128 treasury_balance(const storage::ChainState& state);

// Checks a TreasuryWithdraw that a block at `height` is to carry against the ledger, the
// treasury balance and the chain state's outputs (`utxos`, of which only unspent entries count).
// The first failing rule is a GovernanceError whose message is the rule's text; the ledger is not
// changed.
[[nodiscard]] core::Result<TreasuryWithdrawal> validate_treasury_withdrawal(
    const GovernanceLedger& ledger, const core::Transaction& tx, std::uint64_t height,
    core::u128 treasury_balance, const storage::UtxoMap& utxos);

}  // namespace orvane::governance
