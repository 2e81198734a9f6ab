// The states of the crash test: state n is fully determined by n, differs from its neighbours in
// every persisted part (contracts come and go, maps grow and shrink), and is recognised whole
// or not at all when read back from a store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/records/address.h"
#include "core/codec/record_codec.h"
#include "core/records/collections.h"
#include "fixtures/bytes.h"
#include "storage/detail/block_priors.h"
#include "storage/block_reads.h"
#include "storage/chain_state.h"
#include "storage/persistence.h"
#include "storage/snapshot_install.h"
#include "storage/storage.h"

namespace orvane::storage::testing {

inline core::Hash numbered_hash(std::uint64_t n, std::uint64_t i) {
  core::Hash h;
  for (int b = 0; b < 8; ++b) {
    h.bytes[b] = static_cast<std::uint8_t>(n >> (8 * b));
    h.bytes[8 + b] = static_cast<std::uint8_t>(i >> (8 * b));
  }
  h.bytes[31] = 0xA5;
  return h;
}

inline core::Address numbered_address(std::uint64_t i, bool contract) {
  core::AddressPayload payload{};
  for (int b = 0; b < 8; ++b) payload[b] = static_cast<std::uint8_t>(i >> (8 * b));
  return contract ? core::Address::new_contract(payload, 0)
                  : core::Address::account_from_payload(payload);
}

// Fills the persisted parts of `state` with state n and marks the contracts dirty.
inline void fill_numbered_state(ChainState& state, std::uint64_t n) {
  state.height = n;
  state.state_root = numbered_hash(n, 0xFFFF);
  state.seen_txs.clear();
  for (std::uint64_t i = 0; i < 300 + n % 400; ++i) state.seen_txs.insert(numbered_hash(n, i));
  state.pending_step_unlocks.clear();
  for (std::uint64_t i = 0; i < n % 5; ++i)
    state.pending_step_unlocks[numbered_address(i, false)] = n * 1000 + i;
  state.step_device_day = {{"device-" + std::to_string(n % 3), n}};
  state.invite_devices = {"invite-" + std::to_string(n)};
  state.activity_report_credited = {{numbered_hash(n, 1), n}};
  state.contracts.clear();
  state.contract_storage.clear();
  // Contracts whose addresses shift with n, so consecutive states share some and not others.
  for (std::uint64_t i = 0; i < 1 + n % 7; ++i) {
    const core::Address address = numbered_address(n / 3 + i, true);
    core::ContractMeta meta;
    // Every third state's first contract has code past the size from which the store keeps a
    // value in a blob file beside its tables, so that kills also come while such values are
    // written, flushed and let go of.
    const std::size_t code_bytes = i == 0 && n % 3 == 0 ? std::size_t{300} << 10 : 64 + i;
    meta.code = core::Bytes(code_bytes, static_cast<std::uint8_t>(n));
    meta.created_height = n;
    meta.nonce = i;
    state.contracts[address] = meta;
    for (std::uint64_t k = 0; k < n % 11; ++k) {
      core::Bytes key = {static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(n % 2)};
      state.contract_storage[{address, key}] =
          core::Bytes(16 + k, static_cast<std::uint8_t>(n + k));
    }
  }
  // The priors of the latest blocks, whose rows come and go with n.
  state.block_priors.clear();
  for (std::uint64_t h = n > 2 ? n - 2 : 0; h <= n; ++h) {
    BlockPriors& priors = state.block_priors[h];
    priors.pending_step_unlocks = {{numbered_address(h, false), h}};
    priors.state_root = numbered_hash(h, 7);
  }
  state.contracts_dirty = true;
}

struct StoredTrees {
  std::map<core::Bytes, core::Bytes> chain_state, contracts, contract_storage;
  friend bool operator==(const StoredTrees&, const StoredTrees&) = default;
};

inline std::optional<std::map<core::Bytes, core::Bytes>> read_tree(const Storage& storage,
                                                                   std::string_view tree) {
  auto entries = storage.scan_entries(tree, {});
  if (!entries) return std::nullopt;
  std::map<core::Bytes, core::Bytes> out;
  for (auto& [key, value] : *entries) out.emplace(std::move(key), std::move(value));
  return out;
}

using fixtures::text_bytes;

// The rows of the nine activity and step maps in `chain_state`, one per entry: the map's key name
// and '/', then the entry's key encoded; its value encoded (nothing for a set). With the mark
// "activity_entries" that says the store is laid out so.
inline std::map<core::Bytes, core::Bytes> activity_entry_rows(const ChainState& state) {
  std::map<core::Bytes, core::Bytes> rows;
  auto row_key = [](std::string_view name, const core::Bytes& key) {
    core::Bytes out = text_bytes(std::string(name) + "/");
    out.insert(out.end(), key.begin(), key.end());
    return out;
  };
  auto add_map = [&](std::string_view name, const auto& map) {
    for (const auto& [key, value] : map)
      rows.emplace(row_key(name, core::encode_value(key)), core::encode_value(value));
  };
  auto add_set = [&](std::string_view name, const auto& set) {
    for (const auto& key : set) rows.emplace(row_key(name, core::encode_value(key)), core::Bytes{});
  };
  add_map(kPendingStepUnlocksKey, state.pending_step_unlocks);
  add_map(kActivityLedgerKey, state.activity_ledger.entries());
  add_map(kActivityActionCountsKey, state.activity_action_counts);
  add_map(kActivityReportCreditedKey, state.activity_report_credited);
  add_set(kStepDeviceDayKey, state.step_device_day);
  add_map(kAppliedStepKeysKey, state.applied_step_keys);
  add_set(kInviteDevicesKey, state.invite_devices);
  add_map(kAppliedInviteDevicesKey, state.applied_invite_devices);
  add_set(kSeenTxsKey, state.seen_txs);
  rows.emplace(text_bytes("activity_entries"), core::Bytes{1});
  return rows;
}

// The rows of the kept block priors in `chain_state`, one per height: "block_priors/" and the
// height encoded, then the priors encoded.
inline std::map<core::Bytes, core::Bytes> block_priors_rows(const ChainState& state) {
  std::map<core::Bytes, core::Bytes> rows;
  for (const auto& [height, priors] : state.block_priors) {
    core::Bytes key = text_bytes(std::string(kBlockPriorsKey) + "/");
    const core::Bytes encoded_height = core::encode_value(height);
    key.insert(key.end(), encoded_height.begin(), encoded_height.end());
    rows.emplace(std::move(key), detail::encode_block_priors_row(priors));
  }
  return rows;
}

// The rows of the outputs the kept blocks spent, from priors that hold them in memory (a state
// without a store keeps them there): "block_spent/" and the height encoded, then the entries as a
// utxo list, for each block that spent any; and, with `mark`, the bare name's one byte saying the
// rows are there for every kept block.
inline std::map<core::Bytes, core::Bytes> spent_output_rows(const ChainState& state, bool mark) {
  std::map<core::Bytes, core::Bytes> rows;
  for (const auto& [height, priors] : state.block_priors) {
    if (priors.spent_outputs.empty()) continue;
    core::Bytes key = text_bytes(std::string(kBlockSpentKey) + "/");
    const core::Bytes encoded_height = core::encode_value(height);
    key.insert(key.end(), encoded_height.begin(), encoded_height.end());
    rows.emplace(std::move(key), core::encode_utxo_list(priors.spent_outputs));
  }
  if (mark) rows.emplace(text_bytes(kBlockSpentKey), core::Bytes{1});
  return rows;
}

// The applied transactions a store holds, read from their rows: the 32 bytes after "seen_txs/".
inline core::HashSet stored_seen_txs(const Storage& storage) {
  core::HashSet seen;
  auto rows = storage.scan_entries(kChainStateTree, text_bytes("seen_txs/"));
  if (!rows) return seen;
  for (const auto& [key, value] : *rows) {
    core::Hash h;
    if (key.size() != 9 + 32) continue;
    std::copy(key.begin() + 9, key.end(), h.bytes.begin());
    seen.insert(h);
  }
  return seen;
}

// What a store that was given exactly state n holds in the three trees.
inline StoredTrees expected_trees(std::uint64_t n) {
  ChainState state;
  fill_numbered_state(state, n);
  StoredTrees trees;
  trees.chain_state = {
      {text_bytes(kHeightKey), height_key(n)},
      {text_bytes(kStateRootKey),
       core::Bytes(state.state_root.bytes.begin(), state.state_root.bytes.end())},
  };
  trees.chain_state.merge(activity_entry_rows(state));
  trees.chain_state.merge(block_priors_rows(state));
  trees.chain_state.merge(spent_output_rows(state, true));
  for (const auto& [address, meta] : state.contracts) {
    trees.contracts.emplace(contract_key(address), core::to_bytes(meta));
  }
  for (const auto& [row, value] : state.contract_storage) {
    trees.contract_storage.emplace(core::encode_contract_storage_row(row.first, row.second), value);
  }
  return trees;
}

inline std::optional<StoredTrees> stored_trees(const Storage& storage) {
  auto chain_state = read_tree(storage, kChainStateTree);
  auto contracts = read_tree(storage, kContractsTree);
  auto rows = read_tree(storage, kContractStorageTree);
  if (!chain_state || !contracts || !rows) return std::nullopt;
  return StoredTrees{std::move(*chain_state), std::move(*contracts), std::move(*rows)};
}

// Snapshot n of the snapshot crash test: its height (100 + n) rises with n, so a tip block stored
// without its state would show as a height above the persisted one. Outputs, contracts and maps
// change with n in count and content; some outputs are spent and must not be installed.
inline std::uint64_t numbered_snapshot_height(std::uint64_t n) { return 100 + n; }

inline SnapshotChainState numbered_snapshot(std::uint64_t n) {
  ChainState filled;
  fill_numbered_state(filled, n);
  SnapshotChainState s;
  s.height = numbered_snapshot_height(n);
  s.state_root = filled.state_root;
  for (std::uint64_t i = 0; i < 40 + n % 30; ++i) {
    s.outputs.push_back(core::UtxoEntry{numbered_hash(n, i),
                                        static_cast<std::uint32_t>(i % 3),
                                        core::Amount{n * 1'000 + i},
                                        numbered_address(i % 9, false),
                                        {},
                                        i % 7 == 3,
                                        false});
  }
  core::Block tip = core::Block::genesis();
  tip.header.height = s.height;
  tip.header.timestamp = 1'700'000'000 + s.height * 5;
  tip.header.parent_hash = numbered_hash(n, 0xFFFE);
  s.tip_block = tip;
  s.contracts = filled.contract_state_blob();
  s.pending_step_unlocks = filled.pending_step_unlocks;
  for (std::uint64_t i = 0; i < 1 + n % 4; ++i)
    s.activity_ledger.credit(numbered_address(i, false), 10 * n + i, n);
  s.activity_action_counts = {
      {core::ActivityActionKey{numbered_address(n % 4, false), n, 4}, n + 1}};
  s.activity_report_credited = filled.activity_report_credited;
  s.step_device_day = filled.step_device_day;
  s.seen_txs = filled.seen_txs;
  s.invite_devices = filled.invite_devices;
  return s;
}

// Keys of tree `snapshot` that the crash test's writer puts beside the installed state, as the
// node keeps its anchor there.
inline constexpr std::string_view kAnchorTipKey = "tip";
inline constexpr std::string_view kAnchorUtxosKey = "utxos";

}  // namespace orvane::storage::testing
