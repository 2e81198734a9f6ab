// The shared builders are what other suites lean on to make valid records; these tests hold them
// to the rules a verifier applies, so a suite that gets a refusal knows it came from the code
// under test and not from its fixture.
#include <gtest/gtest.h>

#include <set>

#include "core/crypto/keys.h"
#include "core/crypto/vrf.h"
#include "core/records/block.h"
#include "fixtures/chain.h"
#include "fixtures/keys.h"
#include "fixtures/transactions.h"
#include "fixtures/values.h"

namespace orvane::core {
namespace {

using fixtures::ChainBuilder;
using fixtures::test_key;
using fixtures::TestKey;

// The sender proof a verifier checks: 96 bytes of witness, the sender is the key's account, and
// the last 64 bytes sign the signing hash under the first 32.
bool sender_proof_holds(const Transaction& tx) {
  if (!tx.signature || tx.signature->size() != 96 || !tx.sender) return false;
  PublicKey key{};
  Signature signature{};
  std::copy_n(tx.signature->begin(), 32, key.begin());
  std::copy_n(tx.signature->begin() + 32, 64, signature.begin());
  return address_from_public_key(key) == *tx.sender &&
         verify_signature_32(key, tx.signing_hash(), signature);
}

TEST(Fixtures, KeysComeFromFixedSeedsAndDifferBySeed) {
  EXPECT_EQ(test_key(1).keypair, test_key(1).keypair);
  EXPECT_EQ(test_key(1).keypair, keypair_from_seed(Bytes(32, 1)));
  EXPECT_NE(test_key(1).keypair.public_key, test_key(2).keypair.public_key);
  EXPECT_EQ(test_key(3).address, address_from_public_key(test_key(3).keypair.public_key));
}

TEST(Fixtures, OneSignedTransactionOfEachKindPassesItsRules) {
  const TestKey key = test_key(7);
  const auto txs = fixtures::signed_transaction_of_each_kind(key);
  ASSERT_EQ(txs.size(), TransactionType::kVariantCount);
  std::set<Hash> ids;
  for (std::size_t i = 0; i < txs.size(); ++i) {
    const Transaction& tx = txs[i];
    EXPECT_EQ(tx.tx_type.index(), i);
    EXPECT_TRUE(tx.validate()) << i << ": " << tx.validate().error().to_string();
    if (tx.is_coinbase()) {
      EXPECT_FALSE(tx.signature.has_value());
    } else {
      EXPECT_TRUE(sender_proof_holds(tx)) << i;
    }
    ids.insert(tx.hash());
  }
  EXPECT_EQ(ids.size(), txs.size()) << "two kinds share a transaction id";
}

TEST(Fixtures, ASignatureCoversTheSigningHashOnly) {
  const TestKey key = test_key(2);
  Transaction tx = fixtures::signed_transfer(key, TxInput{fixtures::filled_hash(9), 0, {}},
                                             fixtures::account(3), Amount{5});
  EXPECT_TRUE(sender_proof_holds(tx));
  tx.nonce += 1;
  EXPECT_FALSE(sender_proof_holds(tx));
}

TEST(Fixtures, ChainBlocksLinkAndCarryValidRootsProofsAndSignatures) {
  ChainBuilder chain(test_key(4));
  const TestKey other = test_key(5);
  const TestKey spender = test_key(6);
  chain.add_block();
  chain.add_block({fixtures::signed_transfer(spender, TxInput{fixtures::filled_hash(1), 0, {}},
                                             other.address, Amount{10})});
  for (int i = 0; i < 11; ++i) chain.add_block_by(i % 2 ? other : chain.proposer());
  ASSERT_EQ(chain.tip().header.height, 13u);
  EXPECT_EQ(chain.at(0), Block::genesis());

  for (std::uint64_t h = 1; h < chain.blocks().size(); ++h) {
    const Block& block = chain.at(h);
    const BlockHeader& header = block.header;
    EXPECT_EQ(header.height, h);
    EXPECT_EQ(header.parent_hash, chain.at(h - 1).header.hash()) << h;
    EXPECT_GT(header.timestamp, chain.at(h - 1).header.timestamp) << h;
    EXPECT_TRUE(block.validate_basic(fixtures::fixed_clock()))
        << h << ": " << block.validate_basic(fixtures::fixed_clock()).error().to_string();
    EXPECT_EQ(block.transactions.front().outputs.at(0).recipient, header.proposer) << h;

    // The header signature, under a key whose account is the proposer.
    EXPECT_EQ(address_from_public_key(header.proposer_pubkey), header.proposer) << h;
    Signature signature{};
    ASSERT_EQ(header.signature.size(), 64u);
    std::copy(header.signature.begin(), header.signature.end(), signature.begin());
    EXPECT_TRUE(verify_signature(header.proposer_pubkey, header.signing_bytes(), signature)) << h;

    // The VRF proof, made with the key seeded by the proposer's payload, over the height's input.
    VrfOutput vrf;
    vrf.proof = header.vrf_proof.proof;
    std::copy(header.vrf_proof.public_key.begin(), header.vrf_proof.public_key.end(),
              vrf.public_key.begin());
    vrf.output.bytes = header.vrf_proof.output;
    EXPECT_EQ(vrf.public_key, keypair_from_seed(header.proposer.payload()).public_key) << h;
    EXPECT_TRUE(vrf_verify(vrf, fixtures::election_vrf_input(h))) << h;
  }
  // Twelve heights share one election input.
  EXPECT_EQ(fixtures::election_vrf_input(0), fixtures::election_vrf_input(11));
  EXPECT_NE(fixtures::election_vrf_input(11), fixtures::election_vrf_input(12));
  EXPECT_EQ(fixtures::election_vrf_input(12).size(), 32u);
}

// What a chain's style and a block's parts change, each against the plain block of the same
// parent: the stamp of block 1, the spacing, the coinbase and whom it pays, sealing, a bare block.
TEST(Fixtures, AStyleAndPartsChangeOnlyWhatTheyName) {
  const TestKey by = test_key(4);
  const BlockHeader& genesis = Block::genesis().header;
  const Block plain = fixtures::block_after(genesis, by);
  EXPECT_EQ(plain.header.timestamp, genesis.timestamp + fixtures::kBlockSpacing);
  EXPECT_EQ(
      plain.transactions,
      (std::vector<Transaction>{fixtures::coinbase_for(1, by.address, plain.header.timestamp)}));

  fixtures::ChainStyle late;
  late.first_block_base = 1'000'000;
  late.spacing = 7;
  const Block first = fixtures::block_after(genesis, by, {}, late);
  EXPECT_EQ(first.header.timestamp, 1'000'007u);
  // Only block 1 starts from the base; later blocks follow their parent.
  EXPECT_EQ(fixtures::block_after(first.header, by, {}, late).header.timestamp, 1'000'014u);

  fixtures::BlockParts paid_elsewhere({}, 3);
  paid_elsewhere.miner = test_key(5).address;
  const Block other_miner = fixtures::block_after(genesis, by, paid_elsewhere);
  EXPECT_EQ(other_miner.header.timestamp, genesis.timestamp + 3);
  EXPECT_EQ(other_miner.transactions.front().outputs.at(0).recipient, test_key(5).address);
  EXPECT_EQ(other_miner.header.proposer, by.address);

  fixtures::BlockParts own_coinbase;
  own_coinbase.coinbase = fixtures::coinbase_for(9, test_key(6).address, 1);
  EXPECT_EQ(fixtures::block_after(genesis, by, own_coinbase).transactions.front(),
            *own_coinbase.coinbase);
  fixtures::ChainStyle counted;
  counted.coinbase = [](std::uint64_t height, const Address& miner, std::uint64_t stamp) {
    return fixtures::coinbase_for(height + 1, miner, stamp + 1);
  };
  EXPECT_EQ(fixtures::block_after(genesis, by, {}, counted).transactions.front(),
            fixtures::coinbase_for(2, by.address, plain.header.timestamp + 1));

  fixtures::ChainStyle unsealed;
  unsealed.sealed = false;
  unsealed.version = 0;
  const Block open = fixtures::block_after(genesis, by, {}, unsealed);
  EXPECT_EQ(open.header.version, 0u);
  EXPECT_TRUE(open.header.signature.empty());
  EXPECT_EQ(open.header.proposer, Address{});
  EXPECT_EQ(open.transactions, plain.transactions);

  const Block bare = fixtures::block_after(genesis, by, {}, fixtures::bare_chain_style());
  EXPECT_TRUE(bare.transactions.empty());
  EXPECT_EQ(bare.header.parent_hash, genesis.hash());
}

// A chain may start above genesis; its blocks are still found by height.
TEST(Fixtures, AChainFromAnyBlockIndexesByHeight) {
  ChainBuilder below;
  for (int i = 0; i < 3; ++i) below.add_block();
  ChainBuilder chain(test_key(1), {}, below.tip());
  chain.add_block();
  chain.add_block();
  EXPECT_EQ(chain.at(3), below.tip());
  EXPECT_EQ(chain.at(5).header.height, 5u);
  EXPECT_EQ(chain.at(5).header.parent_hash, chain.at(4).header.hash());
  EXPECT_THROW(chain.at(2), std::out_of_range);
}

TEST(Fixtures, AnAttestationSignsTheHeaderHash) {
  ChainBuilder chain;
  const BlockHeader& header = chain.add_block().header;
  const TestKey member = test_key(9);
  const Attestation a = fixtures::attestation_of(header, member, 123);
  EXPECT_EQ(a.attester, member.address);
  EXPECT_EQ(a.pubkey, member.public_key());
  Signature signature{};
  ASSERT_EQ(a.signature.size(), 64u);
  std::copy(a.signature.begin(), a.signature.end(), signature.begin());
  EXPECT_TRUE(verify_signature_32(a.pubkey, header.hash(), signature));
}

}  // namespace
}  // namespace orvane::core
