/*
 * Recognises treasury outputs, sums them, and checks a withdrawal transaction against the passed
 * proposal it names. The sum and the check of the inputs share one predicate, so what counts as
 * balance is also what may be spent. The check settles the proposal first, then holds the outputs
 * to its execution data, then looks at the inputs and the balance. The caller supplies the balance
 * and the outputs map, which should describe the same chain state.
 */
#include "governance/treasury.h"

#include <string_view>

#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/rules/lock_data.h"

namespace orvane::governance {

namespace {

std::unexpected<core::CoreError> refuse(std::string_view message) {
  return core::fail(core::CoreError::governance_error(std::string(message)));
}

// Built once: the balance asks for it once per output of the whole chain.
const core::Address& treasury() {
  static const core::Address address = core::treasury_address();
  return address;
}

}  // namespace

bool is_treasury_output(const core::Address& recipient, core::ByteSpan lock_data) {
  // Both tests matter: coins at the treasury address under other lock data are outside the
  // balance, though the circulating supply still leaves them out.
  return recipient == treasury() && core::lock_data_is(lock_data, core::ORVANE_GOVERNANCE);
}

core::u128 treasury_balance(const storage::ChainState& state) {
  core::u128 balance = 0;
  for (const auto& [key, entry] : state.utxos) {
    if (entry.spent || !is_treasury_output(entry.recipient, entry.lock_data)) continue;
    balance = core::saturating_add(balance, entry.amount.value);
  }
  return balance;
}

core::Result<TreasuryWithdrawal> validate_treasury_withdrawal(const GovernanceLedger& ledger,
                                                              const core::Transaction& tx,
                                                              std::uint64_t height,
                                                              core::u128 treasury_balance,
                                                              const storage::UtxoMap& utxos) {
  const auto* withdraw = tx.tx_type.get_if<core::TransactionType::TreasuryWithdraw>();
  if (withdraw == nullptr) return refuse("not a treasury withdrawal");
  // The payload serves only as the proposal's key; target and amount come from the proposal, and
  // the transaction's outputs must match them.
  auto found = ledger.proposals.find(withdraw->payload);
  if (found == ledger.proposals.end()) return refuse("proposal not found");
  const OnChainProposal& proposal = found->second;
  if (proposal.status != ProposalStatus::Passed) return refuse("proposal is not Passed");
  // Written as a difference so that a settled height near the top of u64 cannot wrap the lock.
  if (height < proposal.settled_height ||
      height - proposal.settled_height < kTreasuryTimeLockBlocks) {
    return refuse("treasury execution time lock not elapsed");
  }
  if (!may_withdraw_treasury(proposal.kind))
    return refuse("proposal kind cannot withdraw treasury");
  auto execution = TreasuryExecutionData::from_bytes(proposal.execution_data);
  if (!execution) return refuse("invalid execution data");
  auto target = core::Address::from_str(execution->target);
  if (!target) return refuse("invalid target address");
  if (tx.outputs.empty() || tx.outputs.size() > 2) {
    return refuse("withdrawal must have one payout output plus an optional treasury change output");
  }
  // Output order is fixed: the payout comes first, any change second.
  if (tx.outputs[0].recipient != *target) {
    return refuse("output recipient does not match proposal target");
  }
  // Widened before multiplying, so the product from whole coins to base units is formed in 128
  // bits.
  const core::u128 payout = core::u128{execution->amount_raw} * core::kBaseUnitsPerCoin;
  if (tx.outputs[0].amount.value != payout) {
    return refuse("output amount does not match proposal amount");
  }
  if (tx.outputs.size() == 2) {
    if (tx.outputs[1].recipient != treasury()) {
      return refuse("treasury change output must pay the treasury");
    }
    // Without the marker the change would no longer be a treasury output and would drop out of the
    // balance.
    if (!core::lock_data_is(tx.outputs[1].lock_data, core::ORVANE_GOVERNANCE)) {
      return refuse("treasury change output must keep the governance marker");
    }
  }
  // Only unspent entries count: a spent output leaves the map (or, brought by an earlier state
  // image, stays in it with its flag set for a while).
  bool spends_treasury = !tx.inputs.empty();
  // The flag can only fall from true to false, so a single unknown, spent or foreign input refuses
  // the whole transaction. It starts false without inputs, since the loop would then find nothing
  // to object to.
  for (const core::TxInput& input : tx.inputs) {
    auto spent = utxos.find({input.prev_tx_hash, input.output_index});
    spends_treasury = spends_treasury && spent != utxos.end() && !spent->second.spent &&
                      is_treasury_output(spent->second.recipient, spent->second.lock_data);
  }
  if (!spends_treasury) return refuse("withdrawal must spend treasury utxos");
  // Both sides are in base units; a balance equal to the payout is enough.
  if (treasury_balance < payout) return refuse("insufficient treasury balance");
  return TreasuryWithdrawal{execution->target, found->first, execution->amount_raw};
}

}  // namespace orvane::governance
