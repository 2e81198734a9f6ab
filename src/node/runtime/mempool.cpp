#include "node/runtime/mempool.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "node/runtime/detail/log.h"
#include "consensus/engine.h"
#include "core/codec/hex.h"
#include "node/runtime/network_port.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/views.h"
#include "rpc/rpc_state.h"
#include "storage/admission.h"
#include "storage/pending_check.h"
#include "vm/sandbox.h"

namespace orvane::node {

namespace {

using Kind = core::TransactionType;

// The code of a deployment or upgrade, none for the other kinds.
const core::Bytes* contract_code(const core::Transaction& tx) {
  if (const auto* deploy = tx.tx_type.get_if<Kind::ContractDeployment>()) {
    return &deploy->payload->code;
  }
  if (const auto* upgrade = tx.tx_type.get_if<Kind::ContractUpgrade>()) {
    return &upgrade->payload->code;
  }
  return nullptr;
}

// Kinds whose sender proof block application demands (every kind but the producer-built ones
// and those whose payload carries its own proof).
bool needs_sender_proof(const core::Transaction& tx) {
  using T = Kind;
  const T& k = tx.tx_type;
  return !(tx.is_coinbase() || k.is<T::DividendDistribution>() || k.is<T::RewardUnlock>() ||
           k.is<T::StepUnlockRequest>() || k.is<T::ActivityReport>() || k.is<T::ActivityUnlock>());
}

// The checks of the next block for the transaction: its fee per byte, or why it would be dropped.
struct Judgement {
  storage::PendingRefusal refusal = storage::PendingRefusal::None;
  core::u128 fee_per_byte = 0;
};

bool sender_proof_holds(const core::Transaction& tx) {
  return !needs_sender_proof(tx) || storage::verify_sender_signature(tx);
}

// `proof_holds` is the sender proof's verdict when the caller already has it.
Judgement judge(const NodeRuntime& runtime, const core::Transaction& tx, const core::Hash& hash,
                std::optional<bool> proof_holds = std::nullopt) {
  // Without a chain state there is no tip to judge against, and nothing is checked.
  if (!runtime.chain_state) return {};
  if (!proof_holds) proof_holds = sender_proof_holds(tx);
  // Only a step voucher asks who the validators of the next block are.
  const std::set<core::Address> signers =
      tx.tx_type.is<core::TransactionType::StepUnlockRequest>()
          ? runtime.consensus.validators_registered_at(runtime.height + 1)
          : std::set<core::Address>{};
  const storage::PendingCheck check =
      storage::check_pending_transaction(*runtime.chain_state, tx, hash, *proof_holds, signers);
  const std::uint64_t size = tx.encoded_size();
  return {check.refusal, size == 0 ? check.fee : check.fee / size};
}

// Which of two entries the pool keeps rather: the higher fee per byte, then the sender holding
// fewer entries, then the earlier received, then the earlier admitted (a lower position).
using KeepRank = std::tuple<core::u128, std::int64_t, std::int64_t, std::int64_t>;

KeepRank keep_rank(const MempoolEntry& entry, std::size_t position, std::size_t sender_entries) {
  return {entry.fee_per_byte, -static_cast<std::int64_t>(sender_entries),
          -static_cast<std::int64_t>(entry.received_height), -static_cast<std::int64_t>(position)};
}

// A refusal's warning, once for each transaction and within the refusal log's lines a minute:
// a peer can send thousands of distinct transactions that each fail, and every one is judged.
void log_refusal(NodeRuntime& runtime, const core::Hash& hash, storage::PendingRefusal refusal) {
  const auto held_back = runtime.refused_transactions.admit(hash, runtime.clock());
  if (!held_back) return;
  const std::string text = refusal == storage::PendingRefusal::Rejected
                               ? std::string("failed UTXO/ownership/signature check")
                               : std::string(storage::pending_refusal_name(refusal));
  if (*held_back == 0) {
    runtime_log()->warn("mempool rejected tx: {}", text);
  } else {
    runtime_log()->warn("mempool rejected tx: {} ({} more refused transaction(s) not shown)", text,
                        *held_back);
  }
}

// Conviction evidence whose headers cannot convict its offender: block application would fold
// it to nothing. Its verdict depends on the payload alone, so it is asked once, at admission.
bool evidence_cannot_convict(const core::Transaction& tx) {
  const auto* evidence = tx.tx_type.get_if<Kind::SlashEvidence>();
  if (evidence == nullptr || evidence->payload->offense == core::SlashOffense::Downtime) {
    return false;
  }
  return !consensus::ConsensusEngine::verify_slash_evidence(*evidence->payload);
}

bool spends_pending_output(const Mempool& pool, const core::Transaction& tx) {
  for (const core::TxInput& input : tx.inputs) {
    if (pool.spends({input.prev_tx_hash, input.output_index})) return true;
  }
  return false;
}

}  // namespace

// --- The pool and its indexes -------------------------------------------------------------

Mempool::Mempool(std::vector<MempoolEntry> entries) {
  entries_.reserve(entries.size());
  for (MempoolEntry& entry : entries) push_back(std::move(entry));
}

std::size_t Mempool::entries_of(const std::optional<core::Address>& sender) const {
  auto it = per_sender_.find(sender);
  return it == per_sender_.end() ? 0 : it->second;
}

void Mempool::index(const MempoolEntry& entry) {
  ids_.insert(entry.tx_hash);
  for (const core::TxInput& input : entry.tx.inputs) {
    spent_.emplace(storage::OutPoint{input.prev_tx_hash, input.output_index}, entry.tx_hash);
  }
  ++per_sender_[entry.tx.sender];
}

void Mempool::unindex(const MempoolEntry& entry) {
  ids_.erase(entry.tx_hash);
  for (const core::TxInput& input : entry.tx.inputs) {
    auto it = spent_.find(storage::OutPoint{input.prev_tx_hash, input.output_index});
    if (it != spent_.end() && it->second == entry.tx_hash) spent_.erase(it);
  }
  auto count = per_sender_.find(entry.tx.sender);
  if (count != per_sender_.end() && --count->second == 0) per_sender_.erase(count);
}

bool Mempool::push_back(MempoolEntry entry) {
  if (ids_.contains(entry.tx_hash)) return false;
  index(entry);
  entries_.push_back(std::move(entry));
  return true;
}

void Mempool::clear() {
  entries_.clear();
  ids_.clear();
  spent_.clear();
  per_sender_.clear();
}

std::size_t Mempool::erase_if(const std::function<bool(const MempoolEntry&)>& drop) {
  std::size_t removed = 0;
  std::erase_if(entries_, [&](const MempoolEntry& entry) {
    if (!drop(entry)) return false;
    unindex(entry);
    ++removed;
    return true;
  });
  return removed;
}

std::vector<MempoolEntry> Mempool::take_all() {
  std::vector<MempoolEntry> taken = std::exchange(entries_, {});
  ids_.clear();
  spent_.clear();
  per_sender_.clear();
  return taken;
}

// --- Admission ------------------------------------------------------------------------------

std::string_view verdict_name(MempoolVerdict verdict) {
  switch (verdict) {
    case MempoolVerdict::Admitted: return "admitted";
    case MempoolVerdict::Invalid: return "invalid";
    case MempoolVerdict::InvalidWasm: return "invalid wasm";
    case MempoolVerdict::Rejected: return "rejected";
    case MempoolVerdict::Duplicate: return "duplicate";
    case MempoolVerdict::Full: return "mempool full";
    case MempoolVerdict::Conflict: return "conflict";
  }
  return "unknown";
}

namespace {

// The position of the entry the newcomer would take the place of in a full pool; none when the
// newcomer ranks lowest and is the one cut.
std::optional<std::size_t> place_in_full_pool(const Mempool& pool, const MempoolEntry& newcomer) {
  std::optional<std::size_t> worst;
  KeepRank worst_rank;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    const KeepRank rank = keep_rank(pool[i], i, pool.entries_of(pool[i].tx.sender));
    if (!worst || rank < worst_rank) {
      worst = i;
      worst_rank = rank;
    }
  }
  const KeepRank newcomer_rank =
      keep_rank(newcomer, pool.size(), pool.entries_of(newcomer.tx.sender));
  if (!worst || !(worst_rank < newcomer_rank)) return std::nullopt;
  return worst;
}

// Whether the deployment's or upgrade's code is a valid module, from the record when it was
// validated before. The verdict is the code's alone, so it is kept either way.
bool code_is_valid(NodeRuntime& runtime, const core::Transaction& tx, const core::Hash& hash,
                   const core::Bytes& code) {
  JudgedTransactions& judged = runtime.judged_transactions;
  if (judged.find(hash) == LastingVerdict::ValidCode) return true;
  // A fresh VM per check, so code that strangers submit never fills a cache the node keeps.
  const vm::ContractVm vm = vm::new_vm();
  ++judged.code_validations;
  const bool valid = static_cast<bool>(vm::validate_module(vm, code));
  judged.remember(hash, valid ? LastingVerdict::ValidCode : LastingVerdict::InvalidCode);
  if (!valid) {
    runtime_log()->warn(tx.tx_type.is<Kind::ContractDeployment>()
                            ? "mempool rejected contract deploy: invalid wasm"
                            : "mempool rejected contract upgrade: invalid wasm");
  }
  return valid;
}

// Admission, cheapest check first: whatever a stranger sends costs the node no more than a
// signature check and a few look-ups until it is known to be signed by its sender, to spend
// coins its sender holds and to have a place in the pool; only then is its code validated.
// `why` receives the chain rule's refusal when the verdict is Rejected.
MempoolVerdict admit(NodeRuntime& runtime, core::Transaction tx, const core::Hash& hash,
                     storage::PendingRefusal* why = nullptr) {
  const auto rejected = [&](storage::PendingRefusal refusal) {
    if (why) *why = refusal;
    return MempoolVerdict::Rejected;
  };
  Mempool& pool = runtime.mempool;
  if (pool.contains(hash)) return MempoolVerdict::Duplicate;
  JudgedTransactions& judged = runtime.judged_transactions;
  // A repeat of what was refused for good is answered from the record, without a log line: a
  // peer replaying it must not cost a warning each time either.
  const std::optional<LastingVerdict> known = judged.find(hash);
  if (known == LastingVerdict::BadSenderProof) return rejected(storage::PendingRefusal::Rejected);
  if (known == LastingVerdict::InvalidCode) return MempoolVerdict::InvalidWasm;

  // The proof is judged with the rest against the tip; without a chain state nothing is, but a
  // transaction whose code would be validated must still show its sender's proof first.
  const bool proof_asked = runtime.chain_state.has_value() || contract_code(tx) != nullptr;
  if (proof_asked && !sender_proof_holds(tx)) {
    judged.remember(hash, LastingVerdict::BadSenderProof);
    log_refusal(runtime, hash, storage::PendingRefusal::Rejected);
    return rejected(storage::PendingRefusal::Rejected);
  }
  const Judgement judgement = judge(runtime, tx, hash, true);
  if (judgement.refusal != storage::PendingRefusal::None) {
    log_refusal(runtime, hash, judgement.refusal);
    return rejected(judgement.refusal);
  }
  // After the sender's proof was checked, so the headers' checks cost a paid signature.
  if (evidence_cannot_convict(tx)) {
    log_refusal(runtime, hash, storage::PendingRefusal::InvalidPayload);
    return rejected(storage::PendingRefusal::InvalidPayload);
  }
  // The first spend of an output held is the one a block would apply; a second only takes room.
  if (spends_pending_output(pool, tx)) return MempoolVerdict::Conflict;

  MempoolEntry entry{std::move(tx), runtime.height, hash, judgement.fee_per_byte};
  std::optional<std::size_t> evicted;
  if (pool.size() >= kMempoolCapacity) {
    evicted = place_in_full_pool(pool, entry);
    if (!evicted) return MempoolVerdict::Full;
  }
  if (const core::Bytes* code = contract_code(entry.tx)) {
    if (!code_is_valid(runtime, entry.tx, hash, *code)) return MempoolVerdict::InvalidWasm;
  }
  if (!evicted) {
    pool.push_back(std::move(entry));
    return MempoolVerdict::Admitted;
  }
  const core::Hash evicted_id = pool[*evicted].tx_hash;
  pool.erase_if([&](const MempoolEntry& held) { return held.tx_hash == evicted_id; });
  pool.push_back(std::move(entry));
  // The pool then stands oldest admission height first, the order blocks take it in.
  std::vector<MempoolEntry> entries = pool.take_all();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const MempoolEntry& a, const MempoolEntry& b) {
                     return a.received_height < b.received_height;
                   });
  for (MempoolEntry& held : entries) pool.push_back(std::move(held));
  return MempoolVerdict::Admitted;
}

}  // namespace

