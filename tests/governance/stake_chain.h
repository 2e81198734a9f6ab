// Builders of staking transactions and of a small linked chain for the stake-ledger tests, with
// an evidence judge whose answers are a function of the evidence and the chain alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/crypto/sha256.h"
#include "core/records/block.h"
#include "core/records/transaction.h"
#include "core/rules/lock_data.h"
#include "fixtures/chain.h"
#include "fixtures/keys.h"
#include "governance/stake_ledger.h"
#include "governance/stake_rebuild.h"
#include "staking_fixtures.h"

namespace orvane::governance::testing {

using core::TransactionType;

inline core::Transaction base_tx(std::optional<core::Address> sender, std::uint64_t nonce) {
  core::Transaction tx = core::Transaction::make([] { return std::uint64_t{1'750'000'000}; });
  tx.sender = sender;
  tx.nonce = nonce;  // keeps otherwise equal transactions apart
  return tx;
}

inline core::TxOutput stake_locked(const core::Address& to, core::u128 amount,
                                   std::uint64_t unlock_height) {
  return core::TxOutput{to, core::Amount{amount}, core::make_stake_lock(unlock_height)};
}

inline core::TxOutput plain_output(const core::Address& to, core::u128 amount) {
  return core::TxOutput{to, core::Amount{amount}, {}};
}

inline core::TxOutput burn_output(core::u128 amount) {
  return core::TxOutput{core::gas_burn_address(), core::Amount{amount}, {}};
}

inline core::Transaction stake_tx(const core::Address& sender, std::vector<core::TxOutput> outputs,
                                  std::uint64_t lock_blocks, core::u128 payload_amount = 0,
                                  std::uint64_t nonce = 0) {
  core::Transaction tx = base_tx(sender, nonce)
                             .with_type(TransactionType::Stake{
                                 core::StakePayload{core::Amount{payload_amount}, lock_blocks}});
  tx.outputs = std::move(outputs);
  return tx;
}

inline core::Transaction unstake_tx(const core::Address& sender,
                                    std::vector<core::TxOutput> outputs,
                                    std::vector<core::TxInput> inputs = {},
                                    std::uint64_t nonce = 0) {
  core::Transaction tx = base_tx(sender, nonce).with_type(TransactionType::Unstake{});
  tx.outputs = std::move(outputs);
  tx.inputs = std::move(inputs);
  return tx;
}

inline core::Transaction transfer_tx(std::optional<core::Address> sender,
                                     std::vector<core::TxInput> inputs,
                                     std::vector<core::TxOutput> outputs, std::uint64_t nonce = 0) {
  core::Transaction tx = base_tx(sender, nonce);
  tx.inputs = std::move(inputs);
  tx.outputs = std::move(outputs);
  return tx;
}

inline core::Transaction delegate_tx(const core::Address& sender, const core::Address& delegate,
                                     std::uint64_t nonce = 0) {
  return base_tx(sender, nonce)
      .with_type(TransactionType::DelegateVote{core::DelegatePayload{delegate}});
}

// A header proposed by `proposer` at `height`; `variant` makes two of them differ.
inline core::BlockHeader evidence_header(const core::Address& proposer, std::uint64_t height,
                                         std::uint8_t variant) {
  core::BlockHeader h;
  h.height = height;
  h.proposer = proposer;
  h.parent_hash = filled_hash(0x50);
  h.timestamp = 1'750'000'000 + variant;
  return h;
}

inline core::Transaction evidence_tx(std::optional<core::Address> sender,
                                     const core::Address& offender, core::SlashOffense offense,
                                     std::uint8_t variant = 1, std::uint64_t nonce = 0) {
  core::SlashEvidencePayload payload{offender, offense, std::nullopt, std::nullopt};
  if (offense != core::SlashOffense::Downtime) {
    payload.header_a = evidence_header(offender, 40, 0);
    payload.header_b = evidence_header(offender, 40, variant);
  }
  return base_tx(sender, nonce).with_type(TransactionType::SlashEvidence{payload});
}

inline core::TxInput spend(const core::Transaction& tx, std::uint32_t index) {
  return core::TxInput{tx.hash(), index, {}};
}

// Ids from the offender, the offense and both header hashes in ascending order; evidence
// convicts when both headers are the offender's and differ; a registration lapses at a fixed
// height per address.
class ChainJudge final : public SlashEvidenceJudge {
 public:
  std::map<core::Address, std::uint64_t> lapses_at;

  core::Hash evidence_id(const core::SlashEvidencePayload& e) const override {
    if (!e.header_a || !e.header_b) return {};
    core::Hash a = e.header_a->hash();
    core::Hash b = e.header_b->hash();
    if (b < a) std::swap(a, b);
    core::Bytes input(e.offender.bytes.begin(), e.offender.bytes.end());
    input.push_back(static_cast<std::uint8_t>(e.offense));
    input.insert(input.end(), a.bytes.begin(), a.bytes.end());
    input.insert(input.end(), b.bytes.begin(), b.bytes.end());
    return core::sha256(input);
  }
  bool verify_slash_evidence(const core::SlashEvidencePayload& e) const override {
    return e.offense != core::SlashOffense::Downtime && e.header_a && e.header_b &&
           e.header_a->proposer == e.offender && e.header_b->proposer == e.offender &&
           e.header_a->hash() != e.header_b->hash();
  }
  bool registration_lapsed(const core::Address& a, std::uint64_t height) const override {
    auto it = lapses_at.find(a);
    return it != lapses_at.end() && height >= it->second;
  }
};

// A linear chain from a genesis block at height 0, each block made by the tests' block builder
// after its parent, with the positions each block's chain state dropped and every output the
// chain made (spent ones stay, as in the chain state).
class StakeChain final : public StakeChainView {
 public:
  StakeChain() {
    core::Block genesis;
    genesis.header.timestamp = 1'750'000'000;
    blocks_.push_back({genesis, {}});
  }

  // Appends the next block holding a coinbase and `txs`; `dropped` indexes into `txs`.
  const core::Block& add(std::vector<core::Transaction> txs,
                         const std::set<std::size_t>& dropped = {}) {
    core::DroppedSet dropped_positions;
    for (std::size_t i = 0; i < txs.size(); ++i) {
      if (dropped.contains(i)) {
        dropped_positions.insert(i + 1);  // the coinbase is first
      } else {
        record_outputs(txs[i]);
      }
    }
    core::Block block = fixtures::block_after(blocks_.back().block.header, fixtures::test_key(1),
                                              fixtures::BlockParts(std::move(txs)), style());
    blocks_.push_back({std::move(block), std::move(dropped_positions)});
    return blocks_.back().block;
  }
  // Appends empty blocks up to and including `height`.
  void extend_to(std::uint64_t height) {
    while (tip_height() < height) add({});
  }

  std::uint64_t tip_height() const { return blocks_.size() - 1; }
  const StoredStakeBlock& at(std::uint64_t height) const { return blocks_.at(height); }
  const storage::UtxoMap& utxos() const { return utxos_; }

  std::optional<std::uint64_t> height_of(const core::Hash& hash) const override {
    for (const StoredStakeBlock& s : blocks_) {
      if (s.block.header.hash() == hash) return s.block.header.height;
    }
    return std::nullopt;
  }
  bool on_branch(std::uint64_t height, const core::Hash& hash, const core::Hash&) const override {
    return height < blocks_.size() && blocks_[height].block.header.hash() == hash;
  }
  std::vector<StoredStakeBlock> stored_blocks(std::uint64_t start,
                                              std::uint64_t count) const override {
    std::vector<StoredStakeBlock> out;
    for (std::uint64_t h = start; h < start + count && h < blocks_.size(); ++h) {
      if (missing_.contains(h)) break;
      out.push_back(blocks_[h]);
    }
    return out;
  }
  bool dividend_matches(const core::Block& block, const StakingVault&) const override {
    return !deviating_.contains(block.header.height);
  }

  void lose_block(std::uint64_t height) { missing_.insert(height); }
  void deviate_at(std::uint64_t height) { deviating_.insert(height); }

 private:
  void record_outputs(const core::Transaction& tx) {
    const core::Hash id = tx.hash();
    for (std::size_t i = 0; i < tx.outputs.size(); ++i) {
      const core::TxOutput& out = tx.outputs[i];
      utxos_[{id, static_cast<std::uint32_t>(i)}] = core::UtxoEntry{
          id,   static_cast<std::uint32_t>(i), out.amount, out.recipient, out.lock_data, false,
          false};
    }
  }

  // Headers the ledger never reads: unsealed, of version 0, with an unsigned coinbase whose
  // nonce is its height, five seconds apart.
  static const fixtures::ChainStyle& style() {
    static const fixtures::ChainStyle unsealed = [] {
      fixtures::ChainStyle style;
      style.coinbase = [](std::uint64_t height, const core::Address&, std::uint64_t) {
        return base_tx(std::nullopt, height).with_type(TransactionType::Coinbase{});
      };
      style.sealed = false;
      style.version = 0;
      return style;
    }();
    return unsealed;
  }

  std::vector<StoredStakeBlock> blocks_;
  storage::UtxoMap utxos_;
  std::set<std::uint64_t> missing_;
  std::set<std::uint64_t> deviating_;
};

}  // namespace orvane::governance::testing
