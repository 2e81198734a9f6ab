// The mempool: pending transactions waiting for a block, at most 1000. Transactions come from
// peers, from the node's own validator upkeep, from the RPC queue and from the blocks a
// reorganisation abandons; each admission says what became of the transaction.
//
// The pool holds only what the next block would apply: admission runs the chain state's own
// checks for the transaction's kind against the tip, no two entries spend the same output, and
// after every block and reorganisation the entries the new tip makes invalid leave. When it is
// full, a newcomer takes the place of the entry that deserves it least: the lowest fee per
// byte, then the sender holding the most entries, then the latest received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "core/crypto/hash.h"
#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/records/block.h"
#include "core/records/transaction.h"
#include "storage/chain_state.h"

namespace orvane::node {

struct NodeRuntime;

inline constexpr std::size_t kMempoolCapacity = 1000;

struct MempoolEntry {
  core::Transaction tx;
  std::uint64_t received_height = 0;  // the runtime's height when it was admitted
  // The transaction's id, computed once at admission: the duplicate check and the pruning after
  // a block compare ids without hashing every entry again.
  core::Hash tx_hash;
  // What its inputs pay the treasury per encoded byte, against the tip it was admitted at.
  core::u128 fee_per_byte = 0;
};

// The pending entries in admission order, with the indexes that spare admission a walk over
// the whole pool: the ids held, the outputs the entries spend and the entries per sender.
class Mempool {
 public:
  using const_iterator = std::vector<MempoolEntry>::const_iterator;

  Mempool() = default;
  // The entries in order; a repeated id keeps its first entry.
  Mempool(std::vector<MempoolEntry> entries);  // NOLINT: a list of entries is a pool

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const MempoolEntry& operator[](std::size_t i) const { return entries_[i]; }
  const MempoolEntry& front() const { return entries_.front(); }
  const MempoolEntry& back() const { return entries_.back(); }

  bool contains(const core::Hash& tx_hash) const { return ids_.contains(tx_hash); }
  // Whether an entry already spends the output.
  bool spends(const storage::OutPoint& output) const { return spent_.contains(output); }
  // Entries naming that sender (none: the entries without one).
  std::size_t entries_of(const std::optional<core::Address>& sender) const;

  // Appends the entry; false, changing nothing, when its id is already held.
  bool push_back(MempoolEntry entry);
  void reserve(std::size_t count) { entries_.reserve(count); }
  void clear();
  // Removes the entries `drop` holds for, keeping the others' order; gives how many went.
  std::size_t erase_if(const std::function<bool(const MempoolEntry&)>& drop);
  // Every entry in order, leaving the pool empty.
  std::vector<MempoolEntry> take_all();

 private:
  void index(const MempoolEntry& entry);
  void unindex(const MempoolEntry& entry);

  std::vector<MempoolEntry> entries_;
  std::set<core::Hash> ids_;
  std::map<storage::OutPoint, core::Hash> spent_;
  std::map<std::optional<core::Address>, std::size_t> per_sender_;
};

// What add_to_mempool did with a transaction.
enum class MempoolVerdict : std::uint8_t {
  Admitted,
  Invalid,      // failed the transaction's own rules
  InvalidWasm,  // a deployment or upgrade whose code is not a valid module
  Rejected,     // the next block would drop it: the chain state's checks for its kind refuse it
  Duplicate,    // already pending
  Full,         // the mempool was full and the newcomer was the one cut
  Conflict,     // spends an output a pending transaction already spends
};

// "admitted", "invalid", "invalid wasm", "rejected", "duplicate", "mempool full", "conflict".
std::string_view verdict_name(MempoolVerdict verdict);

// Admits the transaction or drops it, and says which. The checks run cheapest first, and
// contract code is validated only once the rest passed: the transaction's own rules (its size
// caps among them), a pending duplicate, a lasting verdict on record (JudgedTransactions), the
// sender proof, the chain state's checks of its inputs and funds, a conflicting pending spend,
// room in the pool, and last the code of a deployment or upgrade. At most kMempoolCapacity
// entries remain: a newcomer to a full pool takes the place of the entry with the lowest fee
// per byte, then of the sender holding the most entries, then received latest (the latest
// admitted among equals), when that entry ranks below the newcomer; otherwise it is cut.
[[nodiscard]] MempoolVerdict add_to_mempool(NodeRuntime& runtime, core::Transaction tx);

// Removes the entries whose transaction the just-applied block carries, keeping the others' order.
void remove_included_transactions(NodeRuntime& runtime,
                                  std::span<const core::Transaction> transactions);

// Puts entries back behind what the pool holds (what a production attempt took and did not
// use), each as it was, when the tip still accepts it and no entry holds it or spends its
// outputs; gives how many came back.
std::size_t return_entries(NodeRuntime& runtime, std::vector<MempoolEntry> entries);

// Removes the entries the tip now makes invalid (their inputs spent, their sender's proof of
// no use any more, a lock or forfeit in force...), keeping the others' order; gives how many
// went. Runs after every block and reorganisation.
std::size_t drop_invalid_entries(NodeRuntime& runtime);

// After a reorganisation: the transactions of the abandoned blocks that the new tip still
// accepts come back (the producer-built kinds stay out), then the entries the new tip makes
// invalid leave.
void settle_mempool_after_reorg(NodeRuntime& runtime, std::span<const core::Block> reverted);

// Takes the RPC queue and, for each transaction that validates, hands it to the mempool; only
// an admitted transaction is published to peers and logged as added. Nothing without RPC state.
void drain_rpc_transactions(NodeRuntime& runtime);

}  // namespace orvane::node
