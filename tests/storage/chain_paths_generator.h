// Block sequences for the chain-path comparison: from a stream of choices (a seeded generator in
// the tests, the fuzzer's bytes in the fuzz target) it builds a chain of blocks that a commit
// accepts, with transfers, repeated and conflicting transactions, every app-miner kind with and
// without outputs, invites, repeated step requests, votes, validator registrations, contract
// calls that play with their gas prepayment, and slashing forfeits that come and go. Whatever it
// builds, every path to the same blocks must reach the same state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/records/block.h"
#include "core/records/collections.h"
#include "core/records/transaction.h"
#include "ledger_fixtures.h"
#include "storage/chain_fixtures.h"
#include "storage/chain_state.h"
#include "storage/contract_fixtures.h"
#include "storage/detail/system_tx.h"
#include "vm/vm_fixture.h"

namespace orvane::storage::testing {

// Where the generator's choices come from.
class ChoiceSource {
 public:
  explicit ChoiceSource(std::uint64_t seed) : random_(seed) {}
  explicit ChoiceSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // A number below `n` (0 when n is 0); an exhausted byte stream gives 0 from then on.
  std::uint64_t below(std::uint64_t n) {
    if (n <= 1) return 0;
    if (random_) return (*random_)() % n;
    std::uint64_t value = 0;
    for (int i = 0; i < 2; ++i) {
      value <<= 8;
      if (next_ < bytes_.size()) value |= bytes_[next_++];
    }
    return value % n;
  }
  bool chance(std::uint64_t in) { return below(in) == 0; }

 private:
  std::optional<std::mt19937_64> random_;
  std::span<const std::uint8_t> bytes_;
  std::size_t next_ = 0;
};

// One generated chain: blocks 0 .. tip, the forfeits in force while each block is applied, and
// the heights at which the other paths branch off.
struct ChainCase {
  std::vector<core::Block> blocks;
  std::vector<core::AddressAmountMap> forfeits;  // one per block
  std::uint64_t restart_after = 0;               // the restart path reopens after this block
  std::uint64_t anchor = 0;                      // the snapshot anchor of the anchor rebuild
  // After committing block h the revert path undoes the last `undo_depth[h]` blocks and commits
  // them again; 0 for most heights.
  std::vector<std::uint64_t> undo_depth;
  // Whether block h runs a contract.
  std::vector<bool> runs_contract;
};

// The contract the chains deploy in block 1: "call" stores "v" under "k" and emits a log, so a
// run changes storage and logs.
inline const core::Bytes& chain_paths_contract() {
  static const core::Bytes code = vm::testing::contract(R"((memory (export "memory") 1)
    (data (i32.const 0) "kvlog")
    (func (export "deploy") (result i32) (i32.const 0))
    (func (export "call") (result i32)
      (drop (call $storage_write (i32.const 0) (i32.const 1) (i32.const 1) (i32.const 1)))
      (drop (call $emit_log (i32.const 2) (i32.const 3) (i32.const 0) (i32.const 1)))
      (i32.const 0)))");
  return code;
}

class ChainCaseGenerator {
 public:
  static constexpr std::size_t kUsers = 4;

  explicit ChainCaseGenerator(ChoiceSource& choices) : choices_(choices) {
    for (std::size_t i = 0; i < kUsers; ++i)
      users_.push_back(signer(static_cast<std::uint8_t>(0x60 + i)));
  }

  ChainCase generate(std::uint64_t tip) {
    ChainCase out;
    scratch_ = ChainState();
    add_block(out, genesis());
    for (std::uint64_t h = 1; h <= tip; ++h) {
      if (choices_.chance(6)) forfeits_ = pick_forfeits();
      add_block(out, next_block(h));
    }
    out.restart_after = choices_.below(tip + 1);
    out.anchor = 1 + choices_.below(tip);
    out.undo_depth.assign(tip + 1, 0);
    for (std::uint64_t h = 1; h <= tip; ++h) {
      if (choices_.chance(3)) out.undo_depth[h] = 1 + choices_.below(std::min<std::uint64_t>(h, 3));
    }
    return out;
  }

