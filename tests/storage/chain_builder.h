// A deterministic chain for the load and kill tests: block h is a function of h alone. Every
// block from height 1 has the canonical coinbase paying a proposer whose keys we hold and a
// transfer spending the proposer's share of the block before; some blocks carry zelvance
// proofs, a vote without inputs (remembered in the applied set) or a step-unlock request
// (kept in the pending step unlocks).
#pragma once

#include <cstdint>
#include <vector>

#include "chain_fixtures.h"
#include "ledger_fixtures.h"
#include "storage/detail/system_tx.h"

namespace orvane::storage::testing {

inline const Signer& chain_proposer() {
  static const Signer proposer = signer(0xC0);
  return proposer;
}

// The validator whose key signs the chain's step vouchers; a state that is to credit them holds
// it among its voucher signers.
inline const Signer& chain_voucher_signer() {
  static const Signer validator = signer(0xC1);
  return validator;
}

// `branch` picks one of many chains that share genesis and every coinbase but whose transfers pay
// other accounts, so their blocks above genesis differ; branch 0 is the chain of the tests.
inline core::Block chain_block(std::uint64_t height, std::uint64_t branch = 0) {
  const Signer& proposer = chain_proposer();
  core::Block block = block_at(height, {});
  block.header.proposer = proposer.address;
  block.header.parent_hash.bytes[0] = static_cast<std::uint8_t>(height);  // keeps headers apart
  if (height == 0) {
    block.transactions.push_back(
        unsigned_tx(core::TransactionType::Coinbase{}, {}, {pay(proposer.address, 1'000 * kCoin)}));
    return block;
  }
  block.transactions.push_back(canonical_coinbase(height, 0, proposer.address));
  // The proposer's share of the block before: output 0 of genesis, output 3 of the others.
  const core::Transaction parent_coinbase =
      height == 1 ? chain_block(0).transactions[0]
                  : canonical_coinbase(height - 1, 0, proposer.address);
  const std::uint32_t index = height == 1 ? 0 : 3;
  const core::u128 share = parent_coinbase.outputs[index].amount.value;
  const core::Hash previous = parent_coinbase.hash();
  block.transactions.push_back(
      signed_transfer(proposer, {{previous, index}},
                      {pay(account(static_cast<std::uint8_t>((height + branch) % 50)), kCoin),
                       pay(proposer.address, share - kCoin - 7)},
                      height + branch * 1'000'000));
  if (height % 10 == 0) {
    block.zelvance_proofs.push_back(core::ZelvanceProof{
        core::ZelvanceActivity::TxVerification, proposer.address,
        static_cast<std::uint32_t>(height), core::Bytes{static_cast<std::uint8_t>(height)}});
  }
  if (height % 7 == 0) {
    block.transactions.push_back(
        signed_tx(core::TransactionType::GovernanceVote{core::Bytes(33, 3)}, proposer, {}, {},
                  height + branch * 1'000'000));
  }
  if (height % 13 == 0) {
    core::StepUnlockRequestPayload p;
    p.address = account(static_cast<std::uint8_t>(height % 5));
    p.steps = height;
    p.day_index = 0;
    const VrfFields vrf = vrf_over(chain_voucher_signer(), step_voucher_message(p));
    p.signature = vrf.signature;
    p.public_key = vrf.public_key;
    p.output = vrf.output;
    block.transactions.push_back(
        unsigned_tx(core::TransactionType::StepUnlockRequest{p}, {}, {}, height));
  }
  return block;
}

// The tip of the branches that the rebuild crash test rebuilds onto.
inline constexpr std::uint64_t kRebuildTip = 24;

// Blocks 0 .. last of the branch, in height order.
inline std::vector<core::Block> branch_blocks(std::uint64_t branch, std::uint64_t last) {
  std::vector<core::Block> blocks;
  for (std::uint64_t h = 0; h <= last; ++h) blocks.push_back(chain_block(h, branch));
  return blocks;
}

// The block with a coinbase that mints one base unit over the reward: every commit refuses it.
inline core::Block over_minted_chain_block(std::uint64_t height) {
  core::Block block = chain_block(height);
  block.transactions[0].outputs[3].amount.value += 1;
  return block;
}

}  // namespace orvane::storage::testing
