// Header assembly and signing, and the system transactions behind the coinbase.
#include <gtest/gtest.h>

#include <vector>

#include "core/crypto/keys.h"
#include "core/crypto/sha256.h"
#include "core/rules/lock_data.h"
#include "core/rules/merkle.h"
#include "fixtures/keys.h"
#include "fixtures/transactions.h"
#include "fixtures/values.h"
#include "governance/dividends.h"
#include "node/production/header_assembly.h"
#include "node/production/system_transactions.h"
#include "storage/chain_state.h"

namespace orvane::node {
namespace {

// Tests call this afresh for both the block and the expected value, so those comparisons need
// equal calls to give equal transactions. The fixed time keeps it that way; a running clock would
// change the hash between calls.
core::Transaction coinbase() {
  return fixtures::coinbase_for(7, fixtures::account(0x01), fixtures::kFixedNow);
}

// The number picks the signing key and fills the hash of the spent input, so transfer(2) and
// transfer(3) differ in signer, input and hash, and any mix-up of their order in a block shows.
core::Transaction transfer(std::uint8_t n) {
  return fixtures::signed_transfer(fixtures::test_key(n),
                                   core::TxInput{fixtures::filled_hash(n), 0, {}},
                                   fixtures::account(0x77), core::Amount{1000}, n);
}

// An inner Merkle node worked out by hand: SHA-256 over the left hash's bytes followed by the
// right's. Keeping it apart from the library's Merkle code means an expected root does not come
// from the code under test. Swapping the arguments gives another hash.
core::Hash pair_hash(const core::Hash& left, const core::Hash& right) {
  core::Bytes joined(left.bytes.begin(), left.bytes.end());
  joined.insert(joined.end(), right.bytes.begin(), right.bytes.end());
  return core::sha256(joined);
}

// Each hash and proof part gets its own fill byte, so a field copied into the wrong place fails a
// comparison. The VRF values are filler: tests can check that they are carried into the header,
// not that they verify. The proof list stays empty unless a test sets it.
HeaderInputs inputs() {
  HeaderInputs in;
  in.height = 7;
  in.timestamp = 1'750'000'123;
  in.parent_hash = fixtures::filled_hash(0xAB);
  in.state_root = fixtures::filled_hash(0xCD);
  in.proposer = fixtures::account(0x01);
  in.vrf_proof.public_key = core::Bytes(32, 0x11);
  in.vrf_proof.proof = core::Bytes(64, 0x22);
  in.vrf_proof.output = fixtures::filled32(0x33);
  return in;
}

// With a single leaf there is nothing to pair, so the root is the leaf itself and not a hash of
// it.
TEST(HeaderAssembly, CoinbaseOnlyRootIsTheCoinbaseId) {
  const core::Block block = assemble_block({coinbase()}, inputs(), nullptr);
  EXPECT_EQ(block.header.transactions_root, coinbase().hash());
  EXPECT_EQ(block.header.version, 1u);
  EXPECT_EQ(block.header.height, 7u);
  EXPECT_EQ(block.header.timestamp, 1'750'000'123u);
  EXPECT_EQ(block.header.parent_hash, fixtures::filled_hash(0xAB));
  EXPECT_EQ(block.header.state_root, fixtures::filled_hash(0xCD));
  EXPECT_TRUE(block.header.zelvance_root.is_zero());
  EXPECT_EQ(block.header.proposer, fixtures::account(0x01));
  EXPECT_EQ(block.header.vrf_proof, inputs().vrf_proof);
  EXPECT_TRUE(block.zelvance_proofs.empty());
  EXPECT_TRUE(block.attestations.empty());
  // No secret: a zero key and no signature.
  EXPECT_EQ(block.header.proposer_pubkey, fixtures::filled32(0));
  EXPECT_TRUE(block.header.signature.empty());
}

TEST(HeaderAssembly, ZelvanceRootCommitsToTheProofsCarried) {
  // Only the quality varies between proofs, so any difference between two of them comes from that
  // one field.
  auto proof = [](std::uint32_t quality) {
    core::ZelvanceProof p;
    p.participant = fixtures::account(0x05);
    p.quality_score = quality;
    p.proof_data = core::Bytes(64, 0x07);
    return p;
  };
  struct Case {
    const char* name;
    std::vector<core::ZelvanceProof> proofs;
  };
  const Case cases[] = {
      {"none", {}},
      {"one", {proof(1)}},
      {"three", {proof(1), proof(2), proof(3)}},
  };
  for (const Case& c : cases) {
    HeaderInputs in = inputs();
    in.zelvance_proofs = c.proofs;
    const core::Block block = assemble_block({coinbase()}, in, nullptr);
    EXPECT_EQ(block.zelvance_proofs, c.proofs) << c.name;
    EXPECT_EQ(block.header.zelvance_root, core::compute_zelvance_root(c.proofs)) << c.name;
    // The root is zero exactly when no proofs are carried, which keeps an empty list distinct from
    // any list tested here.
    EXPECT_EQ(block.header.zelvance_root.is_zero(), c.proofs.empty()) << c.name;
    // The change below calls back() on the list, which is undefined when it is empty.
    if (c.proofs.empty()) continue;
    // Another quality in one proof is another block.
    HeaderInputs changed = inputs();
    changed.zelvance_proofs = c.proofs;
    changed.zelvance_proofs.back().quality_score += 1;
    // Only the last proof differs, for example qualities 1, 2, 3 against 1, 2, 4. The header hash
    // can move only through the proofs' root, since all other inputs are equal.
    EXPECT_NE(assemble_block({coinbase()}, changed, nullptr).header.hash(), block.header.hash())
        << c.name;
  }
}

TEST(HeaderAssembly, ThreeTransactionsPairTheThirdWithItself) {
  const std::vector<core::Transaction> txs{coinbase(), transfer(2), transfer(3)};
  const core::Block block = assemble_block(txs, inputs(), nullptr);
  const core::Hash a = txs[0].hash(), b = txs[1].hash(), c = txs[2].hash();
  // The first level is H(a,b) and H(c,c), as the odd leaf is paired with itself; the root hashes
  // those two in that order.
  EXPECT_EQ(block.header.transactions_root, pair_hash(pair_hash(a, b), pair_hash(c, c)));
  EXPECT_EQ(block.transactions, txs);
}

TEST(HeaderAssembly, SignatureVerifiesUnderTheProposerKeyAndIsDeterministic) {
  const fixtures::TestKey signer = fixtures::test_key(9);
  const core::Block block =
      assemble_block({coinbase(), transfer(2)}, inputs(), &signer.keypair.secret);
  EXPECT_EQ(block.header.proposer_pubkey, signer.public_key());
  // This must stop the test on a wrong size, because the copy below writes into the signature
  // without a bounds check.
  ASSERT_EQ(block.header.signature.size(), 64u);
  core::Signature signature;
  std::copy(block.header.signature.begin(), block.header.signature.end(), signature.begin());
  EXPECT_TRUE(core::verify_signature(signer.public_key(), block.header.signing_bytes(), signature));

  // The signing bytes cover neither the key nor the signature.
  core::BlockHeader unsigned_header = block.header;
  unsigned_header.proposer_pubkey = {};
  unsigned_header.signature.clear();
  EXPECT_EQ(unsigned_header.signing_bytes(), block.header.signing_bytes());
  // A changed field breaks the signature.
  core::BlockHeader moved = block.header;
  moved.timestamp += 1;
  EXPECT_FALSE(core::verify_signature(signer.public_key(), moved.signing_bytes(), signature));

  // The transfer is signed again here as well, so equality needs both the transaction and the
  // header signatures to come out the same each time.
  EXPECT_EQ(assemble_block({coinbase(), transfer(2)}, inputs(), &signer.keypair.secret), block);
}

// The state holds one unspent output, paid to the dividend vault, so the vault's balance is
// exactly the given amount. The map key repeats the entry's own hash and index and must agree with
// them.
storage::ChainState state_with_vault(core::u128 amount) {
  storage::ChainState state;
  core::UtxoEntry entry;
  entry.tx_hash = fixtures::filled_hash(0x44);
  entry.output_index = 2;
  entry.amount = core::Amount{amount};
  entry.recipient = core::dividend_vault_address();
  state.utxos[{entry.tx_hash, entry.output_index}] = entry;
  return state;
}

// Pays the whole vault to one staker whatever the first argument is. The address is captured by
// value because the callable outlives the reference, which callers may bind to a temporary.
governance::DividendPayouts pay_one(const core::Address& staker) {
  return [staker](std::uint64_t, core::u128 vault) -> std::optional<std::vector<core::TxOutput>> {
    return std::vector<core::TxOutput>{{staker, core::Amount{vault}, {}}};
  };
}

// The amount of 5 equals the single spent entry of 5. The owner byte sets both address and spent
// hash, so unlocks for different owners never compare equal and their order can be checked.
core::Transaction reward_unlock(std::uint8_t owner) {
  core::RewardUnlockPayload payload;
  payload.address = fixtures::account(owner);
  payload.amount = 5;
  payload.spent.emplace_back(fixtures::filled_hash(owner), 0, 5);
  return core::Transaction::make(fixtures::fixed_clock())
      .with_type(core::TransactionType::RewardUnlock{std::move(payload)});
}

TEST(SystemTransactions, DividendStandsSecondAtAnEpochHeightThenTheUnlocks) {
  const storage::ChainState state = state_with_vault(10 * core::kBaseUnitsPerCoin);
  const auto payouts = pay_one(fixtures::account(0x55));
  const std::vector<core::Transaction> unlocks{reward_unlock(0x61), reward_unlock(0x62)};

  // With an epoch length of 1440, height 1440 closes epoch 1 (1440 / 1440) and gets a dividend;
  // 1441 is not a multiple and gets none.
  for (const std::uint64_t height : {1440u, 1441u}) {
    SystemTransactions system;
    system.dividend = governance::build_dividend_distribution(&state, 1440, height, payouts,
                                                              fixtures::fixed_clock());
    system.reward_unlocks = unlocks;
    std::vector<core::Transaction> block{coinbase()};
    // Appends behind what the block already holds, so the coinbase has to be in place first.
    append_system_transactions(block, system);
    if (height == 1440) {
      // Stops the test before the indexing below could run past the end.
      ASSERT_EQ(block.size(), 4u);
      const auto* dividend = block[1].tx_type.get_if<core::TransactionType::DividendDistribution>();
      ASSERT_NE(dividend, nullptr);
      EXPECT_EQ(dividend->payload->epoch, 1u);
      EXPECT_EQ(block[2], unlocks[0]);
      EXPECT_EQ(block[3], unlocks[1]);
    } else {
      EXPECT_EQ(block, (std::vector<core::Transaction>{coinbase(), unlocks[0], unlocks[1]}));
    }
  }

  // An empty vault at an epoch height: the unlocks follow the coinbase directly.
  const storage::ChainState empty;
  SystemTransactions none;
  // The height is an epoch height, so only the empty vault can account for the missing dividend.
  // No unlocks are set either, which leaves the coinbase alone.
  none.dividend =
      governance::build_dividend_distribution(&empty, 1440, 1440, payouts, fixtures::fixed_clock());
  std::vector<core::Transaction> block{coinbase()};
  append_system_transactions(block, none);
  EXPECT_EQ(block, std::vector<core::Transaction>{coinbase()});
}

}  // namespace
}  // namespace orvane::node
