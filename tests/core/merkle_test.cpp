// The merkle rule; expected roots computed independently from the rule.
#include <vector>

#include <gtest/gtest.h>

#include "core/rules/merkle.h"
#include "fixtures/bytes.h"
#include "fixtures/values.h"

namespace orvane::core {
namespace {

using fixtures::filled_hash;

// The template argument fixes the length at 32 bytes, the size of the Hash that the array
// initialises.
Hash from_hex(std::string_view hex) { return Hash{fixtures::hex_array<32>(hex)}; }

TEST(MerkleRoot, SmallTreesByHand) {
  const Hash a = filled_hash(1), b = filled_hash(2), c = filled_hash(3), d = filled_hash(4),
             e = filled_hash(5);
  struct Case {
    const char* name;
    std::vector<Hash> leaves;
    Hash root;
  };
  // A single leaf comes back unhashed, while two zero leaves are hashed like any other pair, so
  // their root differs from the zero hash returned for an empty list. The rows "a b c" and "a b c
  // c" expect the same root, because an odd last node is paired with itself.
  const Case cases[] = {
      {"no leaves", {}, Hash{}},
      {"one leaf is its own root", {c}, c},
      {"two zero leaves",
       {Hash{}, Hash{}},
       from_hex("f5a5fd42d16a20302798ef6ed309979b43003d2320d9f0e8ea9831a92759fb4b")},
      {"a b", {a, b}, from_hex("f818afd37a6dc3bc92fb44731011277006db4efa6e9023cd7468c02335d22a4d")},
      // sha256(sha256(a||b) || sha256(c||c))
      {"a b c",
       {a, b, c},
       from_hex("831e18b32b5392c031f24c715086821d7532fcb6cac0bb815a1a647990cff261")},
      {"a b c c",
       {a, b, c, c},
       from_hex("831e18b32b5392c031f24c715086821d7532fcb6cac0bb815a1a647990cff261")},
      // An odd count on the second level as well: ab, cd, ee -> ab, cd, ee, ee.
      {"a b c d e",
       {a, b, c, d, e},
       from_hex("f632ed650b4b2c467228719df716e74232b7293f997e481489bd172e73473a77")},
  };
  for (const Case& k : cases) EXPECT_EQ(merkle_root(k.leaves), k.root) << k.name;
}

// Hashing a||b and b||a must give different roots; a rule that sorted the two nodes before joining
// them would fail here.
TEST(MerkleRoot, OrderMatters) {
  const Hash a = filled_hash(1), b = filled_hash(2);
  const std::vector<Hash> ab{a, b}, ba{b, a};
  EXPECT_NE(merkle_root(ab), merkle_root(ba));
}

TEST(ZelvanceRoot, HashesEachProofEncodingThenAppliesTheRule) {
  EXPECT_EQ(compute_zelvance_root({}), Hash{});

  ZelvanceProof p;
  p.activity_type = ZelvanceActivity::NetworkReport;
  p.quality_score = 9;
  p.proof_data = {1, 2, 3};
  // The copy differs from p in the score alone, so the two leaves below can differ only through
  // that one field.
  ZelvanceProof q = p;
  q.quality_score = 10;
  // The leaf is SHA-256 of the 69-byte encoding; one proof is its own root.
  const std::vector<ZelvanceProof> one{p};
  EXPECT_EQ(p.hash(), from_hex("f43809d2a3bf02a24d30b424bc00e9c91e7a89a9c72dd2806536f4a030633e2b"));
  EXPECT_EQ(compute_zelvance_root(one), p.hash());

  const std::vector<ZelvanceProof> two{p, q};
  const std::vector<Hash> leaves = collect_proof_hashes(two);
  // A wrong count has to end the test here, before the indexing below reads past the vector.
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(leaves[0], p.hash());
  EXPECT_EQ(leaves[1], q.hash());
  EXPECT_EQ(compute_zelvance_root(two), merkle_root(leaves));
}

}  // namespace
}  // namespace orvane::core
