// Transaction selection: filling a block behind the producer's own transactions from the pending
// transactions, under a byte budget and a contract gas budget, with the screens for system
// transactions and treasury withdrawals. Pure: the treasury check and the balance come in from
// the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/base/error.h"
#include "core/records/amount.h"
#include "core/records/block.h"
#include "core/records/transaction.h"
#include "governance/treasury.h"

namespace orvane::node {

// Encoded bytes of the transactions added to `start`; the sum wraps at 2^64. The in-memory
// encoder cannot fail, so there is no stand-in size for an unencodable transaction.
std::uint64_t serialized_transactions_size(std::span<const core::Transaction> transactions,
                                           std::uint64_t start);

// max_block_size, or 1 when it is 0.
std::uint64_t transaction_budget(std::uint64_t max_block_size);

// The bytes of a block around its transactions: the header as it will be signed with this
// leadership proof, and the counts of the block's lists. A receiving peer limits the whole
// encoding to max_block_size, so the producer reserves these first.
std::uint64_t block_frame_size(const core::VrfProof& leadership_proof);
// The bytes the transactions may take: the limit (transaction_budget) less the frame, at least 1.
std::uint64_t transaction_budget(std::uint64_t max_block_size, std::uint64_t frame_size);

// Judges one withdrawal against the treasury value still available in this walk.
using WithdrawalCheck = std::function<core::Result<governance::TreasuryWithdrawal>(
    const core::Transaction&, core::u128 treasury)>;

// What became of each pending transaction, in walk order.
enum class SelectionFate : std::uint8_t {
  Admitted,    // appended to the block transactions
  HandedBack,  // did not fit; goes back to the pending list
  Dropped,     // a system transaction, or an invalid or duplicate withdrawal: gone for good
};

struct SelectionOutcome {
  std::vector<SelectionFate> fates;            // one per pending transaction, in walk order
  std::vector<core::Transaction> handed_back;  // in walk order
  std::size_t admitted = 0;                    // appended to the block, in walk order
};

// Walks `pending` in order: a coinbase or dividend distribution is dropped; a TreasuryWithdraw
// must pass `check` against the running treasury value and name a proposal not yet seen in this
// walk (an accepted one lowers the value, saturating, even if it is then handed back); then a
// transaction whose encoding still fits `budget` (bytes, transaction_budget) and whose contract
// gas still fits `gas_budget` (max_block_gas), both behind what `block_transactions` already
// use, is appended to them, and any other is handed back. The walk never stops early, so a
// later smaller transaction may still fit.
[[nodiscard]] SelectionOutcome select_transactions(
    std::vector<core::Transaction>& block_transactions, std::vector<core::Transaction> pending,
    std::uint64_t budget, std::uint64_t gas_budget, core::u128 treasury,
    const WithdrawalCheck& check);

// Hands back the admitted transactions from the last one backwards until they free at least
// `bytes` of encoding, or none is left; `block_transactions` must end with the admitted ones, as
// select_transactions leaves it. The payouts that follow the selection are not in the budget
// until the block is whole, and this makes room for them. Returns the bytes freed.
std::uint64_t hand_back_last_admitted(std::vector<core::Transaction>& block_transactions,
                                      SelectionOutcome& outcome, std::uint64_t bytes);

// Which of the pool transactions a block carried to leave out after the block failed to commit,
// so that the next attempt is not the same block failing again: the one `named` (an index into
// the carried ones) when the failure names one, else the newer half of them by admission height
// (the later in the walk among equals), at least one. Indexes ascending.
std::vector<std::size_t> suspects_of_failed_block(std::span<const std::uint64_t> received_heights,
                                                  std::optional<std::size_t> named);

}  // namespace orvane::node
