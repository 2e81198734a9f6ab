// g++ 12 warns about the byte comparison std::map inlines for vector keys, reading a length range
// it cannot bound as possibly beyond any object; the comparison is the library's own.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

#include "node/runtime/views.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/codec/hex.h"
#include "core/crypto/keyed_hash.h"
#include "core/rules/activity_ledger.h"
#include "core/rules/lock_data.h"
#include "governance/election_weights.h"
#include "rpc/rpc_state.h"
#include "rpc/staking_views.h"

namespace orvane::node {

namespace {

core::u128 sub_floor(core::u128 a, core::u128 b) { return a > b ? a - b : 0; }

rpc::RpcUtxo rpc_utxo(const core::UtxoEntry& entry) {
  return rpc::RpcUtxo{core::to_hex(entry.tx_hash.bytes), entry.output_index,
                      core::u128_to_decimal(entry.amount.value)};
}

// A balance view counts an address as a locked-reward holder from this many coins on, as the
// chain state's locked_reward_totals does.
constexpr core::u128 kLockedRewardHolderMinimum = core::u128{2'100} * core::kBaseUnitsPerCoin;

// The one lock an output's lock data can name; what the views make of each.
enum class LockKind : std::uint8_t { none, locked_reward, gov, stake };
struct OutputLock {
  LockKind kind = LockKind::none;
  std::uint64_t unlock = 0;  // of a governance or stake lock
};

OutputLock lock_of(const core::UtxoEntry& entry) {
  if (auto unlock = core::parse_gov_lock(entry.lock_data)) return {LockKind::gov, *unlock};
  if (auto unlock = core::parse_stake_lock(entry.lock_data)) return {LockKind::stake, *unlock};
  if (core::lock_data_is(entry.lock_data, core::ORVANE_LOCKED_REWARD))
    return {LockKind::locked_reward};
  return {};
}

// Spendable: no stake lock, no locked reward, and no governance lock whose height is not reached.
bool spendable_at(const OutputLock& lock, std::uint64_t height) {
  switch (lock.kind) {
    case LockKind::none: return true;
    case LockKind::gov: return lock.unlock <= height;
    case LockKind::stake:
    case LockKind::locked_reward: return false;
  }
  return false;
}

bool has_unlock_height(const OutputLock& lock) {
  return lock.kind == LockKind::gov || lock.kind == LockKind::stake;
}

}  // namespace

// A sum of amounts that never loses what it adds: the low 128 bits and how often they wrapped,
// so taking an output away gives back exactly the sum without it. Read, it is the saturated sum
// a walk over the outputs gives.
struct WideSum {
  core::u128 low = 0;
  std::uint32_t wraps = 0;

  void add(core::u128 amount) {
    low += amount;
    if (low < amount) ++wraps;
  }
  void sub(core::u128 amount) {
    if (low < amount) --wraps;
    low -= amount;
  }
  core::u128 value() const { return wraps != 0 ? core::kU128Max : low; }
};

// What an address's unspent outputs add up to, by the locks the balance views tell apart, and
// where its rows stand in the six output views (none where a view does not list it), so that a
// block's changes reach them without a search through views of every address. The places stay
// good while the views are changed only here: std::map keeps a row where it is until the row is
// erased, and a swap of whole maps carries them along.
struct Holdings {
  WideSum total, locked_reward, gov_locked, stake_locked;
  std::uint64_t outputs = 0;

