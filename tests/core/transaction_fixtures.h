// Sample transactions and kinds shared by the transaction tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec_fixtures.h"
#include "core/records/address.h"
#include "core/records/header.h"
#include "core/records/transaction.h"

namespace orvane::core::testing {

inline constexpr u128 kOneAndAHalfCoins = 1'500'000'000'000'000'000ULL;

inline Hash filled_hash(std::uint8_t fill) {
  Hash h;
  h.bytes.fill(fill);
  return h;
}

inline std::array<std::uint8_t, 32> filled32(std::uint8_t fill) {
  std::array<std::uint8_t, 32> a{};
  a.fill(fill);
  return a;
}

inline Address account(std::uint8_t payload_fill) {
  AddressPayload payload{};
  payload.fill(payload_fill);
  return Address::account_from_payload(payload);
}

// A signed-looking header: 32-byte VRF key, 64-byte proof and signature (446 encoded bytes).
inline BlockHeader sample_header(std::uint64_t height) {
  BlockHeader h;
  h.version = 1;
  h.height = height;
  h.parent_hash = filled_hash(0x01);
  h.state_root = filled_hash(0x02);
  h.transactions_root = filled_hash(0x03);
  h.zelvance_root = filled_hash(0x04);
  h.timestamp = 1'700'000'000;
  h.proposer = account(0x05);
  h.vrf_proof.public_key = repeat(0x06, 32);
  h.vrf_proof.proof = repeat(0x07, 64);
  h.vrf_proof.output = filled32(0x08);
  h.proposer_pubkey = filled32(0x09);
  h.signature = repeat(0x0A, 64);
  return h;
}

// One kind with every payload field set away from its default, and the payload size derived by
// hand from the field layout (the kind's 4 index bytes not included).
struct KindSample {
  TransactionType kind;
  std::uint64_t payload_size;
};

inline std::vector<KindSample> sample_of_every_kind() {
  using T = TransactionType;
  std::vector<KindSample> out;
  out.push_back({T::Transfer{}, 0});
  out.push_back({T::Coinbase{}, 0});
  out.push_back({T::ZelvanceSubmission{}, 0});
  out.push_back({T::GovernanceVote{Bytes{1, 2, 3}}, 8 + 3});
  out.push_back({T::GovernanceProposal{Bytes{9}}, 8 + 1});
  out.push_back({T::TreasuryWithdraw{filled_hash(0x2F)}, 32});
  out.push_back({T::ComplianceOperation{}, 0});
  out.push_back({T::RegisterValidator{42}, 8});
  out.push_back({T::RegisterValidatorLease{500}, 8});
  out.push_back({T::DeregisterValidator{}, 0});
  out.push_back({T::Stake{{Amount{kOneAndAHalfCoins}, 17280}}, 16 + 8});
  out.push_back({T::Unstake{}, 0});
  out.push_back({T::DelegateVote{{account(0x33)}}, 50});
  // offender 50, offense 4, header_a tag + 446, header_b tag.
  out.push_back({T::SlashEvidence{SlashEvidencePayload{account(0x44), SlashOffense::ForkAttack,
                                                       sample_header(9), std::nullopt}},
                 50 + 4 + 1 + 446 + 1});
  // code 8+5, abi 1+8+2, name 1+8+3, constructor_args 8+1, value 16.
  out.push_back({T::ContractDeployment{ContractDeployPayload{Bytes{0, 'a', 's', 'm', 1},
                                                             Bytes{0xFF, 0xFE}, "tok", Bytes{1},
                                                             Amount{2 * kBaseUnitsPerCoin}}},
                 13 + 11 + 12 + 9 + 16});
  // target 50, function 8+8, args 8+2, value 16.
  out.push_back({T::ContractExecution{ContractExecPayload{account(0x55), "transfer", Bytes{1, 2},
                                                          Amount{3}}},
                 50 + 16 + 10 + 16});
  // epoch 8; vault list 8 + (32 + 4 + 74 + 2); payouts 8 + 74 + (74 + 1).
  out.push_back(
      {T::DividendDistribution{DividendPayload{
           3,
           {VaultUtxo{filled_hash(0x66), 1, TxOutput{account(0x67), Amount{10}, Bytes{0xAA, 0xBB}}}},
           {TxOutput{account(0x68), Amount{4}, {}}, TxOutput{account(0x69), Amount{6}, Bytes{7}}}}},
       8 + 8 + 112 + 8 + 74 + 75});
  // address 50, amount 16, spent 8 + 2 x (32 + 4 + 16).
  out.push_back({T::RewardUnlock{RewardUnlockPayload{
                     account(0x77), 77, {SpentReward{filled_hash(0x78), 0, 5},
                                         SpentReward{filled_hash(0x79), 1, 6}}}},
                 50 + 16 + 8 + 104});
  // target 50, code 8+3, abi tag, value 16.
  out.push_back({T::ContractUpgrade{ContractUpgradePayload{account(0x88), Bytes{1, 2, 3},
                                                           std::nullopt, Amount{1}}},
                 50 + 11 + 1 + 16});
  // address 50, steps 8, day 8, key 32, output 32, signature 8+64.
  out.push_back({T::StepUnlockRequest{StepUnlockRequestPayload{
                     account(0x99), 10'000, 19'700, filled32(0x9A), filled32(0x9B),
                     repeat(0x9C, 64)}},
                 50 + 8 + 8 + 32 + 32 + 72});
  // address 50, kind 4, count 8, ap 16, day 8, key 32, output 32, signature 8+64, device 8+5.
  out.push_back({T::ActivityReport{ActivityReportPayload{
                     account(0xA0), ActivityKind::Comment, 3, 15, 19'701, filled32(0xA1),
                     filled32(0xA2), repeat(0xA3, 64), "dev-1"}},
                 50 + 4 + 8 + 16 + 8 + 32 + 32 + 72 + 13});
  // address 50, amount 16, ap_spend 16, day 8, key 32, output 32, signature 8+64.
  out.push_back({T::ActivityUnlock{ActivityUnlockPayload{
                     account(0xB0), 1000, 2000, 19'702, filled32(0xB1), filled32(0xB2),
                     repeat(0xB3, 64)}},
                 50 + 16 + 16 + 8 + 32 + 32 + 72});
  return out;
}

// A transaction that fills every list and optional field, for round trips and truncation.
inline Transaction rich_transaction(TransactionType kind) {
  Transaction tx = Transaction{}.with_type(std::move(kind));
  tx.version = 3;
  tx.network = 2;
  tx.inputs = {TxInput{filled_hash(0xC1), 4, Bytes{1, 2}}, TxInput{filled_hash(0xC2), 0, {}}};
  tx.outputs = {TxOutput{account(0xC3), Amount{kOneAndAHalfCoins}, Bytes{'L'}}};
  tx.privacy_flag = PrivacyFlag::Compliant;
  tx.zelvance_proofs = {ZelvanceProof{ZelvanceActivity::ComplianceWitness, account(0xC4), 87,
                                      Bytes{5, 6, 7}}};
  tx.gas_limit = 21'000;
  tx.gas_price = (u128{1} << 100) + 5;
  tx.nonce = 9;
  tx.timestamp = 1'700'000'123;
  tx.sender = account(0xC5);
  tx.signature = repeat(0xC6, 96);
  tx.shielded_data = Bytes{};
  tx.compliance_data = Bytes{0xC7};
  tx.memo = Bytes{'h', 'i'};
  return tx;
}

}  // namespace orvane::core::testing
