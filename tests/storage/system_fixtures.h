// The app-miner and dividend transactions of the block application and undo tests, valid on
// the state that SystemFixture::prepare lays out at the parent of an epoch boundary.
#pragma once

#include <vector>

#include "core/records/transaction.h"
#include "core/rules/lock_data.h"
#include "ledger_fixtures.h"
#include "storage/chain_state.h"
#include "storage/detail/system_tx.h"

namespace orvane::storage::testing {

// Lays out one chain state and builds the system transactions that fit it for the block at height
// 1440. Call prepare first: it stores the two outpoints that reward_unlock lists, and the other
// payloads count on the points, vault output and validator it puts into the state. The builders
// that carry a proof fill their payload first, derive the message from it, then copy the proof's
// signature, key and output back into the payload.
struct SystemFixture {
  const Signer miner = signer(0x40);
  const Signer issuer = signer(0x41);
  const Signer payee = signer(1);  // of the dividend
  OutPoint locked_a, locked_b;

  // A state with two locked rewards of 5 coins for the miner, 4 coins pending, vault outputs.
  void prepare(ChainState& state) {
    state.height = 1'439;  // the parent of an epoch boundary, day 0
    locked_a = place_output(state, 0x50, 0, miner.address, 5 * kCoin, locked_reward());
    locked_b = place_output(state, 0x50, 1, miner.address, 5 * kCoin, locked_reward());
    // dividend names this output by the same hash, index and amount, so change the two together.
    place_output(state, 0x51, 0, core::dividend_vault_address(), 100);
    state.pending_step_unlocks[miner.address] = 4 * kCoin;
    // Ten points on day 0 are more than activity_unlock needs: it asks for 2 coins, at one point
    // per coin at the base rate.
    state.activity_ledger.credit(miner.address, 10, 0);
    state.step_voucher_signers = {issuer.address};  // the one validator in force
  }

  core::Transaction reward_unlock(std::vector<core::TxOutput> outputs = {}) const {
    // Of the 10 coins listed 7 are asked for: 5 from the first output and 2 from the second, whose
    // other 3 are locked again. The 4 coins pending are less than 7, so the unlock uses them up.
    core::RewardUnlockPayload p{miner.address,
                                7 * kCoin,
                                {{locked_a.first, locked_a.second, 5 * kCoin},
                                 {locked_b.first, locked_b.second, 5 * kCoin}}};
    core::Transaction tx =
        unsigned_tx(core::TransactionType::RewardUnlock{p}, {}, std::move(outputs));
    return tx;
  }
  core::Transaction step_request(std::vector<core::TxOutput> outputs = {}) const {
    return step_request_by(issuer, std::move(outputs));
  }
  // The voucher names the miner but is proven by `by`, so a test can also pass a signer who is not
  // in step_voucher_signers.
  core::Transaction step_request_by(const Signer& by,
                                    std::vector<core::TxOutput> outputs = {}) const {
    core::StepUnlockRequestPayload p;
    p.address = miner.address;
    p.steps = 300;
    p.day_index = 0;
    // The message covers address, steps and day, so all three must be set before it is built.
    const VrfFields vrf = vrf_over(by, step_voucher_message(p));
    p.signature = vrf.signature;
    p.public_key = vrf.public_key;
    p.output = vrf.output;
    return unsigned_tx(core::TransactionType::StepUnlockRequest{p}, {}, std::move(outputs));
  }
  core::Transaction report(std::vector<core::TxOutput> outputs = {},
                           core::ActivityKind kind = core::ActivityKind::Post,
                           std::uint64_t day = 0) const {
    core::ActivityReportPayload p;
    p.address = miner.address;
    p.kind = kind;
    p.count = 3;
    p.ap = 1;
    p.day_index = day;
    p.device_id = "handset";
    const VrfFields vrf = vrf_over(miner, activity_report_message(p));
    p.signature = vrf.signature;
    p.public_key = vrf.public_key;
    p.output = vrf.output;
    return unsigned_tx(core::TransactionType::ActivityReport{p}, {}, std::move(outputs));
  }
  core::Transaction activity_unlock(std::vector<core::TxOutput> outputs = {}) const {
    core::ActivityUnlockPayload p;
    p.address = miner.address;
    p.amount = 2 * kCoin;
    p.day_index = 0;
    const VrfFields vrf = vrf_over(miner, activity_unlock_message_full(p));
    p.signature = vrf.signature;
    p.public_key = vrf.public_key;
    p.output = vrf.output;
    return unsigned_tx(core::TransactionType::ActivityUnlock{p}, {}, std::move(outputs));
  }
  core::Transaction dividend(const ChainState& state, core::u128 paid) const {
    core::DividendPayload p;
    // An epoch is 1440 blocks long, so the block at height 1440 needs epoch 1.
    p.epoch = 1;
    p.vault_utxos.emplace_back(filled_hash(0x51), 0, pay(core::dividend_vault_address(), 100));
    (void)state;
    core::Transaction tx =
        unsigned_tx(core::TransactionType::DividendDistribution{p}, {}, {pay(payee.address, paid)});
    tx.sender = core::dividend_vault_address();
    return tx;
  }
};

}  // namespace orvane::storage::testing
