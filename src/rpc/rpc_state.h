// RpcState: everything the JSON-RPC side can see of the node. One record of 44 shared handles:
// the views the runtime publishes, the two queues into the main loop, the chain database, a VM
// for read-only contract calls, the snapshot cache of the HTTP endpoints, the maps the app-miner
// and steps methods keep themselves, the server's rate-limit table and the index of block hashes.
//
// Copying the record copies the handles, never the data: the runtime, the server and every
// connection thread reach the same views. The runtime writes through the setters on the main
// thread; RPC threads read under the views' shared locks. Each operation here holds one lock at a
// time, so none imposes a lock order.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/bytes.h"
#include "core/base/clock.h"
#include "core/crypto/hash.h"
#include "core/crypto/keys.h"
#include "core/records/amount.h"
#include "core/records/contract.h"
#include "governance/staking_vault.h"
#include "network/network_status.h"
#include "rpc/rpc_queues.h"
#include "rpc/shared_view.h"
#include "storage/chain_state.h"
#include "storage/storage.h"

namespace orvane::vm {
struct ContractVm;
}

namespace orvane::rpc {

class RpcRateLimiter;

namespace detail {
class BlockHashIndex;
}

// A registration of a local app miner lasts six hours unless renewed ...
inline constexpr std::uint64_t kAppMinerLifetimeSecs = 21'600;
// ... and a miner announced by a peer counts as live for two minutes.
inline constexpr std::uint64_t kNetworkMinerLifetimeSecs = 120;

inline constexpr std::uint64_t kInitialRewardEpochBlocks = 1440;
inline constexpr std::uint64_t kInitialStakeElectionUnit = 10'000;

// The registrations one client made since `start` (Unix seconds).
struct RegistrationWindow {
  std::uint64_t start = 0;
  std::uint64_t count = 0;

  friend bool operator==(const RegistrationWindow&, const RegistrationWindow&) = default;
};

// One spendable output of an address, as the wallet methods list it.
struct RpcUtxo {
  std::string tx_hash;  // 64 lower-case hex digits, no prefix
  std::uint32_t output_index = 0;
  std::string amount;  // base units, decimal

  friend bool operator==(const RpcUtxo&, const RpcUtxo&) = default;
};

// One output under a stake lock.
struct RpcLockedUtxo {
  std::string tx_hash;
  std::uint32_t output_index = 0;
  std::string amount;
  std::uint64_t unlock_height = 0;
  // The chain height at publication had reached unlock_height. It turns as the chain grows while
  // the record keeps its place in its list, whose order it takes no part in.
  mutable bool unlocked = false;

  friend bool operator==(const RpcLockedUtxo&, const RpcLockedUtxo&) = default;
};

// An output as a list is searched by: its transaction hash text and its index.
struct OutputRef {
  std::string_view tx_hash;
  std::uint32_t output_index = 0;
};

// The order of the output map (transaction hash, whose lower-case hex sorts like its bytes, then
// index), between records and OutputRefs alike.
struct OutputOrder {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const int by_hash = std::string_view(a.tx_hash).compare(std::string_view(b.tx_hash));
    return by_hash != 0 ? by_hash < 0 : a.output_index < b.output_index;
  }
};

// The outputs of one address, in output order. A set rather than a sorted vector: an address
// that gains an output every block (a miner's) would otherwise have its whole list shifted for
// each one, a cost that grows with the chain.
using RpcUtxoList = std::set<RpcUtxo, OutputOrder>;
using RpcLockedUtxoList = std::set<RpcLockedUtxo, OutputOrder>;

// The last block folded into the staking ledger.
struct StakeAnchorView {
  core::Hash tip_hash;
  std::uint64_t height = 0;
  bool verified = false;

  friend bool operator==(const StakeAnchorView&, const StakeAnchorView&) = default;
};

// The snapshot file the HTTP snapshot endpoints serve; the main loop replaces it whole.
struct CachedSnapshot {
  core::Bytes bytes;  // checksum, then the encoded signed snapshot
  std::uint64_t height = 0;
  std::chrono::steady_clock::time_point created;  // read only by the main loop's refresh rule
};