MempoolVerdict add_to_mempool(NodeRuntime& runtime, core::Transaction tx) {
  if (!tx.validate()) return MempoolVerdict::Invalid;
  const core::Hash hash = tx.hash();
  return admit(runtime, std::move(tx), hash);
}

void remove_included_transactions(NodeRuntime& runtime,
                                  std::span<const core::Transaction> transactions) {
  if (runtime.mempool.empty()) return;
  std::set<core::Hash> included;
  for (const core::Transaction& tx : transactions) included.insert(tx.hash());
  runtime.mempool.erase_if(
      [&](const MempoolEntry& entry) { return included.contains(entry.tx_hash); });
}

std::size_t return_entries(NodeRuntime& runtime, std::vector<MempoolEntry> entries) {
  std::size_t returned = 0;
  for (MempoolEntry& entry : entries) {
    if (runtime.mempool.contains(entry.tx_hash) ||
        spends_pending_output(runtime.mempool, entry.tx)) {
      continue;
    }
    const Judgement judgement = judge(runtime, entry.tx, entry.tx_hash);
    if (judgement.refusal != storage::PendingRefusal::None) continue;
    entry.fee_per_byte = judgement.fee_per_byte;
    returned += runtime.mempool.push_back(std::move(entry)) ? 1 : 0;
  }
  return returned;
}

