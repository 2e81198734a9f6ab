// ChainState: the node's one in-memory record of the chain as of its tip (unspent outputs,
// contracts and their storage, applied transactions, the app-miner activity and step
// bookkeeping, height and state root) with the handle of the store it persists itself in.
//
// Every map and set is ordered, so whatever is built, encoded or listed from them comes out the
// same on every node and in every run.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/rules/activity_ledger.h"
#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/records/block.h"
#include "core/records/dropped_set.h"
#include "core/base/bytes.h"
#include "core/records/collections.h"
#include "core/records/contract.h"
#include "core/base/error.h"
#include "core/crypto/hash.h"
#include "core/records/utxo.h"
#include "storage/activity_maps.h"
#include "storage/contract_runs.h"
#include "storage/output_changes.h"
#include "storage/outputs_by_owner.h"
#include "storage/storage.h"

namespace orvane::storage {

namespace detail {
class StateJournal;
}

// (creating transaction, output index): the key of an output.
using OutPoint = std::pair<core::Hash, std::uint32_t>;

// The order of std::pair's own comparison (the hash's bytes as unsigned bytes, first to last, then
// the index), worked out eight bytes at a time: a commit and every look-up of an input walk the
// output map, and a call to a byte compare at each node of the walk was most of a commit's time.
struct OutPointLess {
  static std::uint64_t word(const core::Hash& hash, std::size_t at) noexcept {
    std::uint64_t value;
    std::memcpy(&value, hash.bytes.data() + at, sizeof value);
    if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
    return value;
  }
  bool operator()(const OutPoint& a, const OutPoint& b) const noexcept {
    for (std::size_t at = 0; at < a.first.bytes.size(); at += 8) {
      const std::uint64_t x = word(a.first, at);
      const std::uint64_t y = word(b.first, at);
      if (x != y) return x < y;
    }
    return a.second < b.second;
  }
};

using UtxoMap = std::map<OutPoint, core::UtxoEntry, OutPointLess>;
using OutputsByOwner = OutputsByOwnerOf<OutPoint, OutPointLess, UtxoMap>;
using BlockHeightMap = std::map<core::Hash, std::uint64_t>;
using core::ContractMap;
using core::ContractStorageMap;  // (contract, storage key) -> stored value
using core::DroppedSet;

struct GasBurnRecord {
  core::Hash tx_hash;
  core::Amount amount;
  std::uint64_t block_height = 0;

  friend bool operator==(const GasBurnRecord&, const GasBurnRecord&) = default;
};

// The one state leaf whose digest is the state root.
struct StateLeaf {
  core::Bytes key;
  core::Bytes value;
  core::Hash digest;

  friend bool operator==(const StateLeaf&, const StateLeaf&) = default;
};

// What a committed block did: the state's new root, the gas its contract settlements burned,
// its height, and the positions in the block of the transactions that the chain state dropped.
// Whatever acts on a block's transactions after the commit acts only on those not dropped.
// Among the dropped, those refused for an unpaid forfeit, among the kinds that need a sender
// proof those whose proof did not hold, and the step vouchers whose key is no validator's in
// force: the block's admission record, which a store that takes the block later (a
// reorganisation's commit) writes beside it.
struct BlockCommitOutcome {
  core::Hash state_root;
  core::Amount gas_burned;
  std::uint64_t height = 0;
  DroppedSet dropped;
  DroppedSet forfeit_refused;
  DroppedSet proof_failed;
  DroppedSet voucher_refused;
  // What became of each contract transaction, in block order, the dropped ones included.
  ContractRuns contract_runs;

  friend bool operator==(const BlockCommitOutcome&, const BlockCommitOutcome&) = default;
};

// The activity state and the state root as they stood at the snapshot anchor; each copy absent
// until saved.
struct AnchorBaseline {
  std::optional<core::AddressAmountMap> pending_step_unlocks;
  std::optional<core::ActivityLedger> activity_ledger;
  std::optional<core::ActivityActionCounts> activity_action_counts;
  std::optional<core::HashU64Map> activity_report_credited;
  std::optional<StepDeviceDay> step_device_day;
  std::optional<core::AppliedStepKeys> applied_step_keys;
  std::optional<core::InviteDevices> invite_devices;
  std::optional<core::AppliedInviteDevices> applied_invite_devices;
  std::optional<core::HashSet> seen_txs;
  // The snapshot carries the anchor's root but not the leaf it came from, so nothing above the
  // anchor can give it back.
  std::optional<core::Hash> state_root;