  std::optional<rpc::TextMap<rpc::RpcUtxoList>::iterator> spendable_list;
  std::optional<rpc::TextMap<rpc::RpcLockedUtxoList>::iterator> stake_locked_list;
  std::optional<rpc::TextMap<std::string>::iterator> balance, locked_row, gov_locked_row,
      stake_locked_row;
};

// What the output views were last brought to: from which chain state (its change epoch), into
// which RPC state, at which height and with how many map entries; the sums of every address with
// unspent outputs, the locked-reward holders among them, and the unspent outputs whose place in
// the views turns at a height (governance and stake locks).
struct BalanceViewIndex {
  std::weak_ptr<rpc::RpcState> rpc;
  std::uint64_t epoch = 0;
  std::size_t entries = 0;
  std::uint64_t height = 0;
  // Found once or twice for every output a block changes: a hash map, so that a block costs the
  // same however many addresses hold outputs, under a keyed hash, since anyone can send outputs to
  // addresses chosen to collide.
  std::unordered_map<core::Address, Holdings, core::AddressKeyedHash> holdings;
  std::uint64_t holders = 0;
  std::set<std::pair<std::uint64_t, storage::OutPoint>> height_locks;
  // The activity ledger the points view was last brought to (its epoch); 0: none yet.
  std::uint64_t ledger_epoch = 0;
};

namespace {

using SpendableView = rpc::TextMap<rpc::RpcUtxoList>;
using StakeLockedView = rpc::TextMap<rpc::RpcLockedUtxoList>;

template <class Record>
using RecordList = std::set<Record, rpc::OutputOrder>;

rpc::RpcLockedUtxo locked_record(const core::UtxoEntry& entry, std::uint64_t unlock,
                                 std::uint64_t height) {
  rpc::RpcUtxo base = rpc_utxo(entry);
  return rpc::RpcLockedUtxo{std::move(base.tx_hash), base.output_index, std::move(base.amount),
                            unlock, height >= unlock};
}

// The changes of the two output lists, in the order they are made; applied to the published lists
// under their locks, or straight to fresh lists when the views are built whole. Each names its
// owner's holdings, which know where the owner's list stands.
struct ListEdits {
  enum class Op : std::uint8_t { list, unlist, set_unlocked };
  template <class Record>
  struct Edit {
    Op op;
    const core::Address* owner;
    Holdings* holdings;
    Record record;
  };
  std::vector<Edit<rpc::RpcUtxo>> spendable;
  std::vector<Edit<rpc::RpcLockedUtxo>> stake_locked;
};

template <class Record>
using ListPlace = std::optional<typename rpc::TextMap<RecordList<Record>>::iterator>;

template <class Record>
ListPlace<Record>& list_place(Holdings& holdings) {
  if constexpr (std::is_same_v<Record, rpc::RpcUtxo>) {
    return holdings.spendable_list;
  } else {
    return holdings.stake_locked_list;
  }
}

// False when a list did not hold what the index says it holds.
template <class Record>
bool apply(std::vector<ListEdits::Edit<Record>>& edits, rpc::TextMap<RecordList<Record>>& view) {
  bool consistent = true;
  for (ListEdits::Edit<Record>& edit : edits) {
    ListPlace<Record>& place = list_place<Record>(*edit.holdings);
    if (edit.op == ListEdits::Op::list && !place) {
      const auto [at, made] = view.try_emplace(edit.owner->to_string());
      consistent &= made;  // a list the index did not know of
      place = at;
    }
    if (!place) {
      consistent = false;  // a record taken from or changed in a list that is not there
      continue;
    }
    RecordList<Record>& list = (*place)->second;
    const auto at = list.lower_bound(edit.record);
    const bool held = at != list.end() && !list.key_comp()(edit.record, *at);
    switch (edit.op) {
      case ListEdits::Op::list:
        if (held) {
          consistent = false;
        } else {
          // A whole build lists each owner's records in output order, so the hint is exact there.
          list.emplace_hint(at, std::move(edit.record));
        }
        break;
      case ListEdits::Op::unlist:
        if (held) {
          list.erase(at);
        } else {
          consistent = false;
        }
        break;
      case ListEdits::Op::set_unlocked:
        if (!held) {
          consistent = false;
        } else if constexpr (std::is_same_v<Record, rpc::RpcLockedUtxo>) {
          at->unlocked = edit.record.unlocked;
        }
        break;
    }
    if (list.empty()) {
      view.erase(*place);
      place.reset();
    }
  }
  return consistent;
}

void count_locked_reward(BalanceViewIndex& index, Holdings& holdings, core::u128 amount,
                         bool adding) {
  const bool was_holder = holdings.locked_reward.value() >= kLockedRewardHolderMinimum;
  adding ? holdings.locked_reward.add(amount) : holdings.locked_reward.sub(amount);
  const bool is_holder = holdings.locked_reward.value() >= kLockedRewardHolderMinimum;
  if (is_holder != was_holder) is_holder ? ++index.holders : --index.holders;
}

// An unspent output enters (adding) or leaves the views at `height`: its owner's sums, the
// height-lock index and the list edits. The owner's holdings; null when the output leaves an owner
// the index does not know.
Holdings* count_output(BalanceViewIndex& index, const storage::OutPoint& key,
                       const core::UtxoEntry& entry, std::uint64_t height, bool adding,
                       ListEdits& edits) {
  const auto found = index.holdings.find(entry.recipient);
  if (!adding && (found == index.holdings.end() || found->second.outputs == 0)) return nullptr;
  Holdings& holdings =
      found != index.holdings.end() ? found->second : index.holdings[entry.recipient];
  const core::u128 amount = entry.amount.value;
  const OutputLock lock = lock_of(entry);
  const auto add_or_sub = [adding, amount](WideSum& sum) {
    adding ? sum.add(amount) : sum.sub(amount);
  };
  add_or_sub(holdings.total);
  switch (lock.kind) {
    case LockKind::locked_reward: count_locked_reward(index, holdings, amount, adding); break;
    case LockKind::gov: add_or_sub(holdings.gov_locked); break;
    case LockKind::stake: add_or_sub(holdings.stake_locked); break;
    case LockKind::none: break;
  }
  adding ? ++holdings.outputs : --holdings.outputs;
  if (has_unlock_height(lock)) {
    adding ? (void)index.height_locks.emplace(lock.unlock, key)
           : (void)index.height_locks.erase({lock.unlock, key});
  }

  const ListEdits::Op op = adding ? ListEdits::Op::list : ListEdits::Op::unlist;
  if (spendable_at(lock, height)) {
    edits.spendable.push_back({op, &entry.recipient, &holdings, rpc_utxo(entry)});
  }
  if (lock.kind == LockKind::stake) {
    edits.stake_locked.push_back(
        {op, &entry.recipient, &holdings, locked_record(entry, lock.unlock, height)});
  }
  return &holdings;
}

// The four balance figures of an owner as the views show them; none once it has no unspent output.
struct BalanceRow {
  const core::Address* owner;
  Holdings* holdings;
  bool listed = false;
  std::string spendable;
  std::optional<std::string> locked, gov_locked, stake_locked;
};

BalanceRow balance_row(const core::Address& owner, Holdings& holdings) {
  BalanceRow row{&owner, &holdings, false, {}, {}, {}, {}};
  if (holdings.outputs == 0) return row;
  const core::u128 total = holdings.total.value();
  const core::u128 locked = std::min(total, holdings.locked_reward.value());
  const core::u128 gov = holdings.gov_locked.value();
  const core::u128 stake = holdings.stake_locked.value();
  row.listed = true;
  row.spendable = coins_text(sub_floor(sub_floor(sub_floor(total, locked), gov), stake));
  if (locked != 0) row.locked = coins_text(locked);
  if (gov != 0) row.gov_locked = coins_text(gov);
  if (stake != 0) row.stake_locked = coins_text(stake);
  return row;
}

using RowPlace = std::optional<rpc::TextMap<std::string>::iterator>;

// The owner's row in one view set to the text, or taken away without one.
void put_row(rpc::TextMap<std::string>& view, const core::Address& owner, RowPlace& place,
             std::optional<std::string> text) {
  if (text) {
    if (place) {
      (*place)->second = std::move(*text);
    } else {
      place = view.insert_or_assign(owner.to_string(), std::move(*text)).first;
    }
  } else if (place) {
    view.erase(*place);
    place.reset();
  }
}

// The four balance views are changed while all their locks are held, taken in a fixed order and
// released in reverse: a reader sees the figures of one refresh or of the next, never a mix. RPC
// readers hold one of these locks at a time, so the nesting cannot deadlock with them.
template <class Change>
void write_balance_views(const rpc::RpcState& rpc, Change change) {
  rpc.balances->write([&](rpc::TextMap<std::string>& balances) {
    rpc.locked_balances->write([&](rpc::TextMap<std::string>& locked) {
      rpc.governance_locked_balances->write([&](rpc::TextMap<std::string>& gov) {
        rpc.stake_locked_balances->write(
            [&](rpc::TextMap<std::string>& stake) { change(balances, locked, gov, stake); });
      });
    });
  });
}

void put_balance_rows(const rpc::RpcState& rpc, std::vector<BalanceRow>& rows) {
  write_balance_views(rpc, [&](auto& balances, auto& locked, auto& gov, auto& stake) {
    for (BalanceRow& row : rows) {
      Holdings& h = *row.holdings;
      put_row(balances, *row.owner, h.balance,
              row.listed ? std::optional(std::move(row.spendable)) : std::nullopt);
      put_row(locked, *row.owner, h.locked_row, std::move(row.locked));
      put_row(gov, *row.owner, h.gov_locked_row, std::move(row.gov_locked));
      put_row(stake, *row.owner, h.stake_locked_row, std::move(row.stake_locked));
    }
  });
}

// The index and all six output views built from the whole output map.
void rebuild_output_views(BalanceViewIndex& index, const storage::ChainState& state,
                          const std::shared_ptr<rpc::RpcState>& rpc) {
  index = BalanceViewIndex{};
  index.rpc = rpc;
  index.epoch = state.output_changes.epoch();
  index.entries = state.utxos.size();
  index.height = state.height;

  SpendableView spendable;
  StakeLockedView stake_locked;
  ListEdits edits;
  for (const auto& [key, entry] : state.utxos) {
    if (entry.spent) continue;
    count_output(index, key, entry, state.height, true, edits);
    // Applied as they come: the lists are built in map order, each record at its list's end.
    apply(edits.spendable, spendable);
    apply(edits.stake_locked, stake_locked);
    edits.spendable.clear();
    edits.stake_locked.clear();
  }
  // Swapped in, not moved: the holdings' places in the lists go along into the published maps.
  rpc->spendable_utxos->write([&](SpendableView& view) { view.swap(spendable); });
  rpc->stake_locked_utxos->write([&](StakeLockedView& view) { view.swap(stake_locked); });

  rpc::TextMap<std::string> balances, locked_view, gov_view, stake_view;
  for (auto& [owner, holdings] : index.holdings) {
    BalanceRow row = balance_row(owner, holdings);
    const std::string text = owner.to_string();
    holdings.balance = balances.emplace(text, std::move(row.spendable)).first;
    if (row.locked) holdings.locked_row = locked_view.emplace(text, std::move(*row.locked)).first;
    if (row.gov_locked)
      holdings.gov_locked_row = gov_view.emplace(text, std::move(*row.gov_locked)).first;
    if (row.stake_locked)
      holdings.stake_locked_row = stake_view.emplace(text, std::move(*row.stake_locked)).first;
  }
  write_balance_views(*rpc, [&](auto& b, auto& l, auto& g, auto& s) {
    b.swap(balances);
    l.swap(locked_view);
    g.swap(gov_view);
    s.swap(stake_view);
  });
}

// Brings the index and the views from what they were built from to the state, by the outputs
// changed since. False when the changes do not account for the state (a change made past the
// chain state's notes): the caller then rebuilds.
bool follow_output_changes(BalanceViewIndex& index, const storage::ChainState& state,
                           std::vector<storage::OutputChanges::Change>& changes,
                           const rpc::RpcState& rpc) {
  // The first change of each key holds the entry the views last saw; with it, the entry now.
  struct Touched {
    const storage::OutPoint* key;
    const std::optional<core::UtxoEntry>* before;
    const core::UtxoEntry* now;  // null: no entry, or a spent one
  };
  std::vector<Touched> touched;
  touched.reserve(changes.size());
  for (const storage::OutputChanges::Change& change : changes)
    touched.push_back({&change.key, &change.before, nullptr});
  std::stable_sort(touched.begin(), touched.end(),
                   [](const Touched& a, const Touched& b) { return *a.key < *b.key; });
  touched.erase(std::unique(touched.begin(), touched.end(),
                            [](const Touched& a, const Touched& b) { return *a.key == *b.key; }),
                touched.end());
  std::size_t entries = index.entries;
  for (Touched& t : touched) {
    entries -= t.before->has_value();
    const auto now = state.utxos.find(*t.key);
    if (now == state.utxos.end()) continue;
    ++entries;
    if (!now->second.spent) t.now = &now->second;
  }
  if (entries != state.utxos.size()) return false;

  const std::uint64_t from = index.height;
  const std::uint64_t to = state.height;
  ListEdits edits;
  std::map<core::Address, Holdings*> owners;
  bool consistent = true;
  for (const Touched& t : touched) {
    if (!t.before->has_value() || (*t.before)->spent) continue;
    Holdings* holdings = count_output(index, *t.key, **t.before, from, false, edits);
    if (holdings == nullptr) return false;
    owners.emplace((*t.before)->recipient, holdings);
  }
  // The untouched outputs whose lock height lies between the two heights change sides.
  if (from != to) {
    const auto first =
        index.height_locks.lower_bound({std::min(from, to) + 1, storage::OutPoint{}});
    const auto last = index.height_locks.lower_bound({std::max(from, to) + 1, storage::OutPoint{}});
    for (auto it = first; it != last && consistent; ++it) {
      const auto entry = state.utxos.find(it->second);
      if (entry == state.utxos.end() || entry->second.spent) {
        consistent = false;
        break;
      }
      const OutputLock lock = lock_of(entry->second);
      const core::Address& owner = entry->second.recipient;
      const auto holdings = index.holdings.find(owner);
      if (holdings == index.holdings.end()) {
        consistent = false;
        break;
      }
      if (lock.kind == LockKind::gov) {
        edits.spendable.push_back({to >= lock.unlock ? ListEdits::Op::list : ListEdits::Op::unlist,
                                   &owner, &holdings->second, rpc_utxo(entry->second)});
      } else {
        edits.stake_locked.push_back({ListEdits::Op::set_unlocked, &owner, &holdings->second,
                                      locked_record(entry->second, lock.unlock, to)});
      }
    }
  }
  for (const Touched& t : touched) {
    if (t.now == nullptr) continue;
    owners.emplace(t.now->recipient, count_output(index, *t.key, *t.now, to, true, edits));
  }
  if (!consistent) return false;

  consistent &=
      rpc.spendable_utxos->write([&](SpendableView& view) { return apply(edits.spendable, view); });
  consistent &= rpc.stake_locked_utxos->write(
      [&](StakeLockedView& view) { return apply(edits.stake_locked, view); });
  std::vector<BalanceRow> rows;
  rows.reserve(owners.size());
  for (const auto& [owner, holdings] : owners) rows.push_back(balance_row(owner, *holdings));
  put_balance_rows(rpc, rows);
  // An address without unspent outputs is listed nowhere now and leaves the index.
  for (const auto& [owner, holdings] : owners) {
    if (holdings->outputs == 0) index.holdings.erase(owner);
  }
  index.entries = state.utxos.size();
  index.height = to;
  return consistent;
}

// Brings the output views (the two lists and the four balance views) to the chain state, by the
// outputs changed since the last refresh, or whole when they were built from another state or
// into another RPC state, or the state's notes cannot say what changed. Null without a chain
// state or an RPC state.
BalanceViewIndex* follow_outputs(NodeRuntime& runtime) {
  if (!runtime.rpc || !runtime.chain_state) return nullptr;
  storage::ChainState& state = *runtime.chain_state;
  if (!runtime.balance_view_index)
    runtime.balance_view_index = std::make_shared<BalanceViewIndex>();
  BalanceViewIndex& index = *runtime.balance_view_index;
  storage::OutputChanges::Taken taken = state.output_changes.take();
  const bool same_source = index.epoch == state.output_changes.epoch() && !taken.whole &&
                           index.rpc.lock() == runtime.rpc;
  if (!same_source || !follow_output_changes(index, state, taken.changes, *runtime.rpc)) {
    rebuild_output_views(index, state, runtime.rpc);
  }
  return &index;
}

}  // namespace

std::uint64_t default_stake_election_unit(std::uint64_t height) {
  return height < kLateStakeElectionUnitHeight ? kEarlyStakeElectionUnit : kLateStakeElectionUnit;
}

std::string coins_text(core::u128 amount) {
  return fmt::format("{:.2f}", static_cast<double>(amount) / 1e18);
}

nlohmann::json activity_rate_object(std::uint64_t holders) {
  const auto rate = static_cast<std::uint64_t>(core::activity_rate(holders));
  const auto cost =
      static_cast<std::uint64_t>(core::activity_unlock_cost(core::kBaseUnitsPerCoin, holders));
  nlohmann::json object = nlohmann::json::object();
  object["holders"] = holders;
  object["rate"] = rate;
  object["rateOrvaPerAp"] = static_cast<double>(rate) / 100.0;
  object["costApPerOrva"] = cost;
  return object;
}

void publish_state_views(NodeRuntime& runtime) {
  if (!runtime.rpc) return;
  const rpc::RpcState& rpc = *runtime.rpc;
  rpc.set_tip_hash(runtime.tip_hash);
  if (!runtime.chain_state) return;
  const storage::ChainState& state = *runtime.chain_state;
  rpc.set_gas_burn_records(std::vector<storage::GasBurnRecord>(state.gas_burn_records.begin(),
                                                               state.gas_burn_records.end()));
  if (state.contracts.empty()) {
    rpc.clear_contract_views();
    return;
  }
  rpc::TextMap<core::ContractMeta> metas;
  rpc::TextMap<core::u128> balances;
  for (const auto& [address, meta] : state.contracts) {
    const std::string text = address.to_string();
    metas.emplace(text, meta);
    balances.emplace(text, state.balance(address).value);
  }
  // The rows come in (contract, key) order, so each inner map is filled in its own order and
  // every row goes at its end.
  rpc::ContractStorageView storage;
  for (const auto& [key, value] : state.contract_storage) {
    auto& rows = storage[key.first.to_string()];
    rows.emplace_hint(rows.end(), key.second, value);
  }
  rpc::TextMap<std::vector<core::ContractLog>> logs;
  for (const core::ContractLog& log : state.contract_logs) {
    logs[log.contract.to_string()].push_back(log);
  }
  rpc.set_contract_views(std::move(metas), std::move(storage), std::move(logs),
                         std::move(balances));
}

void publish_stake_ledger(const NodeRuntime& runtime) {
  if (!runtime.rpc) return;
  const governance::StakeLedger& ledger = runtime.stake_ledger;
  runtime.rpc->set_staking_vault(ledger.vault);
  runtime.rpc->set_stake_anchor(ledger.height, ledger.tip, !ledger.dirty && !ledger.tip.is_zero());
}

void weigh_leaders(consensus::ConsensusEngine& engine, const governance::StakeLedger& stake_ledger,
                   const governance::GovernanceLedger& governance) {
  governance::refresh_stake_election_weights(engine, stake_ledger.vault, governance.delegations);
  std::optional<std::uint64_t> unit_override = governance.latest_passed_parameter();
  if (unit_override && *unit_override == 0) unit_override.reset();
  engine.stake_unit_override = unit_override;
}

void set_consensus_inputs(NodeRuntime& runtime) {
  weigh_leaders(runtime.consensus, runtime.stake_ledger, runtime.governance);
  if (runtime.chain_state) {
    runtime.chain_state->set_outstanding_forfeits(runtime.stake_ledger.vault.forfeits_copy());
  }
}

void publish_staking_views(const NodeRuntime& runtime) {
  if (!runtime.rpc) return;
  const governance::StakingVault& vault = runtime.stake_ledger.vault;
  const governance::Delegations& delegations = runtime.governance.delegations;
  const std::optional<std::uint64_t>& unit_override = runtime.consensus.stake_unit_override;
  runtime.rpc->set_stake_election_unit(
      unit_override.value_or(default_stake_election_unit(runtime.height)));

  std::set<core::Address> holders;
  for (const auto& [address, record] : vault.stakes) holders.insert(address);
  for (const auto& [delegator, delegate] : delegations) holders.insert(delegate);
  rpc::TextMap<std::uint64_t> weights;
  for (const core::Address& address : holders) {
    weights.emplace(address.to_string(),
                    runtime.consensus.stake_weight_of(address, runtime.height));
  }
  runtime.rpc->set_election_weights(std::move(weights));
  publish_stake_ledger(runtime);
}

void publish_pending_transactions(const NodeRuntime& runtime) {
  if (!runtime.rpc) return;
  std::vector<rpc::PendingEntryRef> pool;
  pool.reserve(runtime.mempool.size());
  for (const MempoolEntry& entry : runtime.mempool) pool.push_back({entry.tx_hash, &entry.tx});
  runtime.rpc->publish_pending_pool(runtime.height, pool);
}

void publish_tip(const NodeRuntime& runtime) {
  if (!runtime.rpc) return;
  runtime.rpc->set_chain_height(runtime.height);
  rpc::ValidatorList validators;
  for (const consensus::Participant& p : runtime.consensus.registered_validators()) {
    validators.emplace_back(p.address.to_string(), p.weight);
  }
  runtime.rpc->set_validators(std::move(validators));
  runtime.rpc->set_banned_validators({});
}

void publish_governance_views(NodeRuntime& runtime) {
  if (!runtime.rpc) return;
  const std::vector<governance::OnChainProposal> proposals = runtime.governance.sorted_proposals();
  runtime.rpc->set_proposals_json(rpc::proposal_to_json(proposals));
  rpc::TextMap<std::string> delegations;
  for (const auto& [delegator, delegate] : runtime.governance.delegations) {
    delegations.emplace(delegator.to_string(), delegate.to_string());
  }
  runtime.rpc->delegations->set(std::move(delegations));
}

void refresh_balance_indexes(NodeRuntime& runtime) { follow_outputs(runtime); }

void refresh_activity_stats(NodeRuntime& runtime) {
  BalanceViewIndex* index = follow_outputs(runtime);
  if (index == nullptr) return;
  storage::ChainState& state = *runtime.chain_state;
  const std::uint64_t holders = index->holders;
  const core::ActivityLedger& ledger = state.activity_ledger;

  // The points of the addresses whose entry changed since the last refresh, or of all of them
  // when the view was built from another ledger (or none) or the ledger lost count: a ledger
  // with an entry per app miner would otherwise be rewritten whole, as text, every block.
  core::LedgerChanges changes = state.activity_ledger.take_changes();
  const bool whole = changes.whole || changes.epoch != index->ledger_epoch;
  index->ledger_epoch = changes.epoch;
  rpc::TextMap<std::string> points;
  if (whole) {
    for (const auto& [address, entry] : ledger.entries()) {
      if (entry.points != 0)
        points.emplace(address.to_string(), core::u128_to_decimal(entry.points));
    }
  }
  std::sort(changes.addresses.begin(), changes.addresses.end());
  changes.addresses.erase(std::unique(changes.addresses.begin(), changes.addresses.end()),
                          changes.addresses.end());
  // Both written while both locks are held, points first; RPC readers hold one lock at a time,
  // so the nesting cannot deadlock with them.
  const rpc::RpcState& rpc = *runtime.rpc;
  rpc.activity_points->write([&](rpc::TextMap<std::string>& view) {
    if (whole) {
      view.swap(points);
    } else {
      for (const core::Address& address : changes.addresses) {
        const core::u128 now = ledger.points_of(address);
        if (now != 0) {
          view.insert_or_assign(address.to_string(), core::u128_to_decimal(now));
        } else {
          view.erase(address.to_string());
        }
      }
    }
    rpc.activity_stats->write(
        [&](nlohmann::json& stats) { stats = activity_rate_object(holders); });
  });
}

}  // namespace orvane::node