std::size_t drop_invalid_entries(NodeRuntime& runtime) {
  if (runtime.mempool.empty()) return 0;
  const std::size_t dropped = runtime.mempool.erase_if([&](const MempoolEntry& entry) {
    return judge(runtime, entry.tx, entry.tx_hash).refusal != storage::PendingRefusal::None;
  });
  if (dropped != 0) {
    runtime_log()->info("Mempool: dropped {} transaction(s) the new tip makes invalid", dropped);
  }
  return dropped;
}

void settle_mempool_after_reorg(NodeRuntime& runtime, std::span<const core::Block> reverted) {
  drop_invalid_entries(runtime);
  std::size_t returned = 0;
  // Oldest block first, so the pool takes them back in the order the chain had them.
  for (auto block = reverted.rbegin(); block != reverted.rend(); ++block) {
    for (const core::Transaction& tx : block->transactions) {
      if (tx.is_coinbase() || tx.tx_type.is<Kind::DividendDistribution>() ||
          tx.tx_type.is<Kind::RewardUnlock>()) {
        continue;  // the producer of the next block builds these afresh
      }
      returned += add_to_mempool(runtime, tx) == MempoolVerdict::Admitted ? 1 : 0;
    }
  }
  if (returned != 0) {
    runtime_log()->info("Mempool: {} transaction(s) of the abandoned branch are pending again",
                        returned);
  }
}

