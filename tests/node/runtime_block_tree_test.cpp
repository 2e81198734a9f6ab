// Fork choice: the tip rule, paths, orphan adoption and overflow, and the bounds on what peers
// can make the tree hold.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records/block.h"
#include "fixtures/values.h"
#include "node/runtime/block_tree.h"
#include "runtime_fixture.h"

namespace orvane::node {
namespace {

using orvane::node::testing::child_of;

// The genesis block and `length` blocks on it, all in the tree as the node's own.
struct Chain {
  // The base is an explicit genesis, so `extend` has a last block to build on from its first call.
  // `length` counts blocks above genesis: `Chain(3)` holds heights 0 to 3, four blocks in the
  // tree.
  explicit Chain(std::uint64_t length, BlockTreeLimits limits = {})
      : tree(core::Block::genesis(), limits) {
    blocks.push_back(core::Block::genesis());
    for (std::uint64_t i = 0; i < length; ++i) extend();
  }
  // Grows from `blocks.back()`, not from the tree's tip, so the main chain goes on growing even
  // while a side branch is canonical. The tip is selected after each insert, which lets the tree
  // settle forks and limits at every height. The returned reference lasts until the next call,
  // since `push_back` may move the vector.
  const core::Block& extend() {
    blocks.push_back(child_of(blocks.back()));
    tree.insert_block(blocks.back());
    tree.select_canonical_tip();
    return blocks.back();
  }
  // Index equals height because genesis sits at 0 and `extend` appends one block at a time. The
  // hash comes from `blocks`, not from the tree, so it can still be asked for after the tree has
  // dropped the block.
  core::Hash hash(std::uint64_t height) const { return blocks.at(height).header.hash(); }

