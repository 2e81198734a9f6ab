/*
 * Holds the wire encoding, hashes, debug texts and value semantics of transactions to expectations
 * written out by hand. Literal byte strings pin the layout first, for an empty transaction, a
 * signed one and single payload kinds; round trips over a sample of every variant then cover sizes
 * and decoding. The signed case depends on its order: encode without a signature, take the signing
 * hash, sign it, attach the witness, encode again. Time comes in through a clock passed to the
 * constructor function, which keeps the expected bytes the same from run to run.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/codec/hex.h"
#include "core/crypto/keys.h"
#include "core/crypto/sha256.h"
#include "core/records/transaction.h"
#include "transaction_fixtures.h"

namespace orvane::core {
namespace {

using fixtures::account;
using fixtures::cat;
using fixtures::filled_hash;
using fixtures::hx;
using fixtures::kOneAndAHalfCoins;
using fixtures::repeat;

// The lambda captures the value by copy, so the returned clock stays valid after this function has
// ended and gives the same second at every call.
Clock fixed_clock(std::uint64_t seconds) {
  return [seconds] { return seconds; };
}

TEST(TransactionEncoding, FreshTransactionIsTheHandDerived82Bytes) {
  const Transaction tx = Transaction::make(fixed_clock(1'700'000'000));
  const Bytes expected =
      hx("00000000"                          // tx_type: index 0, Transfer
         "01000000"                          // version 1
         "00"                                // network 0
         "0000000000000000"                  // inputs: empty
         "0000000000000000"                  // outputs: empty
         "00000000"                          // privacy_flag: variant 0
         "0000000000000000"                  // zelvance_proofs: empty
         "0000000000000000"                  // gas_limit 0
         "00000000000000000000000000000000"  // gas_price 0 (u128)
         "0000000000000000"                  // nonce 0
         "00f1536500000000"                  // timestamp 1700000000 = 0x6553F100
         "00"                                // sender: absent
         "00"                                // signature: absent
         "00"                                // shielded_data: absent
         "00"                                // compliance_data: absent
         "00");                              // memo: absent
  // The sum by field is 4 + 4 + 1 for kind, version and network, 8 + 8 for the two empty lists, 4
  // for privacy, 8 for proofs, 8 + 16 + 8 + 8 for gas limit, gas price, nonce and time, and 5
  // absent markers of one byte: 82.
  ASSERT_EQ(expected.size(), 82u);
  EXPECT_EQ(tx.encoded_size(), 82u);
  EXPECT_EQ(to_hex(tx.to_bytes()), to_hex(expected));
  // SHA-256 of the 82 bytes above, computed apart from this code.
  EXPECT_EQ(tx.hash().to_string(),
            "0xaec158d64da2baf0532da15f47277156b1df63ac30343ea76097e00cae95f144");
  // Nothing to leave out: without a witness the signing hash is the id.
  EXPECT_EQ(tx.signing_hash(), tx.hash());
}

TEST(TransactionEncoding, SignedTransferFromAFixedSeedIsTheHandDerivedLayout) {
  const std::string seed = "orvane fixed test seed";
  // The seed is 22 bytes of text rather than a 32-byte key. The cast only views the characters in
  // place, so the string has to outlive the call.
  const Keypair keys =
      keypair_from_seed(ByteSpan(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
  // Key, address, digest and signature were worked out with independent tools from the layout
  // below; the test then checks that this code builds exactly those bytes.
  const Bytes public_key = hx("d4c11868d940694a4283979fe03b8f3d124417e61ecc2f404e775e9b123f930a");
  // The address, the signing hash and the signature below all depend on this key, so a mismatch
  // ends the test here instead of failing again at each later step.
  ASSERT_EQ(to_hex(keys.public_key), to_hex(public_key));
  const Bytes sender_bytes =
      hx("01"                                                                // version
         "00"                                                                // type: account
         "fc5733641734aa5093da1167a612200a0484e64780023ed10a6a37c20d56dd7c"  // sha256(public key)
         "36aadd211a29a385");                                                // checksum
  // The treasury address has the same 42-byte shape as the sender's: version, type, 32 bytes of
  // body and 8 of checksum. Writing it out keeps treasury_address() from being compared with its
  // own output.
  const Bytes treasury_bytes = cat({hx("0100"), repeat(0x11, 32), hx("1cef68986220af37")});

  Transaction tx = Transaction::make(fixed_clock(1'700'000'000))
                       .with_input(TxInput{filled_hash(0xAB), 2, Bytes{1, 2}})
                       .with_output(TxOutput{treasury_address(), Amount{kOneAndAHalfCoins}, {}});
  // These fields are part of the signed bytes, so they have to be set before the signing hash is
  // taken; changing one afterwards would leave the signature covering a different digest.
  tx.nonce = 7;
  tx.memo = Bytes{'h', 'i'};
  tx.sender = address_from_public_key(keys.public_key);

  // The signature field is the one part passed in, so the unsigned and the signed expectation
  // share every other byte. A difference between the two encodings can then come only from that
  // field.
  const auto frame = [&](const Bytes& signature_field) {
    return cat({
        hx("00000000"),               // tx_type: Transfer
        hx("01000000"),               // version 1
        hx("00"),                     // network 0
        hx("0100000000000000"),       // inputs: 1
        repeat(0xAB, 32),             //   prev_tx_hash
        hx("02000000"),               //   output_index 2
        hx("0200000000000000 0102"),  //   unlock_data [1, 2]
        hx("0100000000000000"),       // outputs: 1
        hx("2a00000000000000"),
        treasury_bytes,                          //   recipient (length 42, the bytes)
        hx("0000167b0d12d1140000000000000000"),  //   amount 1.5e18 = 0x14D1120D7B160000
        hx("0000000000000000"),                  //   lock_data: empty
        hx("00000000"),                          // privacy_flag 0
        hx("0000000000000000"),                  // zelvance_proofs: empty
        hx("0000000000000000"),                  // gas_limit 0
        hx("00000000000000000000000000000000"),  // gas_price 0
        hx("0700000000000000"),                  // nonce 7
        hx("00f1536500000000"),                  // timestamp 1700000000
        hx("01 2a00000000000000"),
        sender_bytes,                    // sender: present, length 42, bytes
        signature_field,                 // signature
        hx("00"),                        // shielded_data: absent
        hx("00"),                        // compliance_data: absent
        hx("01 0200000000000000 6869"),  // memo: present, "hi"
    });
  };

  const Bytes unsigned_bytes = frame(hx("00"));
  // Inputs take 8 + 46 bytes, outputs 8 + 74, sender 51 and memo 11. With 9 bytes before the
  // inputs, 52 from privacy flag to timestamp and 3 absent markers, that makes 262.
  ASSERT_EQ(unsigned_bytes.size(), 262u);
  EXPECT_EQ(to_hex(tx.to_bytes()), to_hex(unsigned_bytes));
  // The digest is taken while the signature is still absent. It is compared with a literal here
  // and again with the value computed after signing.
  const Hash signing_hash = tx.signing_hash();
  EXPECT_EQ(signing_hash.to_string(),
            "0x5ff1b4000a4041902eda567101b37a4043b57444fa1d10d140baa8aabb905807");

  // What gets signed is the 32-byte digest, not the encoding itself, and the verification further
  // down is given that same digest.
  const Signature signature = sign_message(keys.secret, signing_hash.span());
  const Bytes expected_signature =
      hx("35960c03d77fd95947814415053b740f99fa12cc36022fcd4a558981c34ab9b6"
         "8748307c48f5fb5f92a61d0b8771be86964f8454dcf37614b3f1771caed72604");
  ASSERT_EQ(to_hex(signature), to_hex(expected_signature));
  // The witness is the 32-byte public key followed by the 64-byte signature, in that order and
  // with no separator. Its 96 bytes appear as the length 0x60 in the signed frame.
  tx.signature = cat({public_key, expected_signature});

  const Bytes signed_bytes =
      frame(cat({hx("01 6000000000000000"), public_key, expected_signature}));  // 96 bytes
  // The single absent byte gives way to a presence byte, an eight-byte length and 96 bytes of
  // witness, so the size grows by 105 - 1 = 104, from 262 to 366.
  ASSERT_EQ(signed_bytes.size(), 366u);
  EXPECT_EQ(tx.encoded_size(), 366u);
  EXPECT_EQ(to_hex(tx.to_bytes()), to_hex(signed_bytes));
  EXPECT_EQ(tx.hash().to_string(),
            "0xac14177a83da27de4adf2c3ed26a83ac70b96dfb5018809dcf4f7ff6f864c907");
  // Attaching the witness changes the id but not what was signed.
  EXPECT_EQ(tx.signing_hash(), signing_hash);
  // The signing hash is computed anew from the transaction that now carries its witness, which is
  // the state in which a receiver would have to verify it.
  EXPECT_TRUE(verify_signature_32(keys.public_key, tx.signing_hash(), signature));

  auto decoded = Transaction::from_bytes(signed_bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  EXPECT_EQ(*decoded, tx);
}

// Payload fields in wire order, byte for byte; a round trip alone would not notice two fields of
// one type written in swapped order.
TEST(TransactionEncoding, PayloadsOfEveryKindWithOneAreLaidOutFieldByField) {
  using T = TransactionType;
  using fixtures::filled_address;
  using testing::filled_address_bytes;
  // Writes a u128 as sixteen little-endian bytes of which only the lowest two can be nonzero,
  // enough for values up to 65,535. For 1000 = 0x03E8 the call is u128_le(0xE8, 0x03).
  const auto u128_le = [](std::uint8_t low, std::uint8_t second = 0) {
    return cat({Bytes{low, second}, repeat(0, 14)});
  };
  const auto text32 = [](std::uint8_t fill) { return fixtures::filled32(fill); };
  struct Case {
    TransactionType kind;
    Bytes bytes;
  };
  // A row opens with the variant index as four little-endian bytes; enums inside a payload, such
  // as the offense and the activity kind, are four bytes wide too, and an optional field opens
  // with 00 or 01. Neighbouring fields of the same type are given different fill bytes or values,
  // since a swap of two equal ones would leave the bytes unchanged.
  const Case cases[] = {
      {T::GovernanceVote{Bytes{1, 2, 3}}, hx("03000000 0300000000000000 010203")},
      {T::GovernanceProposal{Bytes{}}, hx("04000000 0000000000000000")},
      {T::TreasuryWithdraw{filled_hash(0x2F)}, cat({hx("05000000"), repeat(0x2F, 32)})},
      {T::RegisterValidator{42}, hx("07000000 2a00000000000000")},
      {T::RegisterValidatorLease{500}, hx("08000000 f401000000000000")},
      // 28 bytes: index 10, amount 5 (u128), lock_blocks 7 (u64).
      {T::Stake{{Amount{5}, 7}}, cat({hx("0a000000"), u128_le(5), hx("0700000000000000")})},
      {T::DelegateVote{{filled_address(0x33)}}, cat({hx("0c000000"), filled_address_bytes(0x33)})},
      {T::SlashEvidence{SlashEvidencePayload{filled_address(0x44), SlashOffense::ForkAttack,
                                             std::nullopt, std::nullopt}},
       cat({hx("0d000000"), filled_address_bytes(0x44), hx("01000000 00 00")})},
      {T::SlashEvidence{SlashEvidencePayload{filled_address(0x44), SlashOffense::Downtime,
                                             std::nullopt, fixtures::sample_header(3)}},
       cat({hx("0d000000"), filled_address_bytes(0x44), hx("02000000 00 01"),
            fixtures::sample_header(3).to_bytes()})},
      {T::ContractDeployment{
           ContractDeployPayload{Bytes{0xAA}, Bytes{0xBB}, "n", Bytes{0xCC}, Amount{2}}},
       cat({hx("0e000000"),
            hx("0100000000000000 aa"),     // code
            hx("01 0100000000000000 bb"),  // abi
            hx("01 0100000000000000 6e"),  // name "n"
            hx("0100000000000000 cc"),     // constructor_args
            u128_le(2)})},                 // value
      {T::ContractExecution{ContractExecPayload{filled_address(0x55), "f", Bytes{0xDD}, Amount{3}}},
       cat({hx("0f000000"), filled_address_bytes(0x55), hx("0100000000000000 66"),
            hx("0100000000000000 dd"), u128_le(3)})},
      {T::DividendDistribution{
           DividendPayload{3,
                           {VaultUtxo{filled_hash(0x66), 1,
                                      TxOutput{filled_address(0x67), Amount{10}, Bytes{0xAA}}}},
                           {TxOutput{filled_address(0x68), Amount{4}, {}}}}},
       cat({hx("10000000 0300000000000000"), hx("0100000000000000"), repeat(0x66, 32),
            hx("01000000"),  // one vault output
            filled_address_bytes(0x67), u128_le(10), hx("0100000000000000 aa"),
            hx("0100000000000000"), filled_address_bytes(0x68), u128_le(4),  // one payout
            hx("0000000000000000")})},
      {T::RewardUnlock{
           RewardUnlockPayload{filled_address(0x77), 77, {SpentReward{filled_hash(0x78), 2, 5}}}},
       cat({hx("11000000"), filled_address_bytes(0x77), u128_le(77), hx("0100000000000000"),
            repeat(0x78, 32), hx("02000000"), u128_le(5)})},
      {T::ContractUpgrade{
           ContractUpgradePayload{filled_address(0x88), Bytes{1, 2, 3}, std::nullopt, Amount{1}}},
       cat({hx("12000000"), filled_address_bytes(0x88), hx("0300000000000000 010203 00"),
            u128_le(1)})},
      {T::StepUnlockRequest{StepUnlockRequestPayload{
           filled_address(0x99), 10'000, 19'700, text32(0x9A), text32(0x9B), Bytes{0x9C, 0x9C}}},
       cat({hx("13000000"), filled_address_bytes(0x99), hx("1027000000000000 f44c000000000000"),
            repeat(0x9A, 32), repeat(0x9B, 32), hx("0200000000000000 9c9c")})},
      {T::ActivityReport{ActivityReportPayload{filled_address(0xA0), ActivityKind::Comment, 3, 15,
                                               19'701, text32(0xA1), text32(0xA2), Bytes{0xA3},
                                               "d"}},
       cat({hx("14000000"), filled_address_bytes(0xA0), hx("07000000 0300000000000000"),
            u128_le(15), hx("f54c000000000000"), repeat(0xA1, 32), repeat(0xA2, 32),
            hx("0100000000000000 a3 0100000000000000 64")})},
      {T::ActivityUnlock{ActivityUnlockPayload{filled_address(0xB0), 1000, 2000, 19'702,
                                               text32(0xB1), text32(0xB2), Bytes{0xB3}}},
       cat({hx("15000000"), filled_address_bytes(0xB0), u128_le(0xE8, 0x03), u128_le(0xD0, 0x07),
            hx("f64c000000000000"), repeat(0xB1, 32), repeat(0xB2, 32),
            hx("0100000000000000 b3")})},
  };
  for (const Case& c : cases) {
    // The trace adds the name of the kind to any failure in this pass, because the checks
    // themselves would show only hex or sizes.
    SCOPED_TRACE(std::string(c.kind.name()));
    EXPECT_EQ(to_hex(to_bytes(c.kind)), to_hex(c.bytes));
    EXPECT_EQ(c.kind.encoded_size(), c.bytes.size());
    auto back = from_bytes_plain<TransactionType>(c.bytes);
    // A failed ASSERT leaves the whole test, not just this pass of the loop, so the value is never
    // dereferenced when decoding failed and the later rows are then not run.
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, c.kind);
  }
}

TEST(TransactionEncoding, EveryKindRoundTripsWithItsHandDerivedSize) {
  const auto samples = fixtures::sample_of_every_kind();
  // A variant added without a sample makes the sizes differ and stops the test here, so new kinds
  // cannot slip past the round trip.
  ASSERT_EQ(samples.size(), TransactionType::kVariantCount);
  // Frame of rich_transaction without its kind: version and network 5; inputs 8 + 46 + 44;
  // outputs 8 + 75; privacy 4; proofs 8 + 69; gas, price, nonce, time 40; sender 51;
  // signature 105; shielded 9; compliance 10; memo 11.
  constexpr std::uint64_t kRichFrame = 5 + 98 + 83 + 4 + 77 + 40 + 51 + 105 + 9 + 10 + 11;

  for (std::uint32_t i = 0; i < samples.size(); ++i) {
    const TransactionType& kind = samples[i].kind;
    SCOPED_TRACE(std::string(kind.name()));
    // Samples must stand in the order of the variant indexes, because the loop counter also serves
    // as the expected index in the encoded bytes.
    ASSERT_EQ(kind.index(), i);

    const Bytes kind_bytes = to_bytes(kind);
    EXPECT_EQ(kind.encoded_size(), 4 + samples[i].payload_size);
    ASSERT_EQ(kind_bytes.size(), 4 + samples[i].payload_size);
    // Only the low byte of the index is filled in and the other three are expected to be zero,
    // which holds as long as there are no more than 256 variants.
    EXPECT_EQ(to_hex(ByteSpan(kind_bytes).first(4)),
              to_hex(Bytes{static_cast<std::uint8_t>(i), 0, 0, 0}));
    auto kind_back = from_bytes_plain<TransactionType>(kind_bytes);
    ASSERT_TRUE(kind_back.has_value()) << kind_back.error().text;
    EXPECT_EQ(*kind_back, kind);

    const Transaction tx = testing::rich_transaction(kind);
    const Bytes tx_bytes = tx.to_bytes();
    // The frame adds up to 493 bytes and does not depend on the kind. A kind with an eight-byte
    // payload therefore gives 4 + 8 + 493 = 505.
    EXPECT_EQ(tx.encoded_size(), 4 + samples[i].payload_size + kRichFrame);
    EXPECT_EQ(tx_bytes.size(), tx.encoded_size());
    auto back = Transaction::from_bytes(tx_bytes);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, tx);
    // Encoding the decoded value again and comparing bytes goes further than the equality above:
    // it would also show a difference that operator== did not look at.
    EXPECT_EQ(back->to_bytes(), tx_bytes);
    EXPECT_EQ(back->hash(), tx.hash());
  }
}

TEST(TransactionEncoding, TrailingBytesAreIgnoredByBothForms) {
  const Transaction tx = testing::rich_transaction(TransactionType::RegisterValidatorLease{500});
  // Four extra bytes follow a complete encoding. Both decoders must stop after the last field and
  // still report success, so a successful decode says nothing about how long the input was.
  const Bytes padded = cat({tx.to_bytes(), hx("deadbeef")});
  auto wrapped = Transaction::from_bytes(padded);
  auto plain = Transaction::from_bytes_plain(padded);
  ASSERT_TRUE(wrapped.has_value());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*wrapped, tx);
  EXPECT_EQ(*plain, tx);
}

TEST(TransactionType, DebugTexts) {
  using T = TransactionType;
  // Address texts are taken from to_string() instead of being spelled out, so this test checks
  // where an address appears in the output and leaves its own format to other checks. The header
  // text from debug() is used in the same way.
  const std::string offender = account(0x44).to_string();
  const std::string a = account(0x67).to_string();
  const std::string b = account(0x68).to_string();
  const std::string target = account(0x88).to_string();
  const BlockHeader header = fixtures::sample_header(9);
  // "[v, v, ... v]" with 32 elements: a 32-byte field of one repeated byte.
  const auto list_of_32 = [](const std::string& v) {
    // The first element is placed before the loop, which then adds 31 more, each with its
    // separator in front, so no comma is left at the end.
    std::string s = "[" + v;
    for (int i = 1; i < 32; ++i) s += ", " + v;
    return s + "]";
  };
  struct Case {
    TransactionType kind;
    std::string text;
  };
  // A kind without payload prints its bare name, and other kinds put their value in parentheses.
  // Bytes print as decimal lists, hashes as 0x hex and optional fields as Some or None. Coin
  // amounts are scaled by 10^18 with trailing zeros dropped: 1.5e18 units print as 1.5, and 10
  // units as a 1 in the seventeenth decimal place.
  const Case cases[] = {
      {T::Transfer{}, "Transfer"},
      {T::Unstake{}, "Unstake"},
      {T::GovernanceVote{Bytes{1, 2, 3}}, "GovernanceVote([1, 2, 3])"},
      {T::GovernanceProposal{Bytes{}}, "GovernanceProposal([])"},
      {T::TreasuryWithdraw{filled_hash(0x2F)},
       "TreasuryWithdraw(0x2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f)"},
      {T::RegisterValidatorLease{500}, "RegisterValidatorLease(500)"},
      {T::Stake{{Amount{kOneAndAHalfCoins}, 17280}},
       "Stake(StakePayload { amount: 1.5 ORVANE, lock_blocks: 17280 })"},
      {T::DelegateVote{{account(0x33)}},
       "DelegateVote(DelegatePayload { delegate: " + account(0x33).to_string() + " })"},
      {T::ContractDeployment{ContractDeployPayload{Bytes{0, 97, 115, 109, 1}, Bytes{0xFF, 0xFE},
                                                   "tok", Bytes{1}, Amount{2 * kBaseUnitsPerCoin}}},
       "ContractDeployment(ContractDeployPayload { code: [0, 97, 115, 109, 1], abi: Some([255, "
       "254]), name: Some(\"tok\"), constructor_args: [1], value: 2 ORVANE })"},
      {T::ContractUpgrade{
           ContractUpgradePayload{account(0x88), Bytes{1, 2, 3}, std::nullopt, Amount{1}}},
       "ContractUpgrade(ContractUpgradePayload { target: " + target +
           ", code: [1, 2, 3], abi: None, value: 0.000000000000000001 ORVANE })"},
      {T::DividendDistribution{DividendPayload{
           3,
           {VaultUtxo{filled_hash(0), 1, TxOutput{account(0x67), Amount{10}, Bytes{0xAA, 0xBB}}}},
           {TxOutput{account(0x68), Amount{kBaseUnitsPerCoin}, {}}}}},
       "DividendDistribution(DividendPayload { epoch: 3, vault_utxos: [(0x" + std::string(64, '0') +
           ", 1, TxOutput { recipient: " + a +
           ", amount: 0.00000000000000001 ORVANE, lock_data: [170, 187] })], payouts: [TxOutput "
           "{ recipient: " +
           b + ", amount: 1 ORVANE, lock_data: [] }] })"},
      // Plain u128 fields are decimal, not coin amounts.
      {T::RewardUnlock{RewardUnlockPayload{
           account(0x44), kBaseUnitsPerCoin, {SpentReward{filled_hash(0), 7, 5}}}},
       "RewardUnlock(RewardUnlockPayload { address: " + offender +
           ", amount: 1000000000000000000, spent: [(0x" + std::string(64, '0') + ", 7, 5)] })"},
      {T::ActivityReport{ActivityReportPayload{account(0x44), ActivityKind::Vote, 1, 2, 3,
                                               fixtures::filled32(0), fixtures::filled32(1),
                                               Bytes{}, "a\"b\n"}},
       "ActivityReport(ActivityReportPayload { address: " + offender +
           ", kind: Vote, count: 1, ap: 2, day_index: 3, public_key: [" +
           [] {
             // This lambda is called on the spot to build the 32 elements inside the expression;
             // the test on i == 0 keeps a separator from appearing before the first one.
             std::string s;
             for (int i = 0; i < 32; ++i) s += i == 0 ? "0" : ", 0";
             return s;
           }() +
           "], output: [" +
           [] {
             std::string s;
             for (int i = 0; i < 32; ++i) s += i == 0 ? "1" : ", 1";
             return s;
           }() +
           "], signature: [], device_id: \"a\\\"b\\n\" })"},
      {T::SlashEvidence{
           SlashEvidencePayload{account(0x44), SlashOffense::Downtime, header, std::nullopt}},
       "SlashEvidence(SlashEvidencePayload { offender: " + offender +
           ", offense: Downtime, header_a: Some(" + header.debug() + "), header_b: None })"},
      // The call's value is a coin amount; its function is a quoted, escaped text.
      {T::ContractExecution{ContractExecPayload{account(0x88), "f\t", Bytes{221}, Amount{3}}},
       "ContractExecution(ContractExecPayload { target: " + target +
           ", function: \"f\\t\", args: [221], value: 0.000000000000000003 ORVANE })"},
      {T::StepUnlockRequest{StepUnlockRequestPayload{
           account(0x44), 10'000, 19'700, fixtures::filled32(0), fixtures::filled32(1), Bytes{5}}},
       "StepUnlockRequest(StepUnlockRequestPayload { address: " + offender +
           ", steps: 10000, day_index: 19700, public_key: " + list_of_32("0") +
           ", output: " + list_of_32("1") + ", signature: [5] })"},
      // amount and ap_spend are plain u128 values, written in decimal.
      {T::ActivityUnlock{ActivityUnlockPayload{account(0x44), kBaseUnitsPerCoin, 2000, 19'702,
                                               fixtures::filled32(0), fixtures::filled32(1),
                                               Bytes{}}},
       "ActivityUnlock(ActivityUnlockPayload { address: " + offender +
           ", amount: 1000000000000000000, ap_spend: 2000, day_index: 19702, public_key: " +
           list_of_32("0") + ", output: " + list_of_32("1") + ", signature: [] })"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every wrong text. No trace is
  // needed, because the text itself starts with the name of the kind.
  for (const Case& c : cases) {
    EXPECT_EQ(c.kind.debug(), c.text);
  }
}

TEST(TransactionType, EqualityComparesVariantAndEveryPayloadField) {
  using T = TransactionType;
  // Wrapping both sides in TransactionType compares whole kinds, the variant included, and not
  // just two payload structs of the same type.
  EXPECT_EQ(TransactionType(T::RegisterValidator{1}), TransactionType(T::RegisterValidator{1}));
  EXPECT_NE(TransactionType(T::RegisterValidator{1}), TransactionType(T::RegisterValidator{2}));
  // Same payload value, different variant.
  EXPECT_NE(TransactionType(T::RegisterValidator{1}),
            TransactionType(T::RegisterValidatorLease{1}));
  // Neither of these kinds is given any payload data, so the variant alone has to make them
  // unequal.
  EXPECT_NE(TransactionType(T::Transfer{}), TransactionType(T::Coinbase{}));

  // Headers of slashing evidence compare field by field, the signature included.
  BlockHeader other = fixtures::sample_header(9);
  // Flipping one bit with XOR changes the byte whatever the fixture put there, whereas assigning a
  // fixed value might happen to match it.
  other.signature.back() ^= 1;
  const T::SlashEvidence a{SlashEvidencePayload{account(1), SlashOffense::DoubleSign,
                                                fixtures::sample_header(9), std::nullopt}};
  T::SlashEvidence b = a;
  // Equality is checked before the change, so the inequality after it can be put down to header_a
  // alone.
  EXPECT_EQ(TransactionType(a), TransactionType(b));
  b.payload->header_a = other;
  EXPECT_NE(TransactionType(a), TransactionType(b));

  Transaction one = Transaction{}.with_type(T::RegisterValidator{1});
  Transaction two = Transaction{}.with_type(T::RegisterValidator{2});
  // Both get the same time, which leaves the validator payload as the only difference the two
  // hashes can come from.
  one.timestamp = two.timestamp = 5;
  EXPECT_NE(one.hash(), two.hash());
}

TEST(TransactionType, CopiesAreDeep) {
  const Transaction original = testing::rich_transaction(TransactionType::ContractDeployment{
      ContractDeployPayload{Bytes{1, 2, 3}, std::nullopt, "x", {}, Amount{}}});
  Transaction copy = original;
  ASSERT_EQ(copy, original);
  // The payload is reached through a pointer-like member, so a copy that shared it would carry
  // this push_back over into the original.
  copy.tx_type.get_if<TransactionType::ContractDeployment>()->payload->code.push_back(4);
  copy.inputs[0].unlock_data.push_back(9);
  EXPECT_NE(copy, original);
  // The inequality above would hold through the changed input alone, so the original's code and
  // unlock data are each read directly to show that neither was touched.
  EXPECT_EQ(original.tx_type.get_if<TransactionType::ContractDeployment>()->payload->code,
            (Bytes{1, 2, 3}));
  EXPECT_EQ(original.inputs[0].unlock_data, (Bytes{1, 2}));

  // Assignment copies as well.
  TransactionType assigned = TransactionType::Transfer{};
  // The target starts out as a Transfer, so the assignment has to change the variant as well as
  // copy the payload.
  assigned = original.tx_type;
  assigned.get_if<TransactionType::ContractDeployment>()->payload->name = "y";
  EXPECT_EQ(*original.tx_type.get_if<TransactionType::ContractDeployment>()->payload->name, "x");

  // A moved-from kind stays usable: it reads as an empty payload of its kind.
  TransactionType moved_from = original.tx_type;
  const TransactionType taken = std::move(moved_from);
  // The move must hand over the full payload; the checks after it look at what is left in the
  // source.
  EXPECT_EQ(taken, original.tx_type);
  // NOLINTBEGIN(bugprone-use-after-move): the moved-from state is what these lines check
  EXPECT_EQ(moved_from, TransactionType(TransactionType::ContractDeployment{}));
  // An empty deployment takes 34 bytes after the index: 8 for the code length, 1 + 1 for absent
  // abi and name, 8 for the argument length and 16 for the value.
  EXPECT_EQ(moved_from.encoded_size(), 4u + 34u);
  // Writing through the payload needs an object behind it, so a move that left a null pointer
  // would fail here. The single code byte then raises the size from 34 to 35.
  moved_from.get_if<TransactionType::ContractDeployment>()->payload->code = {1};
  EXPECT_EQ(to_bytes(moved_from).size(), 4u + 35u);
  // NOLINTEND(bugprone-use-after-move)
}

TEST(TransactionBuilders, NewReadsTheClockAndBuildersReplaceOrAppend) {
  const Transaction tx = Transaction::make(fixed_clock(42));
  EXPECT_EQ(tx.timestamp, 42u);
  EXPECT_TRUE(tx.tx_type.is<TransactionType::Transfer>());
  EXPECT_EQ(tx.version, 1u);
  EXPECT_EQ(tx.network, 0u);
  EXPECT_EQ(tx.privacy_flag, PrivacyFlag::Transparent);
  EXPECT_FALSE(tx.sender || tx.signature || tx.shielded_data || tx.compliance_data || tx.memo);

  // The real clock cannot be predicted, so it is read before and after, and the timestamp has to
  // lie between the two readings. This relies on the system time not being set back in between.
  const std::uint64_t before = system_unix_seconds();
  const Transaction now = Transaction::make(system_clock());
  EXPECT_GE(now.timestamp, before);
  EXPECT_LE(now.timestamp, system_unix_seconds());

  Transaction deploy = Transaction::make(fixed_clock(1))
                           .with_type(TransactionType::ContractDeployment{ContractDeployPayload{
                               Bytes(100, 1), std::nullopt, std::nullopt, {}, Amount{}}})
                           .with_input(TxInput{filled_hash(1), 0, {}})
                           .with_input(TxInput{filled_hash(2), 1, {}})
                           .with_output(TxOutput{account(3), Amount{1}, {}});
  EXPECT_EQ(deploy.inputs.size(), 2u);
  // Checking the second element shows that with_input appends in call order and does not replace
  // the input given before.
  EXPECT_EQ(deploy.inputs[1].prev_tx_hash, filled_hash(2));
  EXPECT_EQ(deploy.outputs.size(), 1u);
  // A new kind discards the deployment payload altogether.
  const Transaction vote = std::move(deploy).with_type(TransactionType::GovernanceVote{Bytes{7}});
  EXPECT_EQ(vote.tx_type, TransactionType(TransactionType::GovernanceVote{Bytes{7}}));
  // Nine bytes are an eight-byte length and the one byte 7. The deployment it replaces needed 134
  // after its index, for 100 bytes of code and 34 of fixed parts, so leftovers would show in the
  // size.
  EXPECT_EQ(vote.tx_type.encoded_size(), 4u + 9u);
}

}  // namespace
}  // namespace orvane::core