// Maps keyed by address text (or device id text). Ordered, so every listing of a view comes out
// the same way on every call.
template <class V>
using TextMap = std::map<std::string, V>;
using ContractStorageView = TextMap<std::map<core::Bytes, core::Bytes>>;
using ValidatorList = std::vector<std::pair<std::string, std::uint64_t>>;

// The transactions the mempool holds, by id, as the main loop last published them, and the chain
// height then: none of them is in a block at or below that height.
struct PendingPoolView {
  std::uint64_t height = 0;
  std::map<core::Hash, core::Transaction> transactions;
};

// One entry of the pool as the main loop publishes it: the id and the transaction it holds.
struct PendingEntryRef {
  core::Hash tx_hash;
  const core::Transaction* tx = nullptr;
};

struct RpcState {
  // A fresh record with every view at its initial value and a new VM.
  RpcState();

  Shared<network::NetworkStatus> network_status;            // 0
  Shared<std::uint64_t> chain_height;                       // 1
  Shared<ValidatorList> validators;                         // 2 (address, weight)
  Shared<ValidatorList> banned_validators;                  // 3 (address, banned until)
  Shared<std::vector<nlohmann::json>> proposals;            // 4
  Shared<TextMap<std::string>> balances;                    // 5
  std::shared_ptr<RpcTxQueue> pending_transactions;         // 6
  std::shared_ptr<RpcBlockQueue> pending_blocks;            // 7
  Shared<std::optional<CachedSnapshot>> snapshot_cache;     // 8
  Shared<TextMap<RpcUtxoList>> spendable_utxos;             // 9
  Shared<TextMap<RpcLockedUtxoList>> stake_locked_utxos;    // 10
  Shared<std::optional<storage::Storage>> database;         // 11
  Shared<TextMap<std::uint64_t>> active_miners;             // 12 wallet -> registered at
  Shared<TextMap<std::uint64_t>> network_miners;            // 13 address -> last seen
  Shared<TextMap<std::uint64_t>> app_miner_blocks;          // 14
  Shared<TextMap<double>> app_miner_rewards;                // 15
  Shared<TextMap<std::string>> locked_balances;             // 16
  Shared<TextMap<std::string>> governance_locked_balances;  // 17
  Shared<TextMap<std::string>> stake_locked_balances;       // 18
  Shared<TextMap<std::string>> activity_points;             // 19
  Shared<nlohmann::json> activity_stats;                    // 20
  Shared<governance::StakingVault> staking_vault;           // 21
  Shared<StakeAnchorView> stake_anchor;                     // 22
  Shared<std::uint64_t> reward_epoch_blocks;                // 23
  Shared<TextMap<std::string>> delegations;                 // 24 delegator -> delegate
  Shared<TextMap<std::uint64_t>> steps_submit_days;         // 25 wallet -> day index
  Shared<TextMap<std::uint64_t>> steps_submit_device_days;  // 26 device -> day index
  Shared<std::optional<core::Keypair>> steps_signer_key;    // 27
  Shared<TextMap<std::pair<std::string, std::uint64_t>>>
      device_miners;                                              // 28 device -> (wallet, at)
  Shared<TextMap<core::ContractMeta>> contract_metas;             // 29
  Shared<ContractStorageView> contract_storage;                   // 30
  Shared<TextMap<core::u128>> contract_balances;                  // 31
  Shared<TextMap<std::vector<core::ContractLog>>> contract_logs;  // 32
  Shared<std::vector<storage::GasBurnRecord>> gas_burn_records;   // 33
  Shared<core::Hash> tip_hash;                                    // 34
  std::shared_ptr<const vm::ContractVm> contract_vm;              // 35, used without a lock
  Shared<std::uint64_t> stake_election_unit;                      // 36
  Shared<TextMap<std::uint64_t>> election_weights;                // 37
  std::shared_ptr<RpcRateLimiter> rate_limiter;                   // 38, locks itself
  // The RPC side's own index of stored block hashes, kept by the lookups by hash.
  std::shared_ptr<detail::BlockHashIndex> block_hash_index;  // 39, locks itself
  // The local registrations the block reward pays: those made through an endpoint that asks for
  // the operator's token. A wallet's own signature costs nothing, so a registration without the
  // token is kept (status, heartbeat) but paid nothing. Wallet -> registered at.
  Shared<TextMap<std::uint64_t>> backed_miners;  // 40
  // orv_startMining's registrations per client source in the source's current window.
  Shared<TextMap<RegistrationWindow>> registration_windows;  // 41
  // The address this node produces blocks for when it runs with --mine; none otherwise. Set once
  // at start-up.
  Shared<std::optional<std::string>> node_miner;  // 42
  // What the mempool holds, for the lookup by hash to tell a pending transaction from an
  // unknown one.
  Shared<PendingPoolView> pending_pool;  // 43
  // The time of the methods that stamp, age or date what they record (transactions, app-miner
  // registrations, step vouchers); tests replace it with a fixed one.
  core::Clock clock = core::system_clock();
  // The operator's settings, given once at start-up before the server is made: the token every
  // request must carry (rpc_token_from; the server takes it through rpc_server_settings), and
  // whether app-miner registration and unregistration may go without the wallet's signature
  // (ORVANE_MINING_REQUIRE_SIG set to exactly "0").
  std::optional<std::string> auth_token;
  bool unsigned_mining_calls = false;

