// The shared cache of sender proofs found to hold: a cached check gives exactly what the check
// gives, it stays within its bound, and a block whose transactions were checked on admission is
// applied without checking them again.
#include "storage/sender_proof_cache.h"

#include <gtest/gtest.h>

#include "chain_builder.h"
#include "storage/admission.h"
#include "storage_fixtures.h"

namespace orvane::storage {
namespace {

using namespace testing;

struct ProofCase {
  const char* name;
  void (*spoil)(core::Transaction&);
};

TEST(SenderProofCache, ACheckGivesTheSameVerdictColdAndAfterTheGoodProofIsCached) {
  const Signer alice = signer(0xA1);
  const Signer bob = signer(0xB2);
  const core::Transaction good =
      signed_transfer(alice, {{filled_hash(1), 0}}, {pay(bob.address, 5)}, 7);
  const ProofCase cases[] = {
      {"the proof as signed", [](core::Transaction&) {}},
      {"a signature byte flipped", [](core::Transaction& tx) { (*tx.signature)[40] ^= 1; }},
      {"a public key byte flipped", [](core::Transaction& tx) { (*tx.signature)[3] ^= 1; }},
      {"signed bytes changed after signing", [](core::Transaction& tx) { tx.nonce += 1; }},
      {"another sender named", [](core::Transaction& tx) { tx.sender = signer(0xB2).address; }},
      {"the proof cut short", [](core::Transaction& tx) { tx.signature->pop_back(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Transaction tx = good;
    c.spoil(tx);
    sender_proof_cache().clear();
    const bool cold = verify_sender_signature(tx);
    ASSERT_TRUE(verify_sender_signature(good));  // the good proof is now cached
    EXPECT_EQ(verify_sender_signature(tx), cold);
    EXPECT_EQ(verify_sender_signature(tx), cold) << "a second look-up";
    EXPECT_EQ(cold, std::string_view(c.name) == "the proof as signed");
  }
  // Only the one proof that held is remembered.
  EXPECT_EQ(sender_proof_cache().size(), 1u);
}

TEST(SenderProofCache, ForgetsItsOldestKeysOnceFull) {
  SenderProofCache cache(64);  // four keys in each of its sixteen shards
  std::vector<SenderProofCache::Key> keys;
  for (std::uint32_t i = 0; i < 1'000; ++i) {
    core::Hash h;
    for (int b = 0; b < 4; ++b) h.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
    keys.push_back(SenderProofCache::key_of(h, core::Bytes(kSenderProofSize, 7)));
    cache.insert(keys.back());
  }
  EXPECT_LE(cache.size(), 64u);
  EXPECT_TRUE(cache.contains(keys.back()));
  EXPECT_FALSE(cache.contains(keys.front()));
  cache.insert(keys.back());  // again: no second copy
  EXPECT_LE(cache.size(), 64u);
}

TEST(SenderProofCache, ABlockWhoseTransactionsWereAdmittedIsAppliedWithoutCheckingThemAgain) {
  TempDir dir;
  ChainState state;
  state.storage = open_or_die(dir.config());
  ASSERT_TRUE(state.apply_block(chain_block(0)));
  ASSERT_TRUE(state.apply_block(chain_block(1)));
  // As the mempool admits them.
  sender_proof_cache().clear();
  const core::Block next = chain_block(2);
  for (const auto& tx : next.transactions) EXPECT_TRUE(verify_sender_signature(tx));
  const std::uint64_t checked = sender_proof_cache().misses();
  EXPECT_GE(checked, 1u);
  auto outcome = state.apply_block(next);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->dropped.empty());
  EXPECT_EQ(sender_proof_cache().misses(), checked) << "a proof was checked a second time";
  EXPECT_GE(sender_proof_cache().hits(), checked);
}

}  // namespace
}  // namespace orvane::storage