  BlockTree tree;
  std::vector<core::Block> blocks;
};

TEST(BlockTree, SingleBlockTree) {
  BlockTree tree(core::Block::genesis());
  const core::Hash root = core::Block::genesis().header.hash();
  EXPECT_EQ(tree.select_canonical_tip(), root);
  EXPECT_EQ(tree.path_between(root), std::vector<core::Hash>{root});
  // An unknown hash gives an empty path, which callers can tell from the root's own path of one
  // hash.
  EXPECT_TRUE(tree.path_between(fixtures::filled_hash(7)).empty());
  EXPECT_FALSE(tree.insert_block(core::Block::genesis())) << "a known hash is refused";
  EXPECT_EQ(tree.size(), 1u);
}

// Both arrival orders are run, because a rule that kept the first or the last block seen would
// pass in one of them by chance.
TEST(BlockTree, EqualHeightsGoToTheSmallerHashWhicheverCameFirst) {
  const core::Block genesis = core::Block::genesis();
  const core::Block a = child_of(genesis, 1);
  const core::Block b = child_of(genesis, 2);
  const core::Hash smaller = std::min(a.header.hash(), b.header.hash());
  for (bool a_first : {true, false}) {
    BlockTree tree(genesis);
    tree.insert_block(a_first ? a : b);
    tree.insert_block(a_first ? b : a);
    EXPECT_EQ(tree.select_canonical_tip(), smaller);
    EXPECT_EQ(tree.tip_hash(), smaller);
  }
}

TEST(BlockTree, TheHigherBranchWins) {
  Chain chain(3);
  // `side` stands at height 2 on block 1, so `side2` ties with the main tip at 3 and `side3`
  // passes it at 4.
  const core::Block side = child_of(chain.blocks[1], 9);
  const core::Block side2 = child_of(side);
  const core::Block side3 = child_of(side2);
  chain.tree.insert_block(side);
  chain.tree.insert_block(side2);
  EXPECT_EQ(chain.tree.select_canonical_tip(), std::min(chain.hash(3), side2.header.hash()))
      << "equal heights: the smaller hash";
  chain.tree.insert_block(side3);
  EXPECT_EQ(chain.tree.select_canonical_tip(), side3.header.hash());
  // The switch swaps height 2 from the main block to `side`, while block 1, shared by both
  // branches, keeps its place.
  EXPECT_TRUE(chain.tree.is_canonical(side.header.hash()));
  EXPECT_FALSE(chain.tree.is_canonical(chain.hash(2)));
  EXPECT_EQ(chain.tree.canonical_at(1), chain.hash(1));
  EXPECT_EQ(chain.tree.path_between(side3.header.hash()),
            (std::vector<core::Hash>{chain.hash(0), chain.hash(1), side.header.hash(),
                                     side2.header.hash(), side3.header.hash()}));
}

TEST(BlockTree, PathsStopWhereAnAncestorIsMissing) {
  Chain chain(4);
  EXPECT_EQ(chain.tree.path_between(chain.hash(4)).size(), 5u) << "root included";
  // Removing one block from the middle leaves its descendants 3 and 4 in the tree, cut off from
  // the root. A path is collected from its end downwards, so it now holds the two blocks above the
  // gap instead of five.
  EXPECT_TRUE(chain.tree.remove_block(chain.hash(2)));
  EXPECT_FALSE(chain.tree.remove_block(chain.hash(2)));
  EXPECT_EQ(chain.tree.path_between(chain.hash(4)),
            (std::vector<core::Hash>{chain.hash(3), chain.hash(4)}));
  EXPECT_EQ(chain.tree.path_between(chain.hash(3)), std::vector<core::Hash>{chain.hash(3)});
  EXPECT_EQ(chain.tree.tip_hash(), chain.hash(4)) << "removing a non-tip keeps the tip";

  // What is left is 0, 1 and 3. Block 3 becomes the tip by height although its parent is gone, and
  // `tip_hash` shows it without a call to `select_canonical_tip`.
  EXPECT_TRUE(chain.tree.remove_block(chain.hash(4)));
  EXPECT_EQ(chain.tree.tip_hash(), chain.hash(3)) << "removing the tip selects again";

  const std::vector<core::Block> path = collect_path_blocks(
      chain.tree, std::vector<core::Hash>{chain.hash(0), chain.hash(1), chain.hash(3)});
  ASSERT_EQ(path.size(), 2u) << "genesis is never part of a path's blocks";
  // The two blocks have heights 1 and 3, so the second does not follow on from the first.
  EXPECT_TRUE(is_broken_chain(path));
  // With fewer than two blocks there is no link to check, so neither an empty path nor a single
  // block counts as broken.
  EXPECT_FALSE(is_broken_chain({}));
  EXPECT_FALSE(is_broken_chain({path[0]}));
  EXPECT_FALSE(is_broken_chain({chain.blocks[0], chain.blocks[1]}));
  // Unlike `collect_path_blocks`, this keeps genesis and turns the order round: two hashes listed
  // from the bottom up give two blocks, with height 1 in front, as undoing starts at the top.
  const std::vector<core::Block> reverted =
      collect_reverted_blocks(chain.tree, std::vector<core::Hash>{chain.hash(0), chain.hash(1)});
  ASSERT_EQ(reverted.size(), 2u);
  EXPECT_EQ(reverted[0].header.height, 1u);
  EXPECT_EQ(position_in_path({chain.hash(0), chain.hash(1)}, chain.hash(1)), 1u);
  // A missing hash gives no value rather than an index, since 0 is a real position.
  EXPECT_FALSE(position_in_path({chain.hash(0)}, chain.hash(1)).has_value());
}

TEST(BlockTree, BranchesMeetAtTheNearestCommonAncestor) {
  // Main chain 0..8; a side branch of four blocks off block 5 and one of a single block off 1.
  Chain chain(8);
  // The side blocks stand at heights 6 to 9, so `s(i)` has height 6 + i and the branch ends one
  // above the main tip at 8. The twig has height 2.
  std::vector<core::Block> side = {child_of(chain.blocks[5], 1)};
  for (int i = 0; i < 3; ++i) side.push_back(child_of(side.back(), 1));
  const core::Block twig = child_of(chain.blocks[1], 2);
  for (const core::Block& block : side) chain.tree.insert_block(block);
  chain.tree.insert_block(twig);
  const auto h = [&](std::uint64_t height) { return chain.hash(height); };
  const auto s = [&](std::size_t i) { return side.at(i).header.hash(); };
  // `down_from` runs from `from` down to just above the fork, and `up_to` from just above the fork
  // up to `to`. The fork is in neither list. From block 8 to `s(3)`, that is 8, 7, 6 down to the
  // fork at 5, then the four side blocks upwards.
  struct Case {
    std::string name;
    core::Hash from, to;
    core::Hash fork;
    std::uint64_t fork_height;
    std::vector<core::Hash> down_from, up_to;
  };
  // Where one end is an ancestor of the other, that end is itself the fork and its list is empty.
  // For the same block on both ends both lists are empty.
  const std::vector<Case> cases = {
      {"the side branch, longer than what it leaves",
       h(8),
       s(3),
       h(5),
       5,
       {h(8), h(7), h(6)},
       {s(0), s(1), s(2), s(3)}},
      {"back again", s(3), h(8), h(5), 5, {s(3), s(2), s(1), s(0)}, {h(6), h(7), h(8)}},
      {"a twig deep down",
       h(8),
       twig.header.hash(),
       h(1),
       1,
       {h(8), h(7), h(6), h(5), h(4), h(3), h(2)},
       {twig.header.hash()}},
      {"onto a descendant", h(3), h(6), h(3), 3, {}, {h(4), h(5), h(6)}},
      {"back to an ancestor", h(6), h(3), h(3), 3, {h(6), h(5), h(4)}, {}},
      {"the same block", h(4), h(4), h(4), 4, {}, {}},
      {"from the root", h(0), s(0), h(0), 0, {}, {h(1), h(2), h(3), h(4), h(5), s(0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ForkBranches> got = chain.tree.branches_between(c.from, c.to);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->fork, c.fork);
    EXPECT_EQ(got->fork_height, c.fork_height);
    EXPECT_EQ(got->down_from, c.down_from);
    EXPECT_EQ(got->up_to, c.up_to);
  }
  // An unknown end gives no result at all. Two empty lists would read as the answer for one and
  // the same block.
  EXPECT_FALSE(chain.tree.branches_between(h(8), fixtures::filled_hash(7)).has_value());
  // With block 4 gone, the side branch no longer meets the main chain's tip above the gap.
  ASSERT_TRUE(chain.tree.remove_block(h(4)));
  // The way down from block 8 ends at 5, whose parent is gone, while the twig hangs on block 1, so
  // no shared block can be reached from both ends.
  EXPECT_FALSE(chain.tree.branches_between(h(8), twig.header.hash()).has_value());
  EXPECT_TRUE(chain.tree.branches_between(h(8), s(3)).has_value()) << "they meet above the gap";
}

TEST(BlockTree, RemovingABranchTakesTheBlockAndAllBuiltOnIt) {
  // Main chain 0..4; a side branch of three blocks off 1 that forks again at its first block,
  // and a twig off 2.
  Chain chain(4);
  // Heights decide the expected tips: `s1` is at 2, `s2`, `fork2` and `twig` at 3, and `s3` at 4,
  // level with the main tip.
  const core::Block s1 = child_of(chain.blocks[1], 1);
  const core::Block s2 = child_of(s1, 1);
  const core::Block s3 = child_of(s2, 1);
  const core::Block fork2 = child_of(s1, 2);
  const core::Block twig = child_of(chain.blocks[2], 3);
  const auto h = [&](std::uint64_t height) { return chain.hash(height); };
  const core::Hash hs1 = s1.header.hash(), hs2 = s2.header.hash(), hs3 = s3.header.hash(),
                   hf2 = fork2.header.hash(), htw = twig.header.hash();
  // Block 4 and `s3` tie at height 4, so while both are present the smaller hash is the tip. A
  // case that removes one of them has a fixed answer instead.
  const core::Hash best = std::min(h(4), hs3);
  struct Case {
    std::string name;
    core::Hash removed;
    std::size_t count;
    std::vector<core::Hash> gone;
    std::vector<core::Hash> kept;
    core::Hash tip;
  };
  // The count includes the named block: `s1` takes `s2`, `s3` and `fork2` with it, which makes 4,
  // and block 2 takes 3, 4 and the twig, also 4. Zero stands for a refused root as well as for an
  // unknown hash.
  const std::vector<Case> cases = {
      {"a side block with two branches above it",
       hs1,
       4,
       {hs1, hs2, hs3, hf2},
       {h(1), h(2), h(3), h(4), htw},
       h(4)},
      {"the side tip alone", hs3, 1, {hs3}, {hs1, hs2, hf2, h(4), htw}, h(4)},
      {"a main block: the main branch above it and its twig",
       h(2),
       4,
       {h(2), h(3), h(4), htw},
       {h(1), hs1, hs2, hs3, hf2},
       hs3},
      {"the root stays", h(0), 0, {}, {h(0), h(4), hs3}, best},
      {"an unknown hash", fixtures::filled_hash(7), 0, {}, {h(4), hs3}, best},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removal changes the tree, so each case gets its own. The blocks and hashes made from the
    // outer `chain` fit it because `child_of` gives the same block for the same arguments.
    Chain tree_case(4);
    for (const core::Block* b : {&s1, &s2, &s3, &fork2, &twig}) tree_case.tree.insert_block(*b);
    tree_case.tree.select_canonical_tip();
    ASSERT_EQ(tree_case.tree.tip_hash(), best);
    EXPECT_EQ(tree_case.tree.remove_branch(c.removed), c.count);
    for (const core::Hash& gone : c.gone) EXPECT_FALSE(tree_case.tree.contains(gone));
    for (const core::Hash& kept : c.kept) EXPECT_TRUE(tree_case.tree.contains(kept));
    EXPECT_EQ(tree_case.tree.select_canonical_tip(), c.tip);
    // A removed block comes in again as any new block does.
    if (c.count > 0) {
      // The block offered again is the one that was removed, since its parent is still in the
      // tree. Of the cases with a count above zero, the last alternative is reached just by the
      // one that removes block 2.
      const core::Block* again = c.removed == hs1 ? &s1 : c.removed == hs3 ? &s3 : &chain.blocks[2];
      EXPECT_TRUE(tree_case.tree.insert_block(*again));
    }
  }
}

TEST(BlockTree, ABodyNotedStoredWhileCanonicalIsReleasedWithoutAReadBack) {
  BlockTreeLimits limits;
  // With the tip at 70 and a window of 4, heights below 66 are deep enough to release, and 66 to
  // 70 keep their bodies.
  limits.resident_window = 4;
  Chain chain(60, limits);
  // Heights 1 to 10 lie below the later fork at 39, so they stay canonical throughout and these
  // notes hold to the end.
  for (std::uint64_t h = 1; h <= 10; ++h) chain.tree.note_stored(chain.hash(h));
  for (std::uint64_t h = 40; h <= 45; ++h) chain.tree.note_stored(chain.hash(h));
  // A branch off 39 overtakes and the main chain overtakes it again: heights 40 to 45 were
  // written over meanwhile, so what was noted of them no longer holds.
  std::vector<core::Block> side{child_of(chain.blocks[39], 1)};
  while (side.back().header.height < 64) side.push_back(child_of(side.back(), 1));
  // The branch covers heights 40 to 64 and so beats the main tip at 60, which takes main blocks 40
  // to 60 off the canonical chain.
  for (const core::Block& block : side) chain.tree.insert_block(block);
  ASSERT_EQ(chain.tree.select_canonical_tip(), side.back().header.hash());
  // This note is valid now, while the side block is canonical at height 40. Once the main chain is
  // back, it must not vouch for the main block at that height.
  chain.tree.note_stored(side.front().header.hash());
  while (chain.blocks.back().header.height < 70) chain.extend();
  ASSERT_EQ(chain.tree.select_canonical_tip(), chain.hash(70));
  // A side block is never noted: it is not what its height holds.
  chain.tree.note_stored(side[1].header.hash());

  // A store that gives nothing back: only what was noted, and is still true, is released.
  std::vector<std::uint64_t> asked;
  // The callback is the read-back: it is asked for a height whose block has no valid note.
  // Returning nothing means the stored copy is not confirmed, so the body must stay in memory.
  chain.tree.release_deep_bodies([&](std::uint64_t height) -> std::optional<core::Block> {
    asked.push_back(height);
    return std::nullopt;
  });
  std::vector<std::uint64_t> expected_asked;
  // Heights 40 to 45 are on the list although they were noted once, because their notes ended with
  // the reorganisation. Heights 1 to 10 are missing because their notes still hold.
  for (std::uint64_t h = 11; h < 66; ++h) expected_asked.push_back(h);
  EXPECT_EQ(asked, expected_asked);
  for (std::uint64_t h = 1; h <= 70; ++h) {
    // `get` gives null for a released body. Heights 11 to 65 were asked for without an answer and
    // 66 to 70 lie inside the window, so both groups remain.
    EXPECT_EQ(chain.tree.get(chain.hash(h)) == nullptr, h <= 10) << "height " << h;
  }
}

TEST(BlockTree, ResetKeepsOnlyTheRoot) {
  Chain chain(5);
  chain.tree.reset_to_root();
  EXPECT_EQ(chain.tree.size(), 1u);
  // The tip is already the root before any new selection, so it does not point at a dropped block
  // in between.
  EXPECT_EQ(chain.tree.tip_hash(), chain.hash(0));
  EXPECT_EQ(chain.tree.select_canonical_tip(), chain.hash(0));
}

TEST(OrphanPool, AThreeOrphanChainIsAdoptedInOrder) {
  Chain chain(2);
  // `parent` has height 3 and is held back, so the three orphans at heights 4 to 6 have nothing in
  // the tree to connect to.
  const core::Block parent = child_of(chain.blocks[2]);
  const core::Block o1 = child_of(parent);
  const core::Block o2 = child_of(o1);
  const core::Block o3 = child_of(o2);
  OrphanPool pool;
  // They go in as `o3`, `o1`, `o2`, so that neither arrival order nor its reverse matches the
  // order of adoption expected below.
  for (const core::Block* b : {&o3, &o1, &o2}) pool.insert(b->header.hash(), *b, "peer-a");
  EXPECT_TRUE(adopt_orphans(pool, chain.tree).empty()) << "nothing connects yet";
  EXPECT_EQ(pool.size(), 3u);

  ASSERT_EQ(chain.tree.insert_peer_block(parent, "peer-a"), TreeInsert::Inserted);
  // One call adopts the whole chain: `o1` connects to the new parent, and each adopted block is
  // then the parent of the next. The result lists parents before children.
  EXPECT_EQ(adopt_orphans(pool, chain.tree),
            (std::vector<core::Hash>{o1.header.hash(), o2.header.hash(), o3.header.hash()}));
  EXPECT_TRUE(pool.empty());
  EXPECT_EQ(chain.tree.select_canonical_tip(), o3.header.hash());
}

// One orphan too many costs the source holding the most, never everyone: the pool used to empty
// itself, honest peers' orphans included.
TEST(OrphanPool, The1025thOrphanEvictsFromTheLargestSourceOnly) {
  OrphanPool pool;
  core::Block base = core::Block::genesis();
  base.header.parent_hash = fixtures::filled_hash(0x5A);  // a parent nobody has
  std::vector<core::Block> orphans;
  for (std::uint64_t i = 0; i < 1025; ++i) orphans.push_back(child_of(base, i));
  // Peer 0 holds 256, the seven others 768 between them.
  for (std::uint64_t i = 0; i < 1024; ++i) {
    // 768 orphans over seven names make 109 or 110 each, so `peer-0` with 256 is clearly the
    // largest source.
    const std::string peer = i < 256 ? "peer-0" : "peer-" + std::to_string(1 + i % 7);
    ASSERT_TRUE(pool.insert(orphans[i].header.hash(), orphans[i], peer));
  }
  EXPECT_EQ(pool.size(), 1024u);
  // The replacement also makes orphan 0 the most recent of `peer-0`, which decides what the
  // eviction below drops.
  pool.insert(orphans[0].header.hash(), orphans[0], "peer-0");
  EXPECT_EQ(pool.size(), 1024u) << "a known hash replaces, it does not grow the pool";
  EXPECT_TRUE(pool.insert(orphans[1024].header.hash(), orphans[1024], "peer-9"));
  EXPECT_EQ(pool.size(), 1024u);
  EXPECT_TRUE(pool.contains(orphans[1024].header.hash()));
  EXPECT_EQ(pool.orphans_of("peer-0"), 255u);
  // Peer 0's latest went: the replaced orphan 0, inserted again after the others.
  EXPECT_FALSE(pool.contains(orphans[0].header.hash()));
  // These are the orphans of the seven smaller sources, and none of them may pay for the newcomer.
  for (std::uint64_t i = 256; i < 1024; ++i) ASSERT_TRUE(pool.contains(orphans[i].header.hash()));
}

// Big orphans are bounded by their bytes, per source address (every connection of one host
// counts together) and in all.
TEST(OrphanPool, BytesAreBoundedPerSourceAddressAndInAll) {
  core::Block base = core::Block::genesis();
  base.header.parent_hash = fixtures::filled_hash(0x5B);
  // Each block needs its own `salt`: a repeated hash would replace the orphan already held and add
  // nothing to the count.
  auto big = [&](std::uint64_t salt) {
    core::Block block = child_of(base, salt);
    core::Transaction tx = core::Transaction::make(fixtures::fixed_clock());
    tx.memo = core::Bytes(1 << 20, 0x42);  // each orphan a little over 1 MiB
    block.transactions.push_back(std::move(tx));
    return block;
  };
  OrphanPool pool;
  std::uint64_t salt = 0;
  std::size_t admitted = 0;
  for (int connection = 0; connection < 20; ++connection) {
    const core::Block block = big(salt++);
    // Adds 1 for each accepted insert. The port changes with every connection while the address
    // stays the same.
    admitted +=
        pool.insert(block.header.hash(), block, "10.0.0.1:" + std::to_string(4000 + connection));
  }
  // A block is 1 MiB of memo plus its other fields, so seven fit under 8 MiB and an eighth goes
  // over.
  EXPECT_EQ(admitted, 7u) << "8 MiB per address, whatever its connections";
  // No insert used port 1, so the lookup must go by address and not by the full peer id.
  EXPECT_LE(pool.orphan_bytes_of("10.0.0.1:1"), OrphanPool::kMaxOrphanBytesPerPeer);

  for (int host = 2; host < 10; ++host) {
    for (int i = 0; i < 7; ++i) {
      const core::Block block = big(salt++);
      // Seven blocks stay within a host's own share, so the pool's total is the one bound that can
      // act here. The newcomer must still get in, with room made elsewhere if needed.
      EXPECT_TRUE(pool.insert(block.header.hash(), block, "10.0.0." + std::to_string(host) + ":1"));
      EXPECT_LE(pool.bytes(), OrphanPool::kMaxOrphanBytes);
    }
  }
  // The bound fell on whoever held the most at each step, so the hosts end up even.
  std::size_t fewest = OrphanPool::kMaxOrphans, most = 0;
  for (int host = 1; host < 10; ++host) {
    const std::size_t held = pool.orphans_of("10.0.0." + std::to_string(host) + ":1");
    fewest = std::min(fewest, held);
    most = std::max(most, held);
  }
  // A difference of one is allowed because whole orphans are dropped and the total need not divide
  // evenly among nine hosts.
  EXPECT_LE(most, fewest + 1);
  EXPECT_GT(fewest, 0u);
}

TEST(OrphanPool, OnePeerHoldsAtMostItsShare) {
  OrphanPool pool;
  core::Block base = core::Block::genesis();
  base.header.parent_hash = fixtures::filled_hash(0x5A);
  for (std::uint64_t i = 0; i < OrphanPool::kMaxOrphansPerPeer; ++i) {
    const core::Block b = child_of(base, i);
    ASSERT_TRUE(pool.insert(b.header.hash(), b, "greedy"));
  }
  const core::Block more = child_of(base, 9999);
  // A source at its limit is refused and does not push out its own older orphans. The same block
  // is then accepted from another source, so the refusal left nothing behind under that hash.
  EXPECT_FALSE(pool.insert(more.header.hash(), more, "greedy"));
  EXPECT_TRUE(pool.insert(more.header.hash(), more, "other"));
  EXPECT_EQ(pool.orphans_of("greedy"), OrphanPool::kMaxOrphansPerPeer);
  // `take` removes the orphan as it hands it over, and its source gets the place back.
  EXPECT_TRUE(pool.take(more.header.hash()).has_value());
  EXPECT_EQ(pool.orphans_of("other"), 0u);
}

TEST(BlockTree, PeerBlocksMustConnectAndFollowTheirParentsHeight) {
  Chain chain(2);
  core::Block stray = child_of(chain.blocks[2]);
  // The height stays right for a child of block 2, so the unknown parent is the sole reason for
  // refusal.
  stray.header.parent_hash = fixtures::filled_hash(1);
  EXPECT_EQ(chain.tree.insert_peer_block(stray, "p"), TreeInsert::Disconnected);
  core::Block tall = child_of(chain.blocks[2]);
  // Here the parent is known and the height is wrong: block 2 allows a child at 3 and nothing
  // else.
  tall.header.height = 1'000'000;
  EXPECT_EQ(chain.tree.insert_peer_block(tall, "p"), TreeInsert::BadHeight);
  const core::Block next = child_of(chain.blocks[2]);
  EXPECT_EQ(chain.tree.insert_peer_block(next, "p"), TreeInsert::Inserted);
  EXPECT_EQ(chain.tree.insert_peer_block(next, "p"), TreeInsert::Duplicate);
}

TEST(BlockTree, ForksBelowTheReorgDepthAreRefusedAndPruned) {
  BlockTreeLimits limits;
  limits.max_reorg_depth = 10;
  Chain chain(20, limits);
  // A fork at 9 is 11 blocks below tip 20, one more than the depth of 10. The fork at 10 that
  // follows is exactly at the limit and is accepted.
  EXPECT_EQ(chain.tree.insert_peer_block(child_of(chain.blocks[9], 1), "p"), TreeInsert::TooDeep);
  // A branch forking at 10 is within reach of tip 20.
  const core::Block side = child_of(chain.blocks[10], 1);
  ASSERT_EQ(chain.tree.insert_peer_block(side, "p"), TreeInsert::Inserted);
  const core::Block side2 = child_of(side);
  ASSERT_EQ(chain.tree.insert_peer_block(side2, "p"), TreeInsert::Inserted);
  chain.tree.select_canonical_tip();
  EXPECT_EQ(chain.tree.side_blocks_of("p"), 2u);

  chain.extend();  // tip 21: a fork at 10 is now out of reach, with everything on it
  EXPECT_FALSE(chain.tree.contains(side.header.hash()));
  // `side2` has height 12, still within 10 of tip 21. It goes because the depth is measured at the
  // fork its branch hangs on, not at its own height.
  EXPECT_FALSE(chain.tree.contains(side2.header.hash()));
  EXPECT_EQ(chain.tree.side_blocks_of("p"), 0u);
  EXPECT_EQ(chain.tree.size(), 22u) << "the canonical chain stays whole";
}

TEST(BlockTree, AWinningPeerBranchLeavesTheQuota) {
  BlockTreeLimits limits;
  // The limit is below the six blocks sent, so the fourth would be refused if canonical blocks
  // went on counting.
  limits.max_side_blocks_per_peer = 3;
  Chain chain(2, limits);
  core::Block last = chain.blocks[2];
  for (int i = 0; i < 6; ++i) {
    last = child_of(last);
    ASSERT_EQ(chain.tree.insert_peer_block(last, "sync-peer"), TreeInsert::Inserted) << i;
    // Selecting after each insert makes the new block canonical and frees its place in the quota
    // before the next arrives.
    chain.tree.select_canonical_tip();
  }
  EXPECT_EQ(chain.tree.side_blocks_of("sync-peer"), 0u) << "canonical blocks are not side blocks";
}

// 100,000 distinct side blocks from one fake peer, then from many: whatever arrives, the tree
// holds the chain and at most its side-block allowance.
TEST(BlockTree, SideBlocksFromPeersStayBounded) {
  const BlockTreeLimits limits;  // the runtime's own bounds
  Chain chain(50, limits);
  std::size_t refused = 0;
  for (std::uint64_t i = 0; i < 100'000; ++i) {
    // Parents are blocks 1 to 48, so the side blocks have heights 2 to 49 and none can tie with
    // the tip at 50.
    const core::Block& parent = chain.blocks[1 + i % 48];
    if (chain.tree.insert_peer_block(child_of(parent, 1 + i), "flooder") != TreeInsert::Inserted) {
      ++refused;
    }
    if (i % 1000 == 0) chain.tree.select_canonical_tip();
    ASSERT_LE(chain.tree.side_blocks_of("flooder"), limits.max_side_blocks_per_peer);
  }
  // 51 is genesis plus the 50 blocks of the chain.
  EXPECT_EQ(chain.tree.size(), 51u + limits.max_side_blocks_per_peer);
  EXPECT_EQ(refused, 100'000u - limits.max_side_blocks_per_peer);
  EXPECT_EQ(chain.tree.tip_hash(), chain.hash(50)) << "the flood never moved the tip";

  // Many peers together stop at the tree's total.
  for (std::uint64_t i = 0; i < 100'000; ++i) {
    const core::Block& parent = chain.blocks[1 + i % 48];
    // Salts from 200,000 upwards do not meet the 1 to 100,000 used before, so no block is a
    // duplicate. Spreading them over 97 sources lets the total be reached.
    chain.tree.insert_peer_block(child_of(parent, 200'000 + i), "sybil-" + std::to_string(i % 97));
  }
  EXPECT_EQ(chain.tree.side_block_count(), limits.max_side_blocks);
  EXPECT_EQ(chain.tree.size(), 51u + limits.max_side_blocks);

  // Once the tip has moved far enough on, all of it is pruned and the tree is the chain again.
  for (std::uint64_t i = 0; i < limits.max_reorg_depth + 50; ++i) chain.extend();
  // The highest fork is at block 48 and the tip now stands at 100 plus `max_reorg_depth`, so every
  // fork lies out of reach.
  EXPECT_EQ(chain.tree.side_block_count(), 0u);
  EXPECT_EQ(chain.tree.size(), chain.blocks.size());
}

// Side blocks count their bytes too: one address is held to its share, and a full tree makes room
// for a smaller source by dropping the largest source's highest side blocks.
TEST(BlockTree, SideBlockBytesAreBoundedPerSourceAddressAndTheLargestGivesWay) {
  BlockTreeLimits limits;
  // A block weighs its 9,000 memo bytes and a little more, so four fit into 40,000 and a fifth
  // does not, and six fit into 60,000 and a seventh does not.
  limits.max_side_block_bytes_per_peer = 40'000;
  limits.max_side_block_bytes = 60'000;
  Chain chain(20, limits);
  // `below` is the height of the parent. The same arguments give the same hash again, which the
  // check on `side(8, 3)` further down relies on.
  auto side = [&](std::uint64_t below, std::uint64_t salt) {
    core::Block block = child_of(chain.blocks[below], 1 + salt);
    core::Transaction tx = core::Transaction::make(fixtures::fixed_clock());
    tx.memo = core::Bytes(9'000, 0x42);
    block.transactions.push_back(std::move(tx));
    return block;
  };
  std::vector<TreeInsert> results;
  for (std::uint64_t i = 0; i < 6; ++i) {
    results.push_back(
        chain.tree.insert_peer_block(side(5 + i, i), "10.0.0.1:" + std::to_string(i)));
  }
  // The four accepted blocks have heights 6 to 9. The last two fail on the address's share while
  // the tree itself still has room.
  EXPECT_EQ(std::count(results.begin(), results.end(), TreeInsert::Inserted), 4);
  EXPECT_EQ(results.back(), TreeInsert::PeerQuotaFull);
  EXPECT_LE(chain.tree.side_block_bytes_of("10.0.0.1:9"), limits.max_side_block_bytes_per_peer);

  // Another host fills the rest; once the tree is full the first host gives way to it, until
  // neither holds more than the other.
  for (std::uint64_t i = 0; i < 4; ++i) {
    // Two blocks fill the tree at 4 + 2. The third drops one of the first host's, giving 3 + 3.
    // For the fourth no source holds more than this one, so nothing gives way and it is refused.
    EXPECT_EQ(chain.tree.insert_peer_block(side(10 + i, 100 + i), "10.0.0.2:1"),
              i < 3 ? TreeInsert::Inserted : TreeInsert::TreeFull)
        << i;
    EXPECT_LE(chain.tree.side_block_bytes(), limits.max_side_block_bytes);
  }
  EXPECT_EQ(chain.tree.side_blocks_of("10.0.0.2:7"), 3u);
  EXPECT_EQ(chain.tree.side_blocks_of("10.0.0.1:7"), 3u);
  EXPECT_FALSE(chain.tree.contains(side(8, 3).header.hash())) << "the first host's highest went";
  // The first host would be within its own share with a fourth block, so the answer is `TreeFull`,
  // not `PeerQuotaFull`: at 3 each it cannot displace the other host either.
  EXPECT_EQ(chain.tree.insert_peer_block(side(16, 201), "10.0.0.1:1"), TreeInsert::TreeFull);
  EXPECT_EQ(chain.tree.tip_hash(), chain.hash(20));
}

// A port is cut off just when digits follow the last colon and the rest is a plain or bracketed
// address. `::1` stays whole, as its last group is part of the address, and so do an empty port
// and one that is not a number.
TEST(BlockTree, TheSourceAddressOfAPeerId) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2.3.4:5678", "1.2.3.4"},
      {"[::1]:9", "[::1]"},
      {"greedy", "greedy"},
      {"::1", "::1"},
      {"rpc:", "rpc:"},
      {"", ""},
      {"host:port", "host:port"},
  };
  for (const auto& [peer, address] : cases) EXPECT_EQ(source_address(peer), address) << peer;
}

}  // namespace
}  // namespace orvane::node
