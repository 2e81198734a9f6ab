// The transfer signer: a transfer the RPC intake decodes and whose signature it accepts, change
// back to the signer, refused overspending, and a signed spend of a seeded miner's reward that the
// node's next block carries.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/codec/hex.h"
#include "node/runtime/mempool.h"
#include "rpc/methods/signing.h"
#include "storage/admission.h"
#include "tests/tools/tools_fixture.h"
#include "tools/miner_key.h"
#include "tools/transfer_signer.h"

namespace orvane::tools {
namespace {

// Keys come from fixed one-byte seeds, so each run signs with the same ones. Seed 9 is the signer,
// 10 the recipient and 11, further down, a stranger: three different parties.
const core::Keypair kSigner = core::keypair_from_seed(core::Bytes{9});

core::Address recipient() {
  return core::address_from_public_key(core::keypair_from_seed(core::Bytes{10}).public_key);
}

// Stands in for a previous transaction's hash. No such transaction has to exist, because the
// signer gets no chain state and takes each input's amount from the request.
core::Hash filled(std::uint8_t fill) {
  core::Hash hash;
  hash.bytes.fill(fill);
  return hash;
}

TEST(TransferSigner, SignedTransferWithChangeDecodesAndVerifies) {
  TransferRequest request;
  // The inputs add up to 600 + 400 = 1000. Paying 700 with a fee of 50 leaves 250, which the
  // second output below must return to the signer.
  request.inputs = {{filled(1), 0, 600}, {filled(2), 3, 400}};
  request.recipient = recipient();
  request.amount = 700;
  request.fee = 50;
  request.timestamp = 1'750'000'000;
  const auto tx = build_signed_transfer(kSigner.secret, request);
  ASSERT_TRUE(tx.has_value()) << tx.error().to_string();

  // The remaining checks read the decoded copy, so they cover what survives serialisation and not
  // just what the builder held in memory.
  const auto decoded = core::Transaction::from_bytes(tx->to_bytes());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, *tx);
  EXPECT_TRUE(storage::verify_sender_signature(*decoded));
  const core::Address signer = core::address_from_public_key(kSigner.public_key);
  EXPECT_EQ(decoded->sender, signer);
  ASSERT_EQ(decoded->inputs.size(), 2u);
  EXPECT_EQ(decoded->inputs[1].prev_tx_hash, filled(2));
  EXPECT_EQ(decoded->inputs[1].output_index, 3u);
  ASSERT_EQ(decoded->outputs.size(), 2u);
  EXPECT_EQ(decoded->outputs[0].recipient, recipient());
  EXPECT_EQ(decoded->outputs[0].amount.value, 700u);
  EXPECT_EQ(decoded->outputs[1].recipient, signer);
  EXPECT_EQ(decoded->outputs[1].amount.value, 250u);