 private:
  const Signer& user(std::uint64_t i) const { return users_[i % kUsers]; }
  const Signer& miner() const { return users_[0]; }

  void add_block(ChainCase& out, core::Block block) {
    scratch_.set_outstanding_forfeits(forfeits_);
    bool contract = false;
    for (const auto& tx : block.transactions) {
      const auto& kind = tx.tx_type;
      contract = contract || kind.is<core::TransactionType::ContractDeployment>() ||
                 kind.is<core::TransactionType::ContractExecution>() ||
                 kind.is<core::TransactionType::ContractUpgrade>();
    }
    auto outcome = scratch_.apply_block(block);
    if (!outcome)
      throw std::runtime_error("generated block refused: " + outcome.error().to_string());
    if (!contract_ && !scratch_.contracts.empty()) contract_ = scratch_.contracts.begin()->first;
    out.forfeits.push_back(forfeits_);
    out.runs_contract.push_back(contract);
    out.blocks.push_back(std::move(block));
  }

  core::Block genesis() {
    std::vector<core::TxOutput> outputs;
    for (const auto& u : users_) {
      for (int i = 0; i < 3; ++i) outputs.push_back(pay(u.address, 1'000 * kCoin));
    }
    // Locked rewards for the reward unlocks.
    for (int i = 0; i < 4; ++i) outputs.push_back(pay(miner().address, 5 * kCoin, locked_reward()));
    return block_at(0, {unsigned_tx(core::TransactionType::Coinbase{}, {}, std::move(outputs))});
  }

  core::AddressAmountMap pick_forfeits() {
    core::AddressAmountMap forfeits;
    if (choices_.chance(2)) return forfeits;
    forfeits[user(1 + choices_.below(kUsers - 1)).address] = 1 + choices_.below(50);
    return forfeits;
  }

  // A spendable, unspent output of `who` not yet spent in this block, or none.
  std::optional<OutPoint> coins_of(const Signer& who) {
    std::vector<OutPoint> found;
    for (const auto& [key, entry] : scratch_.utxos) {
      if (entry.spent || entry.recipient != who.address || !entry.lock_data.empty()) continue;
      if (used_.contains(key) || entry.amount.value < 100) continue;
      found.push_back(key);
    }
    if (found.empty()) return std::nullopt;
    return found[choices_.below(found.size())];
  }

  std::vector<core::TxOutput> maybe_outputs() {
    if (!choices_.chance(3)) return {};
    return {pay(user(choices_.below(kUsers)).address, 1 + choices_.below(3))};
  }

  core::Transaction transfer(const Signer& from, const OutPoint& coins, bool pay_forfeit) {
    const core::u128 amount = scratch_.utxos.at(coins).amount.value;
    std::vector<core::TxOutput> outputs = {pay(user(choices_.below(kUsers)).address, amount / 4)};
    core::u128 rest = amount - amount / 4 - 3;  // 3 to the treasury as a fee
    if (pay_forfeit) {
      outputs.push_back(pay(core::gas_burn_address(), 50));
      rest -= 50;
    }
    outputs.push_back(pay(from.address, rest));
    return signed_transfer(from, {coins}, std::move(outputs), ++nonce_);
  }

  core::Transaction step_request(std::uint64_t steps, std::vector<core::TxOutput> outputs) {
    core::StepUnlockRequestPayload p;
    p.address = user(choices_.below(kUsers)).address;
    p.steps = steps;
    p.day_index = 0;
    const VrfFields vrf = vrf_over(signer(0x7A), step_voucher_message(p));
    p.signature = vrf.signature;
    p.public_key = vrf.public_key;
    p.output = vrf.output;
    return unsigned_tx(core::TransactionType::StepUnlockRequest{p}, {}, std::move(outputs),
                       ++nonce_);
  }

  core::Transaction report(core::ActivityKind kind, std::vector<core::TxOutput> outputs) {
    core::ActivityReportPayload p;
    p.address = miner().address;
    p.kind = kind;
    p.count = 1 + choices_.below(3);
    p.ap = 1;
    p.day_index = 0;
    p.device_id = "device-" + std::to_string(choices_.below(3));
    const VrfFields vrf = vrf_over(miner(), activity_report_message(p));
    p.signature = vrf.signature;
    p.public_key = vrf.public_key;
    p.output = vrf.output;
    return unsigned_tx(core::TransactionType::ActivityReport{p}, {}, std::move(outputs), ++nonce_);
  }

  core::Transaction activity_unlock(std::vector<core::TxOutput> outputs) {
    core::ActivityUnlockPayload p;
    p.address = miner().address;
    p.amount = (1 + choices_.below(3)) * kCoin;
    p.day_index = 0;
    const VrfFields vrf = vrf_over(miner(), activity_unlock_message_full(p));
    p.signature = vrf.signature;
    p.public_key = vrf.public_key;
    p.output = vrf.output;
    return unsigned_tx(core::TransactionType::ActivityUnlock{p}, {}, std::move(outputs), ++nonce_);
  }

  std::optional<core::Transaction> reward_unlock(std::vector<core::TxOutput> outputs) {
    core::RewardUnlockPayload p{miner().address, (1 + choices_.below(6)) * kCoin, {}};
    for (const auto& [key, entry] : scratch_.utxos) {
      if (entry.spent || entry.recipient != miner().address || entry.lock_data != locked_reward())
        continue;
      if (used_.contains(key)) continue;
      p.spent.emplace_back(key.first, key.second, entry.amount.value);
      used_.insert(key);
      if (p.spent.size() == 2) break;
    }
    if (p.spent.empty()) return std::nullopt;
    return unsigned_tx(core::TransactionType::RewardUnlock{p}, {}, std::move(outputs), ++nonce_);
  }

  core::Transaction registration(const Signer& who, std::vector<core::TxOutput> outputs) {
    core::TransactionType kind =
        choices_.chance(4) ? core::TransactionType{core::TransactionType::DeregisterValidator{}}
                           : core::TransactionType{core::TransactionType::RegisterValidator{}};
    return signed_tx(std::move(kind), who, {}, std::move(outputs), ++nonce_);
  }

  // A call that prepays its gas from the sender's coins, and sometimes a transfer after it in the
  // same block that spends those coins again.
  void contract_game(std::vector<core::Transaction>& txs) {
    const Signer& who = user(choices_.below(kUsers));
    auto coins = coins_of(who);
    if (!coins || !contract_) return;
    used_.insert(*coins);
    const core::u128 amount = scratch_.utxos.at(*coins).amount.value;
    const std::uint64_t gas = 1'000 + choices_.below(30'000);
    // The nonce is taken before the call: read in the same argument list as its increment, its
    // byte would depend on the compiler's order of arguments (g++ gives the incremented one).
    const std::uint64_t nonce = ++nonce_;
    core::Transaction call =
        call_tx(who.address, *contract_, core::Bytes{static_cast<std::uint8_t>(nonce)}, gas,
                1 + choices_.below(3), nonce);
    call.inputs.push_back(spend(*coins));
    call.outputs.push_back(pay(who.address, amount - 10));
    sign_as(call, who);
    txs.push_back(call);
    if (choices_.chance(2)) {
      // The change of the call, spent again before the settlement can draw on it.
      const OutPoint change{call.hash(), 0};
      txs.push_back(signed_transfer(who, {change}, {pay(user(1).address, amount - 20)}, ++nonce_));
    }
  }

  void deploy(std::vector<core::Transaction>& txs) {
    auto coins = coins_of(miner());
    if (!coins) return;
    used_.insert(*coins);
    core::Transaction tx =
        deploy_tx(miner().address, chain_paths_contract(), {}, 200'000, 1, ++nonce_);
    tx.inputs.push_back(spend(*coins));
    tx.outputs.push_back(pay(miner().address, scratch_.utxos.at(*coins).amount.value - 1));
    sign_as(tx, miner());
    txs.push_back(tx);
  }

  core::Block next_block(std::uint64_t h) {
    used_.clear();
    // The memo sets each block's coinbase apart: the same user paid the same reward would otherwise
    // repeat the transaction, whose outputs an undo cannot tell from the earlier copy's.
    std::vector<core::Transaction> txs = {
        canonical_coinbase(h, static_cast<std::uint8_t>(h), user(choices_.below(kUsers)).address)};
    if (h == 1) deploy(txs);
    const std::uint64_t count = choices_.below(6);
    for (std::uint64_t i = 0; i < count; ++i) add_transaction(txs);
    core::Block block = block_at(h, std::move(txs));
    if (choices_.chance(4)) {
      block.zelvance_proofs.push_back(
          core::ZelvanceProof{core::ZelvanceActivity::TxVerification, miner().address,
                              static_cast<std::uint32_t>(h), core::Bytes{1, 2}});
    }
    return block;
  }

  void add_transaction(std::vector<core::Transaction>& txs) {
    switch (choices_.below(13)) {
      case 0:
      case 1: {
        const Signer& from = user(choices_.below(kUsers));
        if (auto coins = coins_of(from)) {
          used_.insert(*coins);
          txs.push_back(transfer(from, *coins, choices_.chance(2)));
        }
        break;
      }
      case 2:  // the same transaction again, or one from an earlier block
        if (txs.size() > 1) {
          txs.push_back(txs[1 + choices_.below(txs.size() - 1)]);
        } else if (!earlier_.empty()) {
          txs.push_back(earlier_[choices_.below(earlier_.size())]);
        }
        break;
      case 3: {  // a second spend of an output already spent in this block
        if (used_.empty()) break;
        auto it = used_.begin();
        std::advance(it, static_cast<long>(choices_.below(used_.size())));
        const Signer& owner = user_of(scratch_.utxos.at(*it).recipient);
        txs.push_back(signed_transfer(owner, {*it}, {pay(owner.address, 5)}, ++nonce_));
        break;
      }
      case 4:
        txs.push_back(signed_tx(core::TransactionType::GovernanceVote{core::Bytes(33, 3)},
                                user(choices_.below(kUsers)), {}, maybe_outputs(),
                                choices_.below(4)));
        break;
      case 5: {
        core::Transaction tx = registration(user(choices_.below(kUsers)), maybe_outputs());
        txs.push_back(tx);
        if (choices_.chance(3)) txs.push_back(tx);
        break;
      }
      case 6: txs.push_back(step_request(1 + choices_.below(300), maybe_outputs())); break;
      case 7: {
        const core::ActivityKind kinds[] = {core::ActivityKind::Post, core::ActivityKind::Step,
                                            core::ActivityKind::Invite};
        txs.push_back(report(kinds[choices_.below(3)], maybe_outputs()));
        break;
      }
      case 8: txs.push_back(activity_unlock(maybe_outputs())); break;
      case 9:
        if (auto tx = reward_unlock(maybe_outputs())) txs.push_back(*tx);
        break;
      case 10:
      case 11: contract_game(txs); break;
      default:
        txs.push_back(step_request(1 + choices_.below(2), {}));
        txs.push_back(txs.back());
        break;
    }
    if (txs.size() > 1) earlier_.push_back(txs.back());
    if (earlier_.size() > 16) earlier_.erase(earlier_.begin());
  }

  const Signer& user_of(const core::Address& address) const {
    for (const auto& u : users_) {
      if (u.address == address) return u;
    }
    return users_[0];
  }

  ChoiceSource& choices_;
  std::vector<Signer> users_;
  ChainState scratch_;
  core::AddressAmountMap forfeits_;
  std::set<OutPoint> used_;
  std::vector<core::Transaction> earlier_;
  std::optional<core::Address> contract_;
  std::uint64_t nonce_ = 0;
};

}  // namespace orvane::storage::testing
