#include "governance/stake_ledger.h"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "core/records/amount.h"
#include "core/rules/lock_data.h"
#include "governance/detail/log.h"
#include "governance/stake_checkpoint.h"

namespace orvane::governance {

namespace {

using core::TransactionType;

// "[0a, ff, 31, 07]": the first four payload bytes, as log lines show an address.
std::string first_four(const core::Address& address) {
  const core::AddressPayload payload = address.payload();
  return fmt::format("[{:02x}, {:02x}, {:02x}, {:02x}]", payload[0], payload[1], payload[2],
                     payload[3]);
}

std::string whole_coins(u128 amount) {
  return core::u128_to_decimal(amount / core::kBaseUnitsPerCoin);
}

// Spending a stake-locked output at or after its unlock height releases its amount from the
// stake of whoever staked it. Gives the amount of the stake-locked coins the transaction spends.
u128 release_spent_stake_locks(StakeLedger& ledger, const core::Transaction& tx, std::uint64_t h) {
  u128 spent = 0;
  for (const core::TxInput& input : tx.inputs) {
    auto it = ledger.stake_lock_index.find({input.prev_tx_hash, input.output_index});
    if (it == ledger.stake_lock_index.end()) continue;
    const StakeLockEntry entry = it->second;
    ledger.stake_lock_index.erase(it);
    spent = core::saturating_add(spent, entry.amount);
    // A stake a slash took whole, or none of it unlocked at this height, has nothing to release:
    // the refusal leaves the vault as it is, as on every node folding the block.
    if (h >= entry.unlock_height) (void)ledger.vault.unstake(entry.owner, h, entry.amount);
  }
  return spent;
}

// A Stake stakes exactly what its stake-locked outputs carry, and for no longer than they stay
// locked. The payload's amount is a claim the chain state never checked against any coins, so a
// Stake without such outputs stakes nothing; its lock length is a claim too: the deposit is
// locked only as long as the earliest of its coins, so that spending them once they are free
// always finds the deposit unlocked and releases it, and its tier is the lock the coins really
// carry from this block on.
void fold_stake(StakeLedger& ledger, const core::Transaction& tx,
                const TransactionType::Stake& stake, std::uint64_t h) {
  if (!tx.sender) return;
  u128 amount = 0;
  std::uint64_t earliest_unlock = UINT64_MAX;
  for (const core::TxOutput& out : tx.outputs) {
    auto unlock = core::parse_stake_lock(out.lock_data);
    if (!unlock || out.amount.value == 0) continue;
    amount = core::saturating_add(amount, out.amount.value);
    earliest_unlock = std::min(earliest_unlock, *unlock);
  }
  if (amount == 0) return;
  const std::uint64_t coins_locked_for = earliest_unlock > h ? earliest_unlock - h : 0;
  const std::uint64_t lock_blocks = std::min(stake.payload.lock_blocks, coins_locked_for);
  const core::Hash id = tx.hash();
  if (!ledger.applied_stake_txs.insert(id).second) return;
  if (!ledger.vault.add_stake(*tx.sender, amount, lock_blocks, h)) {
    ledger.applied_stake_txs.erase(id);
    return;
  }
  for (std::size_t i = 0; i < tx.outputs.size(); ++i) {
    const core::TxOutput& out = tx.outputs[i];
    auto unlock = core::parse_stake_lock(out.lock_data);
    if (!unlock || out.amount.value == 0) continue;
    ledger.stake_lock_index[{id, static_cast<std::uint32_t>(i)}] =
        StakeLockEntry{out.amount.value, *tx.sender, *unlock};
  }
}

// An Unstake releases unlocked stake up to what it pays back to its sender. The stake-locked
// outputs it spends have released their own stake already (an Unstake is a spend like any
// other, or coins taken out of the lock would keep their weight); only the part of the payment
// that those coins do not cover is taken from the sender's other unlocked deposits.
void fold_unstake(StakeLedger& ledger, const core::Transaction& tx, std::uint64_t h,
                  u128 stake_locked_spent) {
  if (!tx.sender) return;
  u128 amount = 0;
  for (const core::TxOutput& out : tx.outputs) {
    if (out.recipient == *tx.sender) amount = core::saturating_add(amount, out.amount.value);
  }
  amount = saturating_sub(amount, stake_locked_spent);
  // A sender with no stake, or none of it unlocked, releases nothing: the refusal leaves the vault
  // as it is, the same on every node.
  if (amount != 0) (void)ledger.vault.unstake(*tx.sender, h, amount);
}

void fold_delegation(const core::Transaction& tx, const TransactionType::DelegateVote& vote,
                     Delegations* delegations) {
  if (!tx.sender || delegations == nullptr) return;
  if (vote.payload.delegate != *tx.sender) {
    (*delegations)[*tx.sender] = vote.payload.delegate;
  } else {
    delegations->erase(*tx.sender);
  }
}

struct Penalty {
  std::uint64_t basis_points;
  std::optional<core::Address> reporter;
};

std::optional<SlashOutcome> fold_slash_evidence(StakeLedger& ledger, const core::Transaction& tx,
                                                const core::SlashEvidencePayload& evidence,
                                                std::uint64_t h, const SlashEvidenceJudge& judge) {
  if (tx.sender == evidence.offender) return std::nullopt;
  if (ledger.vault.staked_amount(evidence.offender) == 0) return std::nullopt;
  const core::Hash id = judge.evidence_id(evidence);
  std::optional<Penalty> penalty;
  switch (evidence.offense) {
    case core::SlashOffense::Downtime:
      if (judge.registration_lapsed(evidence.offender, h) &&
          ledger.vault.downtime_slash_allowed(evidence.offender, h)) {
        penalty = Penalty{100, std::nullopt};
      }
      break;
    case core::SlashOffense::DoubleSign:
    case core::SlashOffense::ForkAttack:
      if (!ledger.vault.has_seen_evidence(id) && judge.verify_slash_evidence(evidence)) {
        const std::uint64_t points =
            evidence.offense == core::SlashOffense::DoubleSign ? 10'000 : 5'000;
        penalty = Penalty{points, tx.sender};
      }
      break;
  }
  if (!penalty) return std::nullopt;
  auto outcome = ledger.vault.apply_slash(evidence.offender, penalty->basis_points,
                                          penalty->reporter, evidence.offense, h, id);
  if (!outcome) return std::nullopt;
  runtime_log()->warn("SLASH {} on {}: -{} ORVANE (burn {}, reporter {}), stake left {}",
                      offense_name(outcome->offense), first_four(outcome->offender),
                      whole_coins(outcome->slashed), whole_coins(outcome->burned),
                      whole_coins(outcome->reporter_reward), whole_coins(outcome->remaining_stake));
  return outcome;
}

// A burn settles the whole debt of each of its payers that it covers, in payer order; a debt
// larger than what is left of the burn stays whole.
void settle_forfeits(StakeLedger& ledger, const core::Transaction& tx,
                     const storage::UtxoMap* utxos) {
  u128 burned = 0;
  for (const core::TxOutput& out : tx.outputs) {
    if (out.recipient.is_gas_burn()) burned = core::saturating_add(burned, out.amount.value);
  }
  if (burned == 0) return;

  std::vector<core::Address> payers;
  auto add_payer = [&payers](const core::Address& a) {
    if (std::find(payers.begin(), payers.end(), a) == payers.end()) payers.push_back(a);
  };
  if (tx.sender) add_payer(*tx.sender);
  if (utxos != nullptr) {
    for (const core::TxInput& input : tx.inputs) {
      auto it = utxos->find({input.prev_tx_hash, input.output_index});
      if (it != utxos->end()) add_payer(it->second.recipient);
    }
  }
  for (const core::Address& payer : payers) {
    const u128 owed = ledger.vault.outstanding_forfeit(payer);
    if (owed == 0 || owed > burned) continue;
    ledger.vault.take_forfeit(payer);
    burned -= owed;
    runtime_log()->info("Slashing forfeiture settled for {}: {} raw burned", first_four(payer),
                        core::u128_to_decimal(owed));
  }
}

// Nothing judges evidence when no judge is given.
class RejectingJudge final : public SlashEvidenceJudge {
 public:
  core::Hash evidence_id(const core::SlashEvidencePayload&) const override { return {}; }
  bool verify_slash_evidence(const core::SlashEvidencePayload&) const override { return false; }
  bool registration_lapsed(const core::Address&, std::uint64_t) const override { return false; }
};

}  // namespace

std::vector<SlashOutcome> fold_stake_ledger(StakeLedger& ledger, const core::Block& block,
                                            const core::DroppedSet& dropped,
                                            const StakeFoldEnv& env) {
  static const RejectingJudge kRejectingJudge;
  const SlashEvidenceJudge& judge = env.judge != nullptr ? *env.judge : kRejectingJudge;
  const std::uint64_t h = block.header.height;

  std::vector<SlashOutcome> slashes;
  for (std::size_t i = 0; i < block.transactions.size(); ++i) {
    // The dropped ones never took effect.
    if (dropped.contains(i)) continue;
    const core::Transaction& tx = block.transactions[i];
    const u128 stake_locked_spent = release_spent_stake_locks(ledger, tx, h);
    if (auto* stake = tx.tx_type.get_if<TransactionType::Stake>()) {
      fold_stake(ledger, tx, *stake, h);
    } else if (tx.tx_type.is<TransactionType::Unstake>()) {
      fold_unstake(ledger, tx, h, stake_locked_spent);
    } else if (auto* vote = tx.tx_type.get_if<TransactionType::DelegateVote>()) {
      fold_delegation(tx, *vote, env.delegations);
    } else if (auto* evidence = tx.tx_type.get_if<TransactionType::SlashEvidence>()) {
      if (auto outcome = fold_slash_evidence(ledger, tx, *evidence->payload, h, judge)) {
        slashes.push_back(std::move(*outcome));
      }
    }
  }

  if (!ledger.vault.forfeits.empty()) {
    for (std::size_t i = 0; i < block.transactions.size(); ++i) {
      if (dropped.contains(i) || block.transactions[i].is_coinbase()) continue;
      settle_forfeits(ledger, block.transactions[i], env.utxos);
    }
  }
  return slashes;
}

void credit_slash_rewards(const std::vector<SlashOutcome>& slashes, u128& burned_total,
                          core::AddressAmountMap& unlocked_rewards) {
  for (const SlashOutcome& s : slashes) {
    burned_total = core::saturating_add(burned_total, s.burned);
    if (s.reporter_reward != 0 && s.reporter) {
      u128& entry = unlocked_rewards[*s.reporter];
      entry = core::saturating_add(entry, s.reporter_reward);
    }
  }
}

bool stake_rebuild_needed(const StakeLedger& ledger, const core::BlockHeader& header) {
  const std::uint64_t h = header.height;
  return header.parent_hash != ledger.tip || h % kStakeCheckpointInterval == 0 ||
         ledger.height + 1 != h || (ledger.dirty && h % kDirtyRebuildInterval == 0);
}

StakeUpdate update_staking_after_block(StakeLedger& ledger, const core::Block& block,
                                       const core::DroppedSet& dropped, const StakeFoldEnv& env,
                                       const storage::Storage* store, const StakeRebuild& rebuild) {
  StakeUpdate update;
  const core::Hash hash = block.header.hash();
  if (stake_rebuild_needed(ledger, block.header)) {
    // The rebuild folds this block too; folding it again would release its unstakes twice.
    auto slashes = rebuild ? rebuild(hash) : std::nullopt;
    if (!slashes) return update;
    update.rebuilt = true;
    update.live_slashes = std::move(*slashes);
  } else {
    update.live_slashes = fold_stake_ledger(ledger, block, dropped, env);
  }
  update.advanced = true;
  ledger.height = block.header.height;
  ledger.tip = hash;
  if (auto removed = remove_obsolete_staking_keys(store); !removed) {
    update.store_error = std::move(removed.error());
  }
  return update;
}

core::Result<void> clear_persisted_staking_state(StakeLedger& ledger, std::uint64_t height,
                                                 const core::Hash& tip,
                                                 const storage::Storage* store) {
  ledger.height = height;
  ledger.tip = tip;
  return remove_obsolete_staking_keys(store);
}

}  // namespace orvane::governance
