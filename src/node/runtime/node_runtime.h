// NodeRuntime: the node's one state record, owned by the main loop for the life of the process.
// It has no thread and no lock of its own: every runtime operation takes it by reference on the
// main loop (block production runs inside that loop). RPC threads never see it; they see the
// shared RpcState it holds and writes through its setters.
//
// Time, the network and the store come in through the record (`clock`, `network`, `store`), so a
// test drives the runtime with a fixed clock, a fake network and a temporary store.
#pragma once

#include <array>
#include <expected>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/engine.h"
#include "consensus/records.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/crypto/hash.h"
#include "core/crypto/keys.h"
#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/records/contract.h"
#include "core/records/utxo.h"
#include "governance/governance_ledger.h"
#include "governance/rewards_tracker.h"
#include "governance/stake_ledger.h"
#include "governance/stake_rebuild.h"
#include "node/runtime/block_tree.h"
#include "node/runtime/judged_transactions.h"
#include "node/runtime/ledgers.h"
#include "node/runtime/clock_watch.h"
#include "node/runtime/mempool.h"
#include "node/runtime/refusal_log.h"
#include "node/runtime/state_checkpoint.h"
#include "storage/chain_state.h"
#include "storage/storage.h"

namespace orvane::rpc {
struct RpcState;
}

namespace orvane::node {

struct BalanceViewIndex;  // views.cpp
class NetworkPort;        // network_port.h

inline constexpr std::string_view kDividendEnforceEnv = "ORVANE_DIVIDEND_ENFORCE_FROM_HEIGHT";
inline constexpr std::uint64_t kDefaultDividendEnforceFromHeight = 1;
inline constexpr std::uint64_t kRuntimeEpochBlocks = 1440;
// The team account of this chain; every node of the chain carries the same text.
inline constexpr std::string_view kGenesisTeamAddress =
    "ov101008da506e19729922addb8593a01239ebcc1283fd43190b7a420720896a590eff4f1ff5033b372e274";

using SigningSecret = std::array<std::uint8_t, 32>;

// The ledgers as they stood right after one applied block, besides the chain state: where the
// replay of a reorganisation that forks at or above that block starts (ledger_checkpoints.h).
struct LedgerCheckpoint {
  core::Hash block;
  std::uint64_t height = 0;
  Ledgers ledgers;
};
// Checkpoints kept for every one of the latest blocks.
inline constexpr std::size_t kLedgerCheckpoints = 128;
// Below those, one every this many heights, as deep as fork choice takes a branch.
inline constexpr std::uint64_t kDeepCheckpointInterval = 64;
// How many blocks below the tip a start seeds the fork-choice tree with: as deep as the deepest
// ledger checkpoint a switch may start from.
inline constexpr std::uint64_t kTreeSeedDepth =
    BlockTreeLimits{}.max_reorg_depth + 2 * kDeepCheckpointInterval;

// The configuration the runtime builds its consensus engine with: no validators (the main loop
// installs the --validators set), epoch 12, score threshold 1000, committee 100, attestation
// committee 21 at 2/3, fallback factor 5, blocks up to 2,000,000 bytes.
consensus::ConsensusConfig runtime_consensus_config();

// The value of ORVANE_DIVIDEND_ENFORCE_FROM_HEIGHT as read: surrounding white space trimmed, an
// optional "+", then decimal digits that fit in 64 bits. The error is the parse failure's text.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_enforce_height(std::string_view text);
// The enforcement height for the variable's value (none: unset): 1 when unset; the parsed value;
// 1 with the "[B-2]" error line when it does not parse.
std::uint64_t dividend_enforce_height_from(const std::optional<std::string>& value);

// The runtime is its ledgers (Ledgers: consensus, governance, rewards, stake_ledger) and what
// the node keeps around them.
struct NodeRuntime : Ledgers {
  // Builds the record for the node's address: its consensus engine, rewards tracker, RPC state,
  // the built-in treasury and team addresses, empty ledgers and pools, and the default dividend
  // enforcement height (the daemon sets the environment's, read once at start-up). Never fails.
  static NodeRuntime make(const core::Address& miner_address,
                          core::Clock clock = core::system_clock());

  NodeRuntime(NodeRuntime&&) = default;
  NodeRuntime& operator=(NodeRuntime&&) = default;
  NodeRuntime(const NodeRuntime&) = delete;
  NodeRuntime& operator=(const NodeRuntime&) = delete;
  ~NodeRuntime();

  // Replaces the header-signing secret, wiping the old one first.
  void set_signing_secret(std::optional<SigningSecret> secret);
  // Records that a store write failed: logged at error level; from then on the runtime refuses
  // to produce and says so, since what it holds in memory is no longer what the store holds,
  // until retry_store_writes (store_recovery.h) gets a write through. `mendable` false: the
  // failure left the store describing another chain than memory, which no later write mends.
  void note_store_failure(std::string_view context, const core::CoreError& error,
                          bool mendable = true);
  bool store_healthy() const { return !store_fault.has_value(); }

  Ledgers& ledgers() { return *this; }
  const Ledgers& ledgers() const { return *this; }
  // Takes `next` as the runtime's own, all four. The rewards tracker's height stays the
  // runtime's: it counts the blocks this node produced, which no chain carries.
  void adopt(Ledgers next);

