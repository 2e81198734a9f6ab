// Builders shared by the governance tests: governance transactions from a given sender, blocks
// at a height, chain states with chosen outputs, and a capture of the governance log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/records/block.h"
#include "core/records/collections.h"
#include "core/records/transaction.h"
#include "core/rules/lock_data.h"
#include "fixtures/bytes.h"
#include "fixtures/log_capture.h"
#include "fixtures/values.h"
#include "governance/detail/log.h"
#include "governance/governance_ledger.h"
#include "storage/chain_fixtures.h"
#include "storage/chain_state.h"
#include "staking_fixtures.h"

namespace orvane::governance::testing {

using fixtures::info;
using fixtures::LogLine;
using fixtures::warning;

// These four helpers build expected log lines. The ledger and the runtime write under different
// targets, so a test picks the helper by target as well as by level.
inline LogLine ledger_warning(std::string text) {
  return warning(kGovernanceLedgerLogTarget, std::move(text));
}
inline LogLine ledger_info(std::string text) {
  return info(kGovernanceLedgerLogTarget, std::move(text));
}
inline LogLine runtime_warning(std::string text) {
  return warning(kRuntimeLogTarget, std::move(text));
}
inline LogLine runtime_info(std::string text) { return info(kRuntimeLogTarget, std::move(text)); }

// Records the lines of both governance targets while it lives, at the levels they are set to.
class GovernanceLogs : public fixtures::LogCapture {
 public:
  GovernanceLogs() : fixtures::LogCapture({governance_ledger_log(), runtime_log()}, std::nullopt) {}
};

inline core::Transaction tx_from(const core::Address& sender, core::TransactionType kind,
                                 std::uint64_t nonce = 0) {
  // The fixed clock gives the same timestamp in every run. Sender and nonce are filled in after
  // the type is set, and no signing step follows.
  core::Transaction tx = core::Transaction::make([] {
                           return std::uint64_t{1'700'000'000};
                         }).with_type(std::move(kind));
  tx.sender = sender;
  tx.nonce = nonce;
  return tx;
}

// Without lock data the output is a plain one; pass the bytes of a lock to make it count as
// locked.
inline core::TxOutput output_to(const core::Address& recipient, core::u128 amount,
                                core::Bytes lock_data = {}) {
  core::TxOutput out;
  out.recipient = recipient;
  out.amount = core::Amount{amount};
  out.lock_data = std::move(lock_data);
  return out;
}

// A vote carrying the given outputs (governance-locked ones give it weight).
inline core::Transaction vote_tx(const core::Address& voter, const core::Hash& proposal,
                                 std::uint8_t choice, std::vector<core::TxOutput> outputs = {}) {
  // The proposal and the choice travel in the payload of the type, while the outputs are attached
  // separately. With the default empty list the vote brings no locked amount.
  core::Transaction tx = tx_from(
      voter, core::TransactionType::GovernanceVote{core::encode_vote_choice(proposal, choice)});
  tx.outputs = std::move(outputs);
  return tx;
}

inline ChainProposalData proposal_data(std::uint8_t kind, std::string title, std::uint64_t duration,
                                       core::Bytes execution = {}) {
  // The description is always empty; a test that needs one has to set it on the returned value.
  return ChainProposalData{kind, std::move(title), "", duration, std::move(execution)};
}

inline core::Transaction proposal_tx(const core::Address& proposer, const ChainProposalData& data) {
  // The payload is exactly data.to_bytes(), so a test can work out the id by passing the same
  // bytes and proposer to proposal_id.
  return tx_from(proposer, core::TransactionType::GovernanceProposal{data.to_bytes()});
}

inline core::Transaction delegate_tx(const core::Address& delegator,
                                     const core::Address& delegate) {
  // The delegator appears only as the sender; the payload names the delegate alone.
  return tx_from(delegator, core::TransactionType::DelegateVote{core::DelegatePayload{delegate}});
}

inline core::Block block_at(std::uint64_t height, std::vector<core::Transaction> transactions) {
  // Genesis serves as the template. Only the height and the transactions are replaced, and the
  // other header fields keep their genesis values, so nothing in the header is recomputed for the
  // new content.
  core::Block block = core::Block::genesis();
  block.header.height = height;
  block.transactions = std::move(transactions);
  return block;
}

// Adds an output to the chain state under a fresh key (the state's size as the index).
inline core::UtxoEntry& add_output(storage::ChainState& state, const core::Address& recipient,
                                   core::u128 amount, core::Bytes lock_data = {},
                                   bool spent = false) {
  core::UtxoEntry entry;
  entry.tx_hash = filled_hash(0x5A);
  // All entries share one transaction hash, so the index alone keeps the keys apart: 0 for the
  // first output, 1 for the next. This holds while nothing is removed. With two outputs and the
  // first erased, the size is 1 again and the next call would overwrite the entry at index 1.
  entry.output_index = static_cast<std::uint32_t>(state.utxos.size());
  entry.amount = core::Amount{amount};
  entry.recipient = recipient;
  entry.lock_data = std::move(lock_data);
  entry.spent = spent;
  // The key is copied out before the entry is moved into the map.
  auto key = storage::OutPoint{entry.tx_hash, entry.output_index};
  // The result refers to the stored entry, so changes made through it reach the chain state. Copy
  // it to keep the values as they were.
  return state.utxos.insert_or_assign(key, std::move(entry)).first->second;
}

using fixtures::text_bytes;

}  // namespace orvane::governance::testing
