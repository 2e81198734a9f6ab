/*
 * Serialises each part of a node's state to bytes and hashes it on its own, so that a difference
 * between two nodes points at the part that differs. digest_data_dir copies the database files,
 * restores a runtime from the copy and hands it to digest_runtime, which runs the encoders in a
 * fixed order; format_digest turns the result into lines. The list encoders here write a count and
 * then the entries in the container's own order. Field order, field width and the order of the
 * parts all shape the output, so outputs compare only between tools that agree on them.
 */
#include "tools/state_digest.h"

#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <deque>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/codec/codec.h"
#include "core/crypto/sha256.h"
#include "core/records/collections.h"
#include "node/runtime/snapshot_column.h"
#include "node/runtime/storage_attach.h"
#include "storage/chain_state.h"
#include "tools/miner_key.h"

namespace orvane::tools {

namespace {

// The entry count travels beside the hash for the reader and is not mixed into it here; equal
// counts say nothing about equal contents.
MapDigest digest_of(std::string name, const core::Bytes& encoding, std::uint64_t entries) {
  return MapDigest{std::move(name), core::sha256(encoding), entries};
}

core::Bytes encode_step_device_day(const storage::StepDeviceDay& days) {
  core::Bytes out;
  core::Writer w(out);
  w.count(days.size());
  for (const auto& [device, day] : days) {
    w.text(device);
    w.u64(day);
  }
  return out;
}

// Two lists share one encoding, each headed by its own count, so the bytes tell where the first
// ends. The entry count printed for this part covers the registrations alone: a change in the
// first-seen heights shows only in the digest.
core::Bytes encode_registry(const consensus::ConsensusEngine& engine) {
  core::Bytes out;
  core::Writer w(out);
  w.count(engine.validator_registry.size());
  for (const auto& [address, entry] : engine.validator_registry) {
    address.encode(w);
    w.u64(entry.weight);
    w.u64(entry.expiry_height);
    w.u64(entry.registered_at_height);
  }
  // First-seen heights outlive the registrations they came from and decide who may stand.
  w.count(engine.first_seen_heights.size());
  for (const auto& [address, height] : engine.first_seen_heights) {
    address.encode(w);
    w.u64(height);
  }
  return out;
}

// Where the engine stands: its height, epoch and the tip it elects the next leader from.
core::Bytes encode_engine_tip(const consensus::ConsensusEngine& engine) {
  core::Bytes out;
  core::Writer w(out);
  w.u64(engine.current_height);
  w.u64(engine.current_epoch);
  w.u64(engine.last_block_timestamp);
  engine.last_block_hash.encode(w);
  w.bytes32(engine.last_block_vrf_output);
  return out;
}

// std::map iterates by address, so the order in which weights were added leaves no trace in the
// bytes.
core::Bytes encode_stake_weights(
    const std::map<core::Address, consensus::StakeWeightEntry>& weights) {
  core::Bytes out;
  core::Writer w(out);
  w.count(weights.size());
  for (const auto& [address, entry] : weights) {
    address.encode(w);
    w.u64(entry.staked_orvane);
    w.u64(entry.since_height);
  }
  return out;
}

// Doubles by their bit patterns: two scores are the same state only when every bit agrees.
void put_double(core::Writer& w, double value) { w.u64(std::bit_cast<std::uint64_t>(value)); }

// The log is a vector and is written as it stands, so the same offenses recorded in another order
// give another digest.
core::Bytes encode_offense_log(const std::vector<consensus::OffenseRecord>& log) {
  core::Bytes out;
  core::Writer w(out);
  w.count(log.size());
  for (const consensus::OffenseRecord& record : log) {
    record.offender.encode(w);
    w.u8(record.offense);
    w.u64(record.recorded_epoch);
    w.u64(record.ban_until_epoch);
    // 0.0 and -0.0 compare equal but differ in their sign bit, so they digest differently here.
    put_double(w, record.penalty_factor);
  }
  return out;
}

core::Bytes encode_bans(const std::map<core::Address, std::uint64_t>& banned_until) {
  core::Bytes out;
  core::Writer w(out);
  w.count(banned_until.size());
  for (const auto& [address, epoch] : banned_until) {
    address.encode(w);
    w.u64(epoch);
  }
  return out;
}

// The work-proof scores in the engine's own order (ties in the ranking follow it), then the
// roster slots those scores decide.
core::Bytes encode_scores(const consensus::ConsensusEngine& engine) {
  core::Bytes out;
  core::Writer w(out);
  w.count(engine.participants.size());
  for (const consensus::ParticipantScore& score : engine.participants) {
    score.address.encode(w);
    w.u64(score.points);
    put_double(w, score.quality_ratio);
    put_double(w, score.streak_multiplier);
    put_double(w, score.history_multiplier);
    w.u64(score.streak);
    w.u64(score.cumulative_score);
    w.u64(score.proofs);
    w.u64(score.good_proofs);
  }
  // A second count separates the slots from the scores. The slots are left out of the printed
  // entry count, which is the number of participants.
  w.count(engine.scored_validators.size());
  for (const consensus::ValidatorSlot& slot : engine.scored_validators) {
    slot.address.encode(w);
    w.u64(slot.score);
    w.u64(slot.attestations);
    w.boolean(slot.active);
  }
  return out;
}

core::Bytes encode_block_heights(const storage::BlockHeightMap& heights) {
  core::Bytes out;
  core::Writer w(out);
  w.count(heights.size());
  for (const auto& [block, height] : heights) {
    block.encode(w);
    w.u64(height);
  }
  return out;
}

core::Bytes encode_contracts(const storage::ContractMap& contracts) {
  core::Bytes out;
  core::Writer w(out);
  w.count(contracts.size());
  for (const auto& [address, meta] : contracts) {
    address.encode(w);
    meta.encode(w);
  }
  return out;
}

core::Bytes encode_contract_storage(const storage::ContractStorageMap& rows) {
  core::Bytes out;
  core::Writer w(out);
  w.count(rows.size());
  for (const auto& [key, value] : rows) {
    key.first.encode(w);
    w.byte_string(key.second);
    w.byte_string(value);
  }
  return out;
}

core::Bytes encode_contract_logs(const std::deque<core::ContractLog>& logs) {
  core::Bytes out;
  core::Writer w(out);
  w.count(logs.size());
  for (const core::ContractLog& log : logs) log.encode(w);
  return out;
}

core::Bytes encode_gas_burns(const std::deque<storage::GasBurnRecord>& records) {
  core::Bytes out;
  core::Writer w(out);
  w.count(records.size());
  for (const storage::GasBurnRecord& record : records) {
    record.tx_hash.encode(w);
    record.amount.encode(w);
    w.u64(record.block_height);
  }
  return out;
}

core::Bytes encode_amount_by_tx(const storage::AmountByTx& amounts) {
  core::Bytes out;
  core::Writer w(out);
  w.count(amounts.size());
  for (const auto& [tx, amount] : amounts) {
    tx.encode(w);
    w.u128(amount);
  }
  return out;
}

// The stake ledger besides its vault: which Stake transactions it applied and the stake-locked
// outputs whose spending unstakes. Its tip, height and dirty mark say when it was last brought
// up to date, which the node's height already says.
core::Bytes encode_stake_bookkeeping(const governance::StakeLedger& ledger) {
  // The two lists follow one another under counts of their own. The printed entry count is their
  // sum, so 3 applied transactions with 2 locks and 4 with 1 both show 5, and only the digest
  // tells them apart.
  core::Bytes out;
  core::Writer w(out);
  w.count(ledger.applied_stake_txs.size());
  for (const core::Hash& tx : ledger.applied_stake_txs) tx.encode(w);
  w.count(ledger.stake_lock_index.size());
  for (const auto& [outpoint, entry] : ledger.stake_lock_index) {
    outpoint.first.encode(w);
    w.u32(outpoint.second);
    w.u128(entry.amount);
    entry.owner.encode(w);
    w.u64(entry.unlock_height);
  }
  return out;
}

core::Bytes encode_rewards(const governance::RewardsTracker& rewards) {
  core::Bytes out = core::encode_address_amount_map(rewards.locked_rewards);
  const core::Bytes unlocked = core::encode_address_amount_map(rewards.unlocked_rewards);
  out.insert(out.end(), unlocked.begin(), unlocked.end());
  // The writer is opened on a buffer that already holds both maps, so this relies on it appending.
  // The burned total has no entry of its own: when it alone changes, the printed count stays the
  // same.
  core::Writer w(out);
  w.u128(rewards.burned_total);
  return out;
}

template <class Record>
core::Bytes encode_record(const Record& record) {
  core::Bytes out;
  core::Writer w(out);
  record.encode(w);
  return out;
}

// A directory of its own under the system's temporary directory; the process id and a counter
// keep two runs, and two calls of one run, apart.
std::filesystem::path fresh_copy_dir() {
  static std::atomic<std::uint64_t> counter{0};
  // The time stamp helps set this path apart from one left by a killed run whose process id has
  // since been given out again.
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::filesystem::temp_directory_path() /
         fmt::format("rezevav-digest-{}-{}-{}", ::getpid(), stamp, counter++);
}

// Removes the copy on every way out.
struct RemovedDir {
  std::filesystem::path path;
  ~RemovedDir() {
    // A destructor has no caller to report to, and an exception leaving it would end the process,
    // so a failed removal is dropped. A directory that was never made is no error.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The database's files, flat in the directory as the store keeps them. A development directory
// also holds the miner's secret file, which stays where it is.
core::Result<void> copy_database_files(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(to, error);
  // Access is narrowed to the owner before the first file goes in, so a wide default mode does not
  // open the copied state to other users.
  if (!error) fs::permissions(to, fs::perms::owner_all, error);
  for (fs::directory_iterator it(from, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    const bool regular = it->is_regular_file(error);
    if (error) break;
    // The prefix test also skips miner.secret.tmp, which write_secret_file can leave behind when
    // killed. Subdirectories are passed over, not descended into.
    if (!regular || name.starts_with(kMinerSecretFileName)) continue;
    if (!fs::copy_file(it->path(), to / name, error)) break;
  }
  if (error) {
    return core::fail(core::CoreError::storage_error(
        fmt::format("Cannot copy {} to {}: {}", from.string(), to.string(), error.message())));
  }
  return {};
}

}  // namespace

StateDigest digest_runtime(const node::NodeRuntime& runtime) {
  // Stands in when the runtime has no chain state, so the code below needs no null checks; being
  // static, it outlives the reference bound to it.
  static const storage::ChainState kEmpty;
  const storage::ChainState& cs = runtime.chain_state ? *runtime.chain_state : kEmpty;
  StateDigest out;
  out.height = runtime.height;
  out.tip_hash = runtime.tip_hash;
  out.state_root = cs.state_root;
  // Each call below is made whatever the state holds, so an empty map still yields its line and
  // two outputs can be compared line by line. Adding, dropping or moving a call changes the output
  // even for an unchanged state.
  const auto add = [&out](std::string name, const core::Bytes& encoding, std::uint64_t entries) {
    out.maps.push_back(digest_of(std::move(name), encoding, entries));
  };

  // The unspent outputs: the spent entries a node keeps are bookkeeping of how it got there (a
  // node started from a snapshot has none), not part of what the chain holds.
  const std::vector<core::UtxoEntry> unspent = cs.unspent_utxos();
  add("utxos", core::encode_utxo_list(unspent), unspent.size());
  add("block_heights", encode_block_heights(cs.block_heights), cs.block_heights.size());
  add("outstanding_forfeits", core::encode_address_amount_map(cs.outstanding_forfeits),
      cs.outstanding_forfeits.size());
  add("contracts", encode_contracts(cs.contracts), cs.contracts.size());
  add("contract_storage", encode_contract_storage(cs.contract_storage), cs.contract_storage.size());
  add("contract_logs", encode_contract_logs(cs.contract_logs), cs.contract_logs.size());
  add("gas_burn_records", encode_gas_burns(cs.gas_burn_records), cs.gas_burn_records.size());
  add("reward_unlock_deductions", encode_amount_by_tx(cs.reward_unlock_deductions),
      cs.reward_unlock_deductions.size());
  add("pending_step_unlocks", core::encode_address_amount_map(cs.pending_step_unlocks),
      cs.pending_step_unlocks.size());
  add("activity_ledger", core::encode_activity_ledger(cs.activity_ledger),
      cs.activity_ledger.entries().size());
  add("activity_action_counts", core::encode_activity_action_counts(cs.activity_action_counts),
      cs.activity_action_counts.size());
  add("activity_report_credited", core::encode_hash_u64_map(cs.activity_report_credited),
      cs.activity_report_credited.size());
  add("step_device_day", encode_step_device_day(cs.step_device_day), cs.step_device_day.size());
  add("applied_step_keys", core::encode_applied_step_keys(cs.applied_step_keys),
      cs.applied_step_keys.size());
  add("invite_devices", core::encode_invite_devices(cs.invite_devices), cs.invite_devices.size());
  add("applied_invite_devices", core::encode_applied_invite_devices(cs.applied_invite_devices),
      cs.applied_invite_devices.size());
  add("seen_txs", core::encode_hash_set(cs.seen_txs), cs.seen_txs.size());

  // The parts from here on sit in the runtime itself, not in the chain state, so they are digested
  // as they are even when the chain state is absent.
  const governance::StakeLedger& stakes = runtime.stake_ledger;
  add("staking_vault", encode_record(stakes.vault), stakes.vault.stakes.size());
  add("stake_ledger", encode_stake_bookkeeping(stakes),
      stakes.applied_stake_txs.size() + stakes.stake_lock_index.size());
  const governance::GovernanceLedger& ledger = runtime.governance;
  add("governance_ledger", ledger.to_bytes(), ledger.proposals.size() + ledger.delegations.size());
  const governance::RewardsTracker& rewards = runtime.rewards;
  // An address with both locked and unlocked rewards counts twice in the entries.
  add("reward_tracker", encode_rewards(rewards),
      rewards.locked_rewards.size() + rewards.unlocked_rewards.size());

  const consensus::ConsensusEngine& engine = runtime.consensus;
  add("consensus_registry", encode_registry(engine), engine.validator_registry.size());
  add("consensus_tip", encode_engine_tip(engine), 1);
  add("stake_weights", encode_stake_weights(engine.stake_weights), engine.stake_weights.size());
  add("offenses", encode_offense_log(engine.offense_log), engine.offense_log.size());
  add("bans", encode_bans(engine.banned_until), engine.banned_until.size());
  add("scores", encode_scores(engine), engine.participants.size());
  return out;
}

core::Result<StateDigest> digest_data_dir(const std::filesystem::path& data_dir) {
  std::error_code error;
  // Tested before the copy, so a mistyped path ends here with nothing created. A path that cannot
  // be examined gives the same message, since the error code is not looked at.
  if (!std::filesystem::is_regular_file(data_dir / "CURRENT", error)) {
    return core::fail(core::CoreError::storage_error(
        fmt::format("{} holds no node database", data_dir.string())));
  }
  // Declared before the copying starts, so a copy that breaks off half-way is removed too, and
  // before the runtime, so that the runtime is destroyed first and the files go only after it.
  const RemovedDir copy{fresh_copy_dir()};
  if (auto copied = copy_database_files(data_dir, copy.path); !copied) {
    return core::fail(copied.error());
  }

  node::NodeRuntime runtime = node::NodeRuntime::make(core::Address{});
  if (auto attached = node::attach_storage(runtime, copy.path); !attached) {
    return core::fail(attached.error());
  }
  // The node's own order at start-up: a snapshot node comes back from its anchor, every other
  // one from its stored blocks.
  const auto anchored = node::restore_from_snapshot_column(runtime);
  // An error and a plain false both lead to the stored blocks; the first test also keeps an error
  // result from being dereferenced.
  if (!anchored || !*anchored) node::restore_runtime(runtime);
  // The result holds its own strings and hashes, so it outlives the runtime and the removed copy.
  return digest_runtime(runtime);
}

// Each line ends in its own newline, and the tool prints the text without adding one. A part with
// no entries still has its line, such as "bans 0x.. 0".
std::string format_digest(const StateDigest& digest) {
  std::string out = fmt::format("height {}\ntip {}\nstate_root {}\n", digest.height,
                                digest.tip_hash, digest.state_root);
  for (const MapDigest& map : digest.maps) {
    out += fmt::format("{} {} {}\n", map.name, map.digest, map.entries);
  }
  return out;
}

}  // namespace orvane::tools