  // --- Chain and state ------------------------------------------------------------------------
  std::optional<storage::ChainState> chain_state;
  std::optional<storage::Storage> store;
  core::Hash tip_hash;       // canonical tip whose effects are in the state; zero before block 1
  std::uint64_t height = 0;  // changes together with tip_hash
  std::optional<std::uint64_t> snapshot_anchor_height;
  std::optional<std::vector<core::UtxoEntry>> anchor_utxos;
  std::optional<core::ContractStateBlob> anchor_contracts;
  bool snapshot_node = false;
  // Every this many blocks the live runtime stores its whole state (state_checkpoint.h); 0 never.
  std::uint64_t state_checkpoint_interval = kStateCheckpointInterval;
  // A start-up uses a checkpoint at least this many blocks below the stored tip.
  std::uint64_t state_checkpoint_depth = kStateCheckpointDepth;
  // The stored checkpoint attach_storage installed the chain state from, whose ledgers
  // restore_runtime installs next; none otherwise.
  std::optional<StateCheckpoint> start_checkpoint;

  // --- Fork choice ----------------------------------------------------------------------------
  std::optional<BlockTree> block_tree;
  // A start seeds the tree with the stored blocks this far below the tip (deeper when the stake
  // ledger's rebuild needs it); what lies below is read from the store.
  std::uint64_t tree_seed_depth = kTreeSeedDepth;
  OrphanPool orphans;
  // The consensus engine as it stood before the chain's first block (identity and validator set
  // installed, no block applied): what a reorganisation replays the winning chain on. Taken when
  // the first block is applied or the stored chain is replayed; none before.
  std::optional<consensus::ConsensusEngine> genesis_consensus;
  // After each of the latest blocks the chain was extended by, oldest first, at most
  // kLedgerCheckpoints; only blocks on the applied chain.
  std::deque<LedgerCheckpoint> ledger_checkpoints;
  // After every kDeepCheckpointInterval-th block below those, oldest first, down to as deep as a
  // reorganisation reaches; only blocks on the applied chain.
  std::deque<LedgerCheckpoint> deep_checkpoints;

  // --- Staking, governance and rewards settings ---------------------------------------------
  // The vault and height of the snapshot anchor, where a rebuild starts without a checkpoint.
  governance::StakeAnchor stake_anchor;
  std::uint64_t epoch_blocks = kRuntimeEpochBlocks;
  std::uint64_t dividend_enforce_from_height = kDefaultDividendEnforceFromHeight;
  // The operator's snapshot key (ORVANE_SNAPSHOT_SECRET as the daemon read it at start-up): an
  // export is signed with it, an import checked against it; none signs nothing and admits none.
  std::optional<core::Keypair> snapshot_key;

  // --- Mempool, RPC and network -------------------------------------------------------------
  Mempool mempool;                         // at most kMempoolCapacity after each admission
  JudgedTransactions judged_transactions;  // lasting verdicts of admission, by transaction id
  std::shared_ptr<rpc::RpcState> rpc;
  // What the balance views were last brought to, so a refresh follows only the outputs changed
  // since (views.cpp); none before the first refresh.
  std::shared_ptr<BalanceViewIndex> balance_view_index;
  std::shared_ptr<NetworkPort> network;  // null until the peer-to-peer layer runs

  // --- Identity and production ----------------------------------------------------------------
  core::Address miner_address;
  core::Address treasury_address;
  core::Address team_address;
  std::optional<SigningSecret> signing_secret;
  core::u128 produced_reward_total = 0;  // saturating
  std::uint64_t blocks_produced = 0;
  std::uint64_t production_gate_height = 0;
  bool mining_enabled = false;

  // --- Main-loop bookkeeping ------------------------------------------------------------------
  std::uint64_t caught_up_at = 0;  // Unix seconds; 0 = not caught up
  std::uint64_t blocks_behind = 0;
  std::uint32_t empty_batches = 0;
  // The best height the peers have backed with blocks: one of theirs that joined the tree, or an
  // orphan above the tip from a validator the node knows while the download has not given it
  // up. A height a peer states counts only as far as such blocks reach, so a word alone never
  // holds production back. Written by the main loop before each production step; 0 = none.
  std::uint64_t backed_peer_height = 0;
  bool bootstrap_mode = false;
  bool has_peers = false;
  bool bootstrap_turn = false;
  bool competing_block_seen = false;
  bool chain_synced = false;
  // What other proposers' gossiped blocks say of the local clock, and which refused received
  // blocks and transactions were told in the log.
  ClockWatch clock_watch;
  RefusalLog refused_blocks;
  RefusalLog refused_transactions;

  // The time source of everything the runtime stamps (registrations, unlocks); the main loop
  // hands in the time it read for the pass.
  core::Clock clock;
  // Set by note_store_failure: the error of the write that failed, and whether a later write can
  // mend it.
  std::optional<std::string> store_fault;
  bool store_fault_mendable = true;

 private:
  NodeRuntime(consensus::ConsensusEngine engine, core::Clock clock);
};

}  // namespace orvane::node
