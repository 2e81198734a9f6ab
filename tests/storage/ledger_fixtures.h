// Signers, signed transactions and hand-placed outputs for the block application tests.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto/keys.h"
#include "core/crypto/vrf.h"
#include "core/records/block.h"
#include "core/records/transaction.h"
#include "core/rules/lock_data.h"
#include "core/rules/reward.h"
#include "fixtures/bytes.h"
#include "fixtures/keys.h"
#include "fixtures/transactions.h"
#include "storage/chain_state.h"
#include "storage/outputs.h"

namespace orvane::storage::testing {

inline constexpr core::u128 kCoin = core::kBaseUnitsPerCoin;

using fixtures::text_bytes;

using Signer = fixtures::TestKey;

inline Signer signer(std::uint8_t seed) { return fixtures::test_key(seed); }

// Sets the sender and the 96-byte witness of `s` in place.
inline void sign_as(core::Transaction& tx, const Signer& s) {
  tx = fixtures::signed_by(std::move(tx), s);
}

inline core::TxOutput pay(const core::Address& to, core::u128 amount, core::Bytes lock = {}) {
  return core::TxOutput{to, core::Amount{amount}, std::move(lock)};
}

inline core::TxInput spend(const OutPoint& outpoint) {
  core::TxInput input;
  input.prev_tx_hash = outpoint.first;
  input.output_index = outpoint.second;
  return input;
}

// A transaction of the given kind with fixed time and nonce, unsigned.
inline core::Transaction unsigned_tx(core::TransactionType kind,
                                     const std::vector<OutPoint>& inputs,
                                     std::vector<core::TxOutput> outputs, std::uint64_t nonce = 0) {
  core::Transaction tx = core::Transaction::make([] { return std::uint64_t{1'750'000'000}; });
  tx = std::move(tx).with_type(std::move(kind));
  for (const auto& outpoint : inputs) tx.inputs.push_back(spend(outpoint));
  tx.outputs = std::move(outputs);
  tx.nonce = nonce;
  return tx;
}

// A transfer signed by `from`.
inline core::Transaction signed_transfer(const Signer& from, const std::vector<OutPoint>& inputs,
                                         std::vector<core::TxOutput> outputs,
                                         std::uint64_t nonce = 0) {
  core::Transaction tx =
      unsigned_tx(core::TransactionType::Transfer{}, inputs, std::move(outputs), nonce);
  sign_as(tx, from);
  return tx;
}

inline core::Transaction signed_tx(core::TransactionType kind, const Signer& from,
                                   const std::vector<OutPoint>& inputs,
                                   std::vector<core::TxOutput> outputs, std::uint64_t nonce = 0) {
  core::Transaction tx = unsigned_tx(std::move(kind), inputs, std::move(outputs), nonce);
  sign_as(tx, from);
  return tx;
}

// An output placed straight into the state under a made-up creating transaction.
inline OutPoint place_output(ChainState& state, std::uint8_t tx_fill, std::uint32_t index,
                             const core::Address& owner, core::u128 amount, core::Bytes lock = {}) {
  core::Hash tx_hash;
  tx_hash.bytes.fill(tx_fill);
  add_output_utxo(state, tx_hash, index, pay(owner, amount, std::move(lock)));
  return {tx_hash, index};
}

inline core::Bytes locked_reward() { return text_bytes(core::ORVANE_LOCKED_REWARD); }
inline core::Bytes governance_mark() { return text_bytes(core::ORVANE_GOVERNANCE); }

// The VRF proof fields of an app-miner payload: proof bytes, key and output over `message`.
struct VrfFields {
  core::Bytes signature;
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 32> output{};
};

inline VrfFields vrf_over(const Signer& s, core::ByteSpan message) {
  const core::VrfOutput vrf = core::vrf_prove(s.keypair.secret, message);
  VrfFields fields;
  fields.signature = vrf.proof;
  fields.public_key = vrf.public_key;
  std::copy(vrf.output.bytes.begin(), vrf.output.bytes.end(), fields.output.begin());
  return fields;
}

inline const core::Address& test_proposer() {
  static const core::Address proposer = [] {
    core::AddressPayload payload{};
    payload.fill(0xEE);
    return core::Address::account_from_payload(payload);
  }();
  return proposer;
}

// The coinbase of a block without app miners: 20 % to the vault, 29 % to the treasury, 11 % to
// the team and the rest to the proposer. Stamped with block_at's time of its height, as a
// producer stamps it with its block's, so coinbases of different heights differ (the chain
// refuses one whose id already has outputs); `memo` keeps coinbases of equal height apart.
inline core::Transaction canonical_coinbase(std::uint64_t height, std::uint8_t memo = 0,
                                            const core::Address& proposer = test_proposer()) {
  const core::u128 reward = core::block_reward(height).value;
  const core::u128 vault = reward * 20 / 100, treasury = reward * 29 / 100,
                   team = reward * 11 / 100;
  core::Transaction tx = unsigned_tx(
      core::TransactionType::Coinbase{}, {},
      {pay(core::dividend_vault_address(), vault),
       pay(core::treasury_address(), treasury, governance_mark()), pay(core::team_address(), team),
       pay(proposer, reward - vault - treasury - team)});
  tx.memo = core::Bytes{memo};
  tx.timestamp = 1'700'000'000 + height * 5;
  return tx;
}

// A block at the height with the given transactions, proposed by test_proposer().
inline core::Block block_at(std::uint64_t height, std::vector<core::Transaction> txs) {
  core::Block block = core::Block::genesis();
  block.header.height = height;
  block.header.timestamp = 1'700'000'000 + height * 5;
  block.header.proposer = test_proposer();
  block.transactions = std::move(txs);
  return block;
}

// The parts of a chain state that block application changes, for comparing two states: the
// activity and step maps (its base) and the rest.
struct StateView : ActivityMaps {
  UtxoMap utxos;
  BlockHeightMap block_heights;
  core::HashSet seen_txs;
  std::uint64_t height = 0;
  core::Hash state_root;
  std::optional<StateLeaf> leaf;
  ContractMap contracts;
  ContractStorageMap contract_storage;

  friend bool operator==(const StateView&, const StateView&) = default;
};

inline StateView view_of(const ChainState& s) {
  return StateView{s.activity_maps(), s.utxos,      s.block_heights,        s.seen_txs,
                   s.height,          s.state_root, s.zelvance_accumulator, s.contracts,
                   s.contract_storage};
}

// Every part of a chain state but its store handle: two states with equal views are the same
// state, down to what is kept in memory only.
struct WholeStateView {
  StateView view;
  core::AddressAmountMap outstanding_forfeits;
  std::deque<core::ContractLog> contract_logs;
  std::deque<GasBurnRecord> gas_burn_records;
  AnchorBaseline anchor_baseline;
  core::Hash current_contract_tx;
  std::uint32_t contract_output_counter = 0;
  std::optional<core::Address> activity_contract;
  bool contracts_dirty = false;
  BlockPriorsByHeight block_priors;
  SpendsByHeight recent_spends;
  core::HashSet minted_output_ids;
  core::HashSet pruned_minted_ids;

  friend bool operator==(const WholeStateView&, const WholeStateView&) = default;
};

inline WholeStateView whole_view_of(const ChainState& s) {
  return WholeStateView{
      view_of(s),         s.outstanding_forfeits, s.contract_logs,           s.gas_burn_records,
      s.anchor_baseline,  s.current_contract_tx,  s.contract_output_counter, s.activity_contract,
      s.contracts_dirty,  s.block_priors,         s.recent_spends,           s.minted_output_ids,
      s.pruned_minted_ids};
}

}  // namespace orvane::storage::testing