  friend bool operator==(const AnchorBaseline&, const AnchorBaseline&) = default;
};

// What a list that keeps only its newest entries looked like before a block: its length, and the
// entries its cap dropped from the front while the block ran, oldest first. Before the block it
// was those entries followed by the list as it is after, cut to that length.
template <class T>
struct ListPriors {
  std::uint64_t length = 0;
  std::vector<T> dropped;

  friend bool operator==(const ListPriors&, const ListPriors&) = default;
};

// What the contract runs of a block changed, as it stood before the block: each contract record,
// storage entry and output they touched (none where there was none, as for every output their
// transfers and gas settlement created), and the contract logs and gas burn records.
struct ContractPriors {
  std::map<core::Address, std::optional<core::ContractMeta>> contracts;
  std::map<ContractStorageMap::key_type, std::optional<core::Bytes>> storage;
  std::map<OutPoint, std::optional<core::UtxoEntry>> outputs;
  ListPriors<core::ContractLog> logs;
  ListPriors<GasBurnRecord> burns;

  friend bool operator==(const ContractPriors&, const ContractPriors&) = default;
};

// What one block changed that no rule reversing its transactions can give back exactly, as it
// stood before the block: each activity ledger entry, action count and pending step unlock the
// block touched (none where there was none), the state root and leaf, and what its contract runs
// changed. A credit that moves an entry to a new day forgets the day it moved from, an unlock
// refunded at today's rate is not the one it paid, the leaf a block replaced is gone, and a
// contract run's effects follow no rule at all; undoing the block puts these back instead.
struct BlockPriors {
  std::map<core::Address, std::optional<core::ActivityEntry>> ledger;
  std::map<core::ActivityActionKey, std::optional<std::uint64_t>> action_counts;
  std::map<core::Address, std::optional<core::u128>> pending_step_unlocks;
  core::Hash state_root;
  std::optional<StateLeaf> leaf;  // the leaf before the block; kept only when the block replaced it
  // Kept for every block with a contract transaction; none for any other, and for the blocks
  // recorded before contract runs were kept, whose undo cannot take their runs back.
  std::optional<ContractPriors> contract;
  // The entries of the outputs the block spent, as they stood before it, in the order it spent
  // them: what its undo puts back. Held here until the block's batch is written; from then on its
  // own row of the store holds them (`spent_outputs_stored`), read back only by an undo, so memory
  // keeps no spent output of any block.
  std::vector<core::UtxoEntry> spent_outputs;
  bool spent_outputs_stored = false;