  // Setters of the main thread: each replaces one field whole.
  void set_network_status(network::NetworkStatus status) const;
  void set_chain_height(std::uint64_t height) const;
  void set_validators(ValidatorList validators) const;
  void set_banned_validators(ValidatorList banned) const;
  void set_proposals_json(std::vector<nlohmann::json> proposals) const;
  void set_database(storage::Storage database) const;
  void set_staking_vault(governance::StakingVault vault) const;
  void set_stake_anchor(std::uint64_t height, const core::Hash& tip_hash, bool verified) const;
  void set_reward_epoch_blocks(std::uint64_t blocks) const;
  void set_gas_burn_records(std::vector<storage::GasBurnRecord> records) const;
  void set_tip_hash(const core::Hash& hash) const;
  void set_stake_election_unit(std::uint64_t unit) const;
  void set_election_weights(TextMap<std::uint64_t> weights) const;
  // The four contract views one after the other, never two locks at once: metadata, storage,
  // logs, balances.
  void set_contract_views(TextMap<core::ContractMeta> metas, ContractStorageView storage,
                          TextMap<std::vector<core::ContractLog>> logs,
                          TextMap<core::u128> balances) const;
  void clear_contract_views() const;
  // Brings the pending view to the pool at `height`: the entries the pool no longer holds leave,
  // and only the transactions the view lacks are copied in.
  void publish_pending_pool(std::uint64_t height, const std::vector<PendingEntryRef>& pool) const;

  // Queue takers of the main thread: the whole queue, oldest first, leaving it empty.
  std::vector<core::Transaction> take_pending_transactions() const;
  std::vector<core::Block> take_pending_blocks() const;

  // App-miner bookkeeping; `now` is the Unix time in seconds. Ages of times in the future are 0.
  // The local registrations younger than six hours, dropping the older ones for good.
  std::vector<std::string> local_app_miners(std::uint64_t now) const;
  // Records each address as announced at `now`, renewing earlier times.
  void note_network_miners(const std::vector<std::string>& addresses, std::uint64_t now) const;
  // Local app miners and network miners seen in the last two minutes, each once, in ascending
  // byte order; the stale network entries are dropped for good.
  std::vector<std::string> live_app_miners(std::uint64_t now) const;
  // The live local registrations that are backed (`backed_miners`), ascending; a backing whose
  // registration is gone is dropped for good.
  std::vector<std::string> backed_local_app_miners(std::uint64_t now) const;
  // What the coinbase may pay: the backed local registrations and the network miners seen in the
  // last two minutes (only authenticated peers are heard, and they announce their backed ones),
  // each once, in ascending byte order.
  std::vector<std::string> paid_app_miners(std::uint64_t now) const;
};

// A copy of one address's list in an output view, in output order; empty when it has none.
template <class Record>
std::vector<Record> listed_outputs(const Shared<TextMap<std::set<Record, OutputOrder>>>& view,
                                   const std::string& address) {
  return view->read([&](const TextMap<std::set<Record, OutputOrder>>& map) {
    const auto found = map.find(address);
    return found == map.end() ? std::vector<Record>{}
                              : std::vector<Record>(found->second.begin(), found->second.end());
  });
}

}  // namespace orvane::rpc
