// Builders for the contract tests of the chain state: outputs placed straight into a state,
// contract transactions, and the block they run in.
#pragma once

#include <cstdint>
#include <ostream>
#include <utility>

#include "core/records/block.h"
#include "core/records/contract.h"
#include "core/rules/lock_data.h"
#include "core/records/transaction.h"
#include "fixtures/bytes.h"
#include "storage/chain_state.h"
#include "storage/chain_fixtures.h"
#include "storage/outputs.h"
#include "core/records/contract.h"

namespace orvane::core {
// Readable failure output for expectations on outputs.
inline void PrintTo(const UtxoEntry& e, std::ostream* os) {
  *os << "{" << e.tx_hash.to_string().substr(0, 10) << ".. #" << e.output_index << " "
      << u128_to_decimal(e.amount.value) << " to " << e.recipient.to_string().substr(0, 12)
      << ".. lock " << e.lock_data.size() << "B" << (e.spent ? " spent" : "")
      << (e.is_shielded ? " shielded" : "") << "}";
}
}  // namespace orvane::core

namespace orvane::storage::testing {

// The lock is taken by value and moved into the output, so a caller handing over a temporary
// avoids a copy. Left out, it gives an output with zero bytes of lock data.
inline core::TxOutput output_to(const core::Address& recipient, core::u128 amount,
                                core::Bytes lock = {}) {
  core::TxOutput output;
  output.recipient = recipient;
  output.amount = core::Amount{amount};
  output.lock_data = std::move(lock);
  return output;
}

using fixtures::text_bytes;

// An output of `amount` for `owner` under (filled_hash(fill), index).
inline OutPoint give(ChainState& state, const core::Address& owner, core::u128 amount,
                     std::uint8_t fill, std::uint32_t index = 0, core::Bytes lock = {}) {
  // The pair (fill, index) is the identity of the output, so a test that wants separate outputs
  // must vary one of them: fill 1 with indexes 0 and 1 gives two outputs under the same
  // transaction hash. No transaction is built for that hash here.
  add_output_utxo(state, filled_hash(fill), index, output_to(owner, amount, std::move(lock)));
  return OutPoint{filled_hash(fill), index};
}

// A contract transaction frame with fixed fields, so that hashes do not depend on a clock.
inline core::Transaction contract_frame(core::TransactionType kind,
                                        std::optional<core::Address> sender,
                                        std::uint64_t gas_limit, core::u128 gas_price,
                                        std::uint64_t nonce = 0) {
  core::Transaction tx = core::Transaction::make([] {
                           return std::uint64_t{1'700'000'777};
                         }).with_type(std::move(kind));
  // An empty sender is passed through as it is, which lets a test build a contract transaction
  // that names no sender.
  tx.sender = sender;
  tx.gas_limit = gas_limit;
  tx.gas_price = gas_price;
  tx.nonce = nonce;
  return tx;
}

// The nonce goes on the transaction, while the value travels inside the payload and is zero unless
// given.
inline core::Transaction deploy_tx(std::optional<core::Address> sender, core::Bytes code,
                                   core::Bytes args, std::uint64_t gas_limit, core::u128 gas_price,
                                   std::uint64_t nonce = 0, core::u128 value = 0) {
  core::ContractDeployPayload payload;
  payload.code = std::move(code);
  // These bytes differ from the 'old' that place_contract stores, so a test can tell a deployed
  // ABI from a placed one.
  payload.abi = core::Bytes{'a', 'b', 'i'};
  payload.name = "ignored";
  payload.constructor_args = std::move(args);
  payload.value = core::Amount{value};
  return contract_frame(core::TransactionType::ContractDeployment{std::move(payload)}, sender,
                        gas_limit, gas_price, nonce);
}

inline core::Transaction call_tx(std::optional<core::Address> sender, const core::Address& target,
                                 core::Bytes args, std::uint64_t gas_limit, core::u128 gas_price,
                                 std::uint64_t nonce = 0) {
  core::ContractExecPayload payload;
  payload.target = target;
  // The function name is the same for each call built here, so two calls differ in their payload
  // only by target and args.
  payload.function = "not passed on";
  payload.args = std::move(args);
  return contract_frame(core::TransactionType::ContractExecution{std::move(payload)}, sender,
                        gas_limit, gas_price, nonce);
}

// An abi of nullopt stays absent in the payload, which is distinct from passing an empty byte
// string. There is no nonce parameter, so the frame's default of 0 applies to each upgrade.
inline core::Transaction upgrade_tx(std::optional<core::Address> sender,
                                    const core::Address& target, core::Bytes code,
                                    std::optional<core::Bytes> abi, std::uint64_t gas_limit,
                                    core::u128 gas_price) {
  core::ContractUpgradePayload payload;
  payload.target = target;
  payload.code = std::move(code);
  payload.abi = std::move(abi);
  // Chosen apart from the deposit of 55 set by place_contract, so the two amounts cannot be
  // confused in an expectation.
  payload.value = core::Amount{999};
  return contract_frame(core::TransactionType::ContractUpgrade{std::move(payload)}, sender,
                        gas_limit, gas_price);
}

// A contract placed into the state as a deployment at `created_height` would have left it.
inline void place_contract(ChainState& state, const core::Address& address, core::Bytes code,
                           const core::Address& owner, std::uint64_t created_height = 7) {
  core::ContractMeta meta;
  // The hash has to be taken before the next line moves the code away; afterwards `code` no longer
  // reliably holds the bytes.
  meta.code_hash = core::contract_code_hash(code);
  meta.code = std::move(code);
  meta.abi = core::Bytes{'o', 'l', 'd'};
  meta.owner = owner;
  meta.created_height = created_height;
  meta.deposit = core::Amount{55};
  // Counts the contracts present before the insertion: the first one placed in an empty state gets
  // 0, the second 1. Placing again at an address already in use counts the old entry too, so a
  // lone contract placed twice ends with nonce 1.
  meta.nonce = state.contracts.size();
  // An existing contract at this address is replaced whole, not merged.
  state.contracts.insert_or_assign(address, std::move(meta));
}

// An empty block of `height` proposed by `proposer`.
inline core::Block block_by(std::uint64_t height, const core::Address& proposer) {
  core::Block block = sample_block(height, 0);
  // Overwrites the proposer that sample_block left in the header; the other fields stay as it set
  // them.
  block.header.proposer = proposer;
  return block;
}

}  // namespace orvane::storage::testing