namespace {

// What the submitter of a transaction the pool did not admit hears: the pool's verdict in the
// words of its log line, under the code of a chain rule, or of the node when it is only full.
rpc::RpcError submission_refusal(MempoolVerdict verdict, storage::PendingRefusal refusal,
                                 const core::Hash& hash) {
  const auto rule = [](const std::string& reason) {
    return rpc::RpcError{rpc::kRuleRefusalCode, "Transaction validation failed: " + reason};
  };
  switch (verdict) {
    case MempoolVerdict::Rejected:
      return rule(
          refusal == storage::PendingRefusal::Rejected
              ? std::string("mempool rejected tx: failed UTXO/ownership/signature check")
              : fmt::format("mempool rejected tx: {}", storage::pending_refusal_name(refusal)));
    case MempoolVerdict::Conflict:
      return rule(
          "mempool rejected tx: conflict: an input is already spent by a pending transaction");
    case MempoolVerdict::Duplicate:
      return rule(core::CoreError::duplicate_transaction(hash.to_string() + " is already pending")
                      .to_string());
    case MempoolVerdict::InvalidWasm: return rule("mempool rejected tx: invalid wasm");
    case MempoolVerdict::Full:
      return rpc::RpcError{rpc::kNodeRefusalCode, "mempool full; retry later"};
    case MempoolVerdict::Invalid:
    case MempoolVerdict::Admitted: break;
  }
  return rule(std::string(verdict_name(verdict)));
}

}  // namespace

void drain_rpc_transactions(NodeRuntime& runtime) {
  if (!runtime.rpc) return;
  // Answered once the pending view shows what was admitted, so a submitter who looks its
  // transaction up right after the answer finds it pending.
  std::vector<std::pair<std::shared_ptr<rpc::TxVerdict>, std::optional<rpc::RpcError>>> answers;
  for (rpc::TxSubmission& submission : runtime.rpc->pending_transactions->take_submissions()) {
    core::Transaction& tx = submission.tx;
    const core::Hash hash = tx.hash();
    const std::string id = core::to_hex(hash.bytes);
    if (auto valid = tx.validate(); !valid) {
      runtime_log()->warn("RPC tx 0x{} failed validation, dropped", id);
      answers.emplace_back(submission.verdict,
                           rpc::RpcError{rpc::kRuleRefusalCode, "Transaction validation failed: " +
                                                                    valid.error().to_string()});
      continue;
    }
    // Published only once admitted: peers should not relay what this node itself refused.
    std::optional<core::Transaction> copy;
    if (runtime.network) copy = tx;
    storage::PendingRefusal refusal = storage::PendingRefusal::None;
    const MempoolVerdict verdict = admit(runtime, std::move(tx), hash, &refusal);
    if (verdict != MempoolVerdict::Admitted) {
      runtime_log()->info("RPC tx 0x{} refused by the mempool ({}), not broadcast", id,
                          verdict_name(verdict));
      answers.emplace_back(submission.verdict, submission_refusal(verdict, refusal, hash));
      continue;
    }
    if (copy) runtime.network->publish_transaction(*copy);
    runtime_log()->info("RPC tx 0x{} added to mempool and broadcast to P2P", id);
    answers.emplace_back(submission.verdict, std::nullopt);
  }
  // Every pass and every wake of the loop comes here, so the view also follows what peers, blocks
  // and production did to the pool since.
  publish_pending_transactions(runtime);
  for (auto& [verdict, answer] : answers) verdict->answer(std::move(answer));
}

}  // namespace orvane::node
