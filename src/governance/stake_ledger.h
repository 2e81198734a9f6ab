// The stake ledger: the staking vault with the companions the fold keeps beside it (applied
// Stake ids, the stake-lock index, the ledger's position), and the per-block fold that moves it
// along the chain. The ledger is a function of the chain alone: folding a block live or reaching
// it by replaying stored blocks gives the same ledger.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/crypto/hash.h"
#include "core/records/address.h"
#include "core/records/block.h"
#include "core/records/dropped_set.h"
#include "core/records/collections.h"
#include "core/records/transaction_payloads.h"
#include "governance/staking_vault.h"
#include "storage/chain_state.h"
#include "storage/storage.h"

namespace orvane::governance {

// One stake-locked output made by an applied Stake transaction.
struct StakeLockEntry {
  u128 amount = 0;                  // the output's amount
  core::Address owner;              // the Stake transaction's sender, not the output's recipient
  std::uint64_t unlock_height = 0;  // the height carried by the output's stake lock

  friend bool operator==(const StakeLockEntry&, const StakeLockEntry&) = default;
};

// (transaction id, output index) -> entry.
using StakeLockIndex = std::map<storage::OutPoint, StakeLockEntry>;
// Delegator -> delegate: the governance ledger's delegation map, which the fold also keeps.
using Delegations = std::map<core::Address, core::Address>;

// Blocks between two ledger checkpoints, and between two forced rebuilds.
inline constexpr std::uint64_t kStakeCheckpointInterval = 1'000;
// While the ledger is dirty, every this many blocks it is rebuilt.
inline constexpr std::uint64_t kDirtyRebuildInterval = 16;

struct StakeLedger {
  StakingVault vault;
  std::set<core::Hash> applied_stake_txs;  // ids of Stake transactions already applied
  StakeLockIndex stake_lock_index;
  std::uint64_t height = 0;  // the block the ledger was last brought to
  core::Hash tip;
  bool dirty = false;  // set when a rebuild fell back to the anchor vault

  friend bool operator==(const StakeLedger&, const StakeLedger&) = default;
};

// What the fold asks of the consensus engine about slash evidence.
class SlashEvidenceJudge {
 public:
  virtual ~SlashEvidenceJudge() = default;
  // The identity of a piece of evidence; all zero when a header is missing.
  virtual core::Hash evidence_id(const core::SlashEvidencePayload& evidence) const = 0;
  // Whether the two headers really convict the offender (DoubleSign and ForkAttack).
  virtual bool verify_slash_evidence(const core::SlashEvidencePayload& evidence) const = 0;
  // Whether the address's validator registration has lapsed at the height (Downtime).
  virtual bool registration_lapsed(const core::Address& address, std::uint64_t height) const = 0;
};

// What a fold reads and writes besides the ledger.
struct StakeFoldEnv {
  // The chain state's outputs, spent ones included, naming who paid a burn; null without a
  // chain state.
  const storage::UtxoMap* utxos = nullptr;
  const SlashEvidenceJudge* judge = nullptr;
  Delegations* delegations = nullptr;  // null: delegations are not kept
};

// Folds one block into the ledger, acting only on the transactions the chain state admitted
// (`dropped` holds the positions of the others). Returns the slashes it applied, in block order: the
// live chain also credits them (credit_slash_rewards) and records each offense with the
// consensus engine; a replay drops them. Every failure inside is absorbed.
std::vector<SlashOutcome> fold_stake_ledger(StakeLedger& ledger, const core::Block& block,
                                            const core::DroppedSet& dropped,
                                            const StakeFoldEnv& env);

// The effects of slashes that only the live chain produces: the burned shares join the burned
// total and each reporter reward its reporter's unlocked rewards (both saturating).
void credit_slash_rewards(const std::vector<SlashOutcome>& slashes, u128& burned_total,
                          core::AddressAmountMap& unlocked_rewards);

// Whether a block that has just joined the chain needs a rebuild rather than a fold: it does not
// follow the ledger's position, its height is a multiple of 1,000, or the ledger is dirty and the
// height a multiple of 16.
bool stake_rebuild_needed(const StakeLedger& ledger, const core::BlockHeader& header);

// A rebuild of the ledger through the given block (the runtime's rebuild_stake_ledger): the
// slashes of that block on success, none on failure.
using StakeRebuild =
    std::function<std::optional<std::vector<SlashOutcome>>(const core::Hash& target)>;

struct StakeUpdate {
  bool advanced = false;  // false only when a rebuild failed: the position stays for a retry
  bool rebuilt = false;
  // The block's slashes, for the live-only effects; produced once whichever path was taken.
  std::vector<SlashOutcome> live_slashes;
  // The store's refusal of the obsolete keys' removal; the ledger in memory moved on regardless,
  // and the caller raises it as a store failure. (A rebuild's own writes are the rebuild's.)
  std::optional<core::CoreError> store_error;
};

// Keeps the ledger in step with a block just applied to the chain state and stored: folds it,
// or rebuilds through it (the block is then not folded a second time), moves the position to
// it and deletes the obsolete staking keys. The caller publishes its views after an advance.
[[nodiscard]] StakeUpdate update_staking_after_block(StakeLedger& ledger, const core::Block& block,
                                                     const core::DroppedSet& dropped,
                                                     const StakeFoldEnv& env,
                                                     const storage::Storage* store,
                                                     const StakeRebuild& rebuild);

// After a snapshot import has installed its vault: the ledger stands at the snapshot's block.
// The obsolete keys' removal is the result (remove_obsolete_staking_keys).
[[nodiscard]] core::Result<void> clear_persisted_staking_state(StakeLedger& ledger,
                                                               std::uint64_t height,
                                                               const core::Hash& tip,
                                                               const storage::Storage* store);

}  // namespace orvane::governance