  // Where the spent outputs are held (in memory or in their row) says nothing of what the block
  // changed: two nodes that applied the same block compare equal whichever has written it.
  friend bool operator==(const BlockPriors& a, const BlockPriors& b) {
    return a.ledger == b.ledger && a.action_counts == b.action_counts &&
           a.pending_step_unlocks == b.pending_step_unlocks && a.state_root == b.state_root &&
           a.leaf == b.leaf && a.contract == b.contract &&
           (a.spent_outputs_stored || b.spent_outputs_stored || a.spent_outputs == b.spent_outputs);
  }
};

// The priors of the latest blocks kept for an undo, by block height: as deep as a reorganisation
// undoes blocks (fork choice takes branches forking up to 1,000 blocks below the tip, and the
// switch undoes down to the ledger checkpoint at or below the fork). An undo deeper than this
// falls back to reversing the transactions by rule.
inline constexpr std::uint64_t kKeptBlockPriors = 1'200;
using BlockPriorsByHeight = std::map<std::uint64_t, BlockPriors>;
// The outputs each of the latest kKeptBlockPriors blocks spent, by block height.
using SpendsByHeight = std::map<std::uint64_t, std::vector<OutPoint>>;

// The nine activity and step maps are its ActivityMaps base: code names each as a member of the
// state, and what handles them together walks their one list.
struct ChainState : ActivityMaps {
  // The unspent outputs. A block that spends an output takes its entry out of the map into the
  // block's priors, which its undo gives back: the map follows the live state, not the chain's
  // history. (A state image written before held spent entries here with `spent` set; those stay
  // until no undo can reach the block that spent them, and an undo clears their flag.)
  UtxoMap utxos;
  // The keys of such spent entries still in `utxos`, under the height of the block that spent
  // them; they leave the map when a block kKeptBlockPriors higher is applied.
  SpendsByHeight recent_spends;
  // The ids of the applied coinbase and dividend transactions that created outputs: a
  // transaction whose id already made outputs is refused, spent ones included, and the outputs of
  // these may all be spent and gone from `utxos`. A repeat of any other kind is refused before
  // that rule looks (the outputs it names are spent or gone, or it is among the applied
  // transactions), so only these ids need keeping once their outputs are gone. About one per
  // block, where the outputs spent are many. Beside them, those of them whose spent entries,
  // brought with `spent` set by an earlier state image, have since left `utxos`.
  core::HashSet minted_output_ids;
  core::HashSet pruned_minted_ids;
  // The keys of `utxos` changed since the RPC views last took them (noted where the journal is).
  OutputChanges output_changes;
  // The unspent outputs by recipient, from the first balance asked on (noted where the journal
  // is). A cache of `utxos` that a read may bring up to date, hence mutable; like the rest of the
  // state it is used by its owner's thread alone.
  mutable OutputsByOwner outputs_by_owner;
  BlockHeightMap block_heights;
  core::AddressAmountMap outstanding_forfeits;
  // The validators whose key may sign the step vouchers of the next block: those the consensus
  // registry holds at its height. Like the forfeits it lives outside the chain, so whoever applies
  // a block sets it first; a voucher signed by any other key credits nothing.
  std::set<core::Address> step_voucher_signers;
  ContractMap contracts;
  ContractStorageMap contract_storage;
  std::deque<core::ContractLog> contract_logs;  // oldest first
  std::deque<GasBurnRecord> gas_burn_records;   // oldest first
  core::HashSet seen_txs;
  std::uint64_t height = 0;  // of the last applied block; 0 also after genesis
  core::Hash state_root;     // all zero when there is no state leaf
  std::optional<Storage> storage;
  std::optional<StateLeaf> zelvance_accumulator;
  core::Hash current_contract_tx;
  std::uint32_t contract_output_counter = 0;
  AnchorBaseline anchor_baseline;
  std::optional<core::Address> activity_contract;
  // Whether the store's contract trees may differ from `contracts` and `contract_storage` by more
  // than the entries the open journal noted: set by whatever replaces the maps, and by a contract
  // change made with no journal open. Persistence then rewrites both trees and clears it;
  // otherwise it writes the noted entries alone.
  bool contracts_dirty = false;
  // How apply_block writes a block's batch: synced, except while the node applies a run of
  // blocks whose batches it gathers and ends with one Storage::sync, their one synced write. Each
  // block's batch stays whole either way, so a kill or a power loss before that sync takes back
  // whole blocks at the tail and nothing else.
  Durability commit_durability = Durability::kSynced;
  // Whether the store holds the nine activity and step maps entry by entry, as they are in memory
  // before the changes of the commit under way; until then persistence writes them whole.
  bool activity_entries_stored = false;
  // Open while a commit or an undo changes the state in place, so that a failed write can put it
  // back; none otherwise.
  detail::StateJournal* journal = nullptr;
  // Of the latest kKeptBlockPriors blocks applied; persisted, so an undo after a restart finds them.
  BlockPriorsByHeight block_priors;
  // Whether the store holds `block_priors` one row per height, as they are in memory before the
  // changes of the commit under way; until then persistence writes them all.
  bool block_priors_stored = false;
  // Open while a block is applied: where the places that change the activity ledger, the action
  // counts and the pending step unlocks note what they change first, and where the entries of
  // the outputs it spends go. None otherwise.
  BlockPriors* recording_priors = nullptr;

  // An empty state without storage.
  ChainState() = default;
  // There is one chain state per node: it moves to its owner and is copied only by clone().
  ChainState& operator=(const ChainState&) = delete;
  ChainState(ChainState&&) = default;
  ChainState& operator=(ChainState&&) = default;

  // An exact copy, sharing the store, with no journal open: what a write path that replaces most
  // of the state keeps, to put it back when its write fails.
  ChainState clone() const;

  // Writes the block under its own header height into `blocks`; without storage, nothing.
  // A failed write is its StorageError.
  Result<void> put_block(const core::Block& block) const;
  // The stored block of that height (current layout, else converted from the legacy one), or
  // none when there is no storage or no such key. A damaged store is a failure, never "absent":
  // a failed read is its StorageError ("Get error: {}"), and bytes that decode under neither
  // layout are a SerializationError "stored block at height {} decodes under neither layout
  // ({} bytes)".
  Result<std::optional<core::Block>> read_block(std::uint64_t height) const;
  // read_block with every failure read as none, for the start-up replay, which treats a block it
  // cannot read like a missing one.
  std::optional<core::Block> get_block(std::uint64_t height) const;
  // The highest 8-byte key of `blocks` read as a height; 0 without storage or when there is
  // none. A failed scan is its StorageError ("Iterator error: {}").
  Result<std::uint64_t> read_max_stored_block_height() const;
  // read_max_stored_block_height with a failed scan read as 0.
  std::uint64_t max_stored_block_height() const;