  // Any change to the signed fields breaks the signature.
  core::Transaction tampered = *decoded;
  tampered.outputs[0].amount.value = 701;
  EXPECT_FALSE(storage::verify_sender_signature(tampered));
}

// The two-phase RPC methods attach the printed fields to the transaction they built; the node
// accepts them only as the witness of that transaction's own signing hash.
TEST(TransferSigner, SignedSigningHashIsTheWitnessTheNodeAttaches) {
  core::Transaction built = core::Transaction::make([] { return std::uint64_t{1'750'000'000}; });
  built.sender = core::address_from_public_key(kSigner.public_key);
  built.inputs.push_back({filled(3), 1, {}});
  built.outputs.push_back({recipient(), core::Amount{5}, {}});

  // The sender, input and output are all in place before the hash is taken, since the signature is
  // tied to the hash of exactly these contents.
  const HashSignature fields = sign_signing_hash(kSigner.secret, built.signing_hash());
  EXPECT_EQ(fields.pubkey_hex, core::to_hex(kSigner.public_key));
  const auto accepted = rpc::with_witness(built, fields.pubkey_hex, fields.signature_hex);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
  // Attaching the printed fields must end in the same transaction as signing it directly with the
  // secret.
  EXPECT_EQ(*accepted, signed_as_sender(built, kSigner.secret));

  // The right key over the wrong hash; the next case is the reverse, the right hash signed by a
  // key that does not belong to the sender.
  const HashSignature other = sign_signing_hash(kSigner.secret, filled(7));
  EXPECT_FALSE(rpc::with_witness(built, other.pubkey_hex, other.signature_hex).has_value());
  const auto stranger = core::keypair_from_seed(core::Bytes{11});
  const HashSignature foreign = sign_signing_hash(stranger.secret, built.signing_hash());
  EXPECT_FALSE(rpc::with_witness(built, foreign.pubkey_hex, foreign.signature_hex).has_value());
}

TEST(TransferSigner, ExactSpendHasNoChangeAndOverspendingIsRefused) {
  TransferRequest request;
  request.inputs = {{filled(1), 0, 700}};
  request.recipient = recipient();
  request.amount = 700;
  request.timestamp = 1'750'000'000;
  const auto exact = build_signed_transfer(kSigner.secret, request);
  ASSERT_TRUE(exact.has_value());
  // Inputs of 700 less the 700 sent leave nothing, so the change output is left out instead of
  // being added with amount 0.
  EXPECT_EQ(exact->outputs.size(), 1u);

  // Now 701 is needed against inputs of 700, so a single unit of fee is enough to be refused.
  request.fee = 1;
  const auto over = build_signed_transfer(kSigner.secret, request);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), core::ErrorKind::InsufficientFunds);

  request.fee = 0;
  // The sum is one more than 128 bits can hold and would wrap to 0. Only the refusal is checked
  // here, not its error kind.
  request.inputs = {{filled(1), 0, core::kU128Max}, {filled(2), 0, 1}};
  EXPECT_FALSE(build_signed_transfer(kSigner.secret, request).has_value());
}

TEST(TransferSigner, SpendableOutputTexts) {
  const std::string hash = core::to_hex(filled(0xAB).bytes);
  // The amount is 10^21, beyond the 64-bit range of about 1.8 x 10^19, so it must be parsed at
  // full 128-bit width.
  const auto parsed = parse_spendable_output("0x" + hash + ":2:1000000000000000000000");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->tx_hash, filled(0xAB));
  EXPECT_EQ(parsed->output_index, 2u);
  EXPECT_EQ(parsed->amount, core::u128{1000} * core::kBaseUnitsPerCoin);
  // The 0x prefix is optional, and output index 0 is valid.
  EXPECT_TRUE(parse_spendable_output(hash + ":0:1").has_value());

  // Among these, 4294967296 is 2^32, one past the largest 32-bit index, and substr(2) drops two
  // hex digits, leaving the hash one byte short. The last text has valid digits followed by a
  // stray character, so parsing must consume the whole field.
  for (const std::string& text : std::vector<std::string>{
           hash, hash + ":1", hash + ":x:1", hash + ":1:", hash + ":-1:5", hash + ":4294967296:5",
           hash.substr(2) + ":1:5", ":1:5", hash + ":1:5x"}) {
    EXPECT_FALSE(parse_spendable_output(text).has_value()) << text;
  }
}

TEST(TransferSigner, SignedSpendOfASeededRewardIsCarriedByTheNextBlock) {
  testing::TestDir dir("signer-seed");
  const auto seeded = seed_devnet(dir.path, testing::kSeedNow);
  ASSERT_TRUE(seeded.has_value()) << seeded.error().to_string();
  const auto secret = read_secret_file(dir.path / kMinerSecretFileName);
  ASSERT_TRUE(secret.has_value());

  node::NodeRuntime runtime =
      testing::mining_runtime(seeded->miner, dir.path, testing::kSeedNow + 60);
  // The runtime is already attached to the seeded directory, so this brings back the chain that
  // seeding wrote; the block produced below extends it.
  ASSERT_EQ(node::restore_runtime(runtime), kSeedHeight);
  runtime.set_signing_secret(*secret);
  runtime.production_gate_height = 100;

  // The miner's share of block 1's coinbase, its first output.
  const auto block_one = runtime.chain_state->get_block(1);
  ASSERT_TRUE(block_one.has_value());
  const core::Transaction& coinbase = block_one->transactions.front();
  // The spend is signed with the miner's secret, so it can only work if this output pays the
  // miner.
  ASSERT_EQ(coinbase.outputs.front().recipient, seeded->miner);
  TransferRequest request;
  request.inputs = {{coinbase.hash(), 0, coinbase.outputs.front().amount.value}};
  request.recipient = recipient();
  request.amount = core::kBaseUnitsPerCoin;
  // Falls between the last seeded block, at kSeedNow - 5, and the runtime's clock, at kSeedNow +
  // 60.
  request.timestamp = testing::kSeedNow + 30;
  const auto tx = build_signed_transfer(*secret, request);
  ASSERT_TRUE(tx.has_value()) << tx.error().to_string();
  const node::MempoolVerdict verdict = node::add_to_mempool(runtime, *tx);
  // The pool's size decides whether the transfer was admitted; the verdict is printed only to
  // explain a failure.
  ASSERT_EQ(runtime.mempool.size(), 1u) << static_cast<int>(verdict);

  testing::CountingSwitch views;
  const auto block = node::produce_block_step(runtime, views, node::no_views());
  ASSERT_TRUE(block.has_value());
  // The transfer is the only one in the pool, so it follows the block's own first transaction, at
  // index 1.
  ASSERT_EQ(block->transactions.size(), 2u);
  EXPECT_EQ(block->transactions[1].hash(), tx->hash());
  // Read from the chain state, so the block must have been applied and not merely assembled.
  EXPECT_EQ(runtime.chain_state->balance(recipient()).value, core::kBaseUnitsPerCoin);
}

}  // namespace
}  // namespace orvane::tools