  // Whether a transaction with that id made outputs that are still held or were spent: such an
  // id is refused for any transaction that creates outputs. `place` is the first key at or above
  // (id, 0), which the caller has looked up.
  bool outputs_exist(const core::Hash& id, UtxoMap::const_iterator place) const {
    return (place != utxos.end() && place->first.first == id) || minted_output_ids.contains(id);
  }

  // Copies of the entries not marked spent, in output order.
  std::vector<core::UtxoEntry> unspent_utxos() const;
  // Empties `utxos` and what is kept of spent outputs, then inserts every unspent entry of the
  // list under its own key, a later entry replacing an earlier one; spent entries are dropped.
  void replace_utxos(const std::vector<core::UtxoEntry>& entries);

  // Wholesale setters: the store no longer matches the maps entry by entry, so the next persist
  // writes them whole.
  void set_seen_txs(core::HashSet value) { replace_map(seen_txs, std::move(value)); }
  void set_pending_step_unlocks(core::AddressAmountMap value) {
    replace_map(pending_step_unlocks, std::move(value));
  }
  void set_activity_ledger(core::ActivityLedger value) {
    replace_map(activity_ledger, std::move(value));
  }
  void set_activity_action_counts(core::ActivityActionCounts value) {
    replace_map(activity_action_counts, std::move(value));
  }
  void set_activity_report_credited(core::HashU64Map value) {
    replace_map(activity_report_credited, std::move(value));
  }
  void set_step_device_day(StepDeviceDay value) { replace_map(step_device_day, std::move(value)); }
  void set_invite_devices(core::InviteDevices value) {
    replace_map(invite_devices, std::move(value));
  }
  // All nine activity and step maps at once.
  void replace_activity_maps(ActivityMaps value) {
    static_cast<ActivityMaps&>(*this) = std::move(value);
    activity_entries_stored = false;
  }
  ActivityMaps& activity_maps() { return *this; }
  const ActivityMaps& activity_maps() const { return *this; }
  void set_outstanding_forfeits(core::AddressAmountMap value) {
    outstanding_forfeits = std::move(value);
  }

  // Both contract maps as rows in map order, with a copy of `contract_logs`.
  core::ContractStateBlob contract_state_blob() const;
  // Takes the blob's logs as `contract_logs` and its rows as the two contract maps (a later row
  // for the same key wins), and marks the contracts dirty so the next persist rewrites them.
  void install_contract_state_blob(core::ContractStateBlob blob);

  // Copies the nine live activity and step maps and the state root into `anchor_baseline`.
  void save_anchor_activity_state();

  // 0 when the address has no pending step unlock.
  core::u128 pending_step_unlock_of(const core::Address& address) const;

  // What a commit adds to the block's batch for the ledgers kept beside the chain state, once
  // the block is applied in memory and before anything is written; `state` is the state after
  // the block. A failure refuses the block: the commit returns it with the state put back.
  using BesideWrites = std::function<Result<void>(
      const ChainState& state, const BlockCommitOutcome& outcome, WriteBatch& batch)>;

  // Commits an accepted block: applies it, then writes the block, the persisted state and what
  // `beside` adds in one atomic batch. Fails, changing nothing, when a coinbase mints more than
  // the reward or breaks the reward split; a failed write, or a failure of `beside`, is returned
  // as it is, with the state put back as it was before the call, which is the state the store
  // still holds. Without storage the state is put back only when `beside` fails.
  Result<BlockCommitOutcome> apply_block(const core::Block& block, const BesideWrites& beside = {});
  // Applies a block already stored, skipping what a commit would refuse; writes nothing. Gives
  // the positions of the transactions it dropped.
  DroppedSet replay_block(const core::Block& block);
  // replay_block with the whole outcome: root, burned gas and the verdicts beside the drops.
  BlockCommitOutcome replay_block_outcome(const core::Block& block);

  // How many addresses hold at least 2,100 coins in unspent locked rewards.
  std::uint64_t locked_reward_totals() const;

  // The sum of the address's unspent, non-shielded outputs, locked ones included (staked,
  // vote-locked and locked-reward coins count), in output order; an entry whose addition would
  // pass 2^128 - 1 is skipped. The balance contracts see and gas fees are measured against. The
  // first call builds `outputs_by_owner`; each costs the address's own outputs.
  core::Amount balance(const core::Address& address) const;
  // `outputs_by_owner`, built if it is not, with every change so far taken in.
  const OutputsByOwner& owner_index() const;

 private:
  ChainState(const ChainState&) = default;

  template <class Field, class Value>
  void replace_map(Field& field, Value value) {
    field = std::move(value);
    activity_entries_stored = false;
  }
};

// Copies of the unspent entries of a bare output map, in output order.
std::vector<core::UtxoEntry> unspent_utxos_of_map(const UtxoMap& utxos);

}  // namespace orvane::storage
