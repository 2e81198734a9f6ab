/*
 * Drives the block queries as JSON-RPC calls over a temporary block store and compares their
 * results, or whole error texts, with expected ones. A test fills a TempStore, publishes it with a
 * chain height through state_on, and reads answers through result_of; heights_of turns a hex block
 * list back into heights. The store and the chain height are set separately, and several cases
 * need them to disagree. Two tests go beneath the methods: one gives stored_block_run a small byte
 * budget, the other feeds BlockHashIndex a callback that records which heights it reads.
 */
#include <cstring>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "core/codec/hex.h"
#include "fixtures/chain.h"
#include "fixtures/transactions.h"
#include "inline_support.h"
#include "rpc/detail/block_hash_index.h"
#include "rpc/methods/blocks.h"
#include "temp_store.h"

namespace orvane::rpc {
namespace {

using namespace testing;

// The height is a published figure, not derived from the store, so a test may pass one that lies
// below the blocks it has put. Records put after this call are still seen by the state's methods.
RpcState state_on(const TempStore& store, std::uint64_t height) {
  RpcState state;
  state.set_database(store.storage());
  state.set_chain_height(height);
  return state;
}

// Reads a call that must succeed. The check is an EXPECT because gtest's ASSERT needs a void
// function, so after a failure the caller goes on with the result member as it came. The response
// is const, so both members must be present in an answer.
nlohmann::json result_of(const RpcState& state, std::string_view method, std::string_view params) {
  const auto response = nlohmann::json::parse(call(state, method, params));
  EXPECT_TRUE(response["error"].is_null()) << response.dump();
  return response["result"];
}

// The heights of the blocks an answer of orv_getBlocks carries.
std::vector<std::uint64_t> heights_of(const nlohmann::json& answer) {
  const auto bytes = core::decode_hex(answer.get<std::string>());
  EXPECT_TRUE(bytes);
  const auto blocks = core::decode_block_list(*bytes);
  EXPECT_TRUE(blocks);
  std::vector<std::uint64_t> heights;
  // Heights are kept in the order of the encoded list, so comparing the vector checks the order of
  // the blocks as well as which ones came.
  for (const auto& block : *blocks) heights.push_back(block.header.height);
  return heights;
}

// No database is set here, so the answer can come from the height view alone, and the stray
// argument does not make the call fail.
TEST(SyncHeight, TheHeightViewWithOrWithoutAStore) {
  RpcState state;
  state.set_chain_height(77);
  EXPECT_EQ(call(state, "orv_syncHeight", R"(["ignored"])"), ok("77"));
}

TEST(GetBlocks, RunsOfStoredBlocksAsHexOfTheEncodedList) {
  TempStore store;
  // Heights 0 to 260 with a hole at 3: enough blocks to exceed the cap on one answer, and a gap to
  // walk across.
  for (std::uint64_t h = 0; h <= 260; ++h) {
    if (h != 3) store.put_block(h, {});
  }
  const RpcState state = state_on(store, 260);
  const auto genesis = core::to_hex(core::Block::genesis().to_bytes());
  // The encoded list begins with its block count as eight little-endian bytes, so one block gives
  // 01 and seven zero bytes, then the block itself.
  EXPECT_EQ(result_of(state, "orv_getBlocks", "[0, 1]"), "0100000000000000" + genesis);
  // The count bounds the heights walked, not the blocks found: 1 to 4 are visited, 3 is missing,
  // and 5 is not fetched to make up for it.
  EXPECT_EQ(heights_of(result_of(state, "orv_getBlocks", "[1, 4]")),
            (std::vector<std::uint64_t>{1, 2, 4}));
  // A start above the stored blocks and a count of 0 both give a valid empty list, eight zero
  // bytes, rather than an error.
  EXPECT_EQ(result_of(state, "orv_getBlocks", "[261, 10]"), std::string(16, '0'));
  EXPECT_EQ(result_of(state, "orv_getBlocks", "[5, 0]"), std::string(16, '0'));
  // Heights 10 to 260 hold 251 blocks, so 200 is the method's own cap and not the end of the
  // store.
  EXPECT_EQ(heights_of(result_of(state, "orv_getBlocks", "[10, 500]")).size(), 200u);
  // A count that is missing, or is text, negative, fractional or null, falls back to 50 blocks
  // instead of being refused.
  for (const auto* defaulted : {R"([10, "10"])", "[10, -1]", "[10, 2.5]", "[10, null]", "[10]"}) {
    const auto heights = heights_of(result_of(state, "orv_getBlocks", defaulted));
    ASSERT_EQ(heights.size(), 50u) << defaulted;
    EXPECT_EQ(heights.front(), 10u);
  }
  // The start height has no such fallback. Even 1e2 is refused, since JSON reads a number with an
  // exponent as floating point.
  for (const auto* bad : {"[]", "[-1, 5]", "[1.5]", R"(["0"])", "[null]", "[1e2]"}) {
    EXPECT_EQ(call(state, "orv_getBlocks", bad),
              err(-32602, "Invalid params: expected [from_height, count]"))
        << bad;
  }
  // Near the top of the height range the run stops at the largest height.
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // Height top - 1 is not stored and top is. Ten heights from there would pass the largest 64-bit
  // value; a counter that wrapped to 0 would also bring in the low blocks stored above.
  store.put_block(top, {});
  EXPECT_EQ(heights_of(result_of(state, "orv_getBlocks", "[" + std::to_string(top - 1) + ", 10]")),
            std::vector<std::uint64_t>{top});
}

// The budget counts encoded record bytes, so the test measures a record before it asks for runs.
TEST(GetBlocks, TheByteBudgetEndsTheRunBeforeTheBlockThatPassesIt) {
  TempStore store;
  std::vector<std::uint64_t> sizes;
  for (std::uint64_t h = 1; h <= 4; ++h) {
    const core::Bytes record = TempStore::block_at(h).to_bytes();
    sizes.push_back(record.size());
    store.put(h, record);
  }
  // The count of 10 exceeds the four stored blocks, which leaves the budget as the one limit that
  // can cut a run short.
  const auto run = [&](std::uint64_t from, std::uint64_t budget) {
    std::vector<std::uint64_t> heights;
    for (const auto& block : stored_block_run(store.storage(), from, 10, budget))
      heights.push_back(block.header.height);
    return heights;
  };
  // Budgets are multiples of the first record's size, so they translate into block counts while
  // the four records encode to the same length.
  const std::uint64_t one = sizes[0];
  // A run that fills the budget exactly is allowed; one spare byte, as in the next case, does not
  // admit a third block.
  EXPECT_EQ(run(1, 2 * one), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(run(1, 2 * one + 1), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(run(1, 4 * one), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  // A first block larger than the whole budget: the empty run.
  EXPECT_EQ(run(1, one - 1), std::vector<std::uint64_t>{});
  // Through the method, with the budget of 32 MiB.
  const RpcState state = state_on(store, 4);
  EXPECT_EQ(heights_of(result_of(state, "orv_getBlocks", "[1, 4]")),
            (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST(GetBlockByNumber, TheSummaryWithItsHeader) {
  TempStore store;
  store.put(0, core::Block::genesis().to_bytes());
  const auto tx = fixtures::coinbase_for(16, fixtures::account(1), fixtures::kFixedNow);
  // Blocks at 16 and 10 tell the two readings of "10" apart: each reading lands on a stored block
  // with its own height.
  store.put_block(16, {tx});
  store.put_block(10, {});
  const RpcState state = state_on(store, 2);

  const auto genesis = result_of(state, "orv_getBlockByNumber", "[0]")["block"];
  EXPECT_EQ(genesis["height"], 0);
  EXPECT_EQ(genesis["timestamp"], 1700000000);
  EXPECT_EQ(genesis["prevHash"], std::string(64, '0'));
  EXPECT_EQ(genesis["txCount"], 0);
  EXPECT_EQ(genesis["transactions"], nlohmann::json::array());
  EXPECT_EQ(genesis["hash"], core::to_hex(core::Block::genesis().header.hash().bytes));
  EXPECT_EQ(genesis["header"].size(), 11u);
  EXPECT_EQ(genesis["header"], core::Block::genesis().header.to_json());
  // Seven members in all, the header being the one that the answer by hash leaves out. The sizes
  // catch a member added without a matching check.
  EXPECT_EQ(genesis.size(), 7u);

  // Text is read as hex first: "10" is height 16. The height view is not consulted.
  for (const auto* sixteen : {R"(["10"])", R"(["0x10"])", R"(["0x0x10"])", R"(["+10"])", "[16]"}) {
    // Repeated 0x prefixes and a leading plus are dropped before the digits are read, while a JSON
    // number is taken at its value.
    const auto block = result_of(state, "orv_getBlockByNumber", sixteen)["block"];
    EXPECT_EQ(block["height"], 16) << sixteen;
    EXPECT_EQ(block["transactions"][0]["hash"], core::to_hex(tx.hash().bytes));
  }
  EXPECT_EQ(result_of(state, "orv_getBlockByNumber", "[10]")["block"]["height"], 10);
  // Twenty digits overflow as hex but read as decimal.
  EXPECT_EQ(result_of(state, "orv_getBlockByNumber", R"(["18446744073709551615"])"),
            (nlohmann::json{{"block", nullptr}}));
  EXPECT_EQ(result_of(state, "orv_getBlockByNumber", "[11]"), (nlohmann::json{{"block", nullptr}}));
  // The last text overflows in both readings, since 99999999999999999999 exceeds
  // 18446744073709551615. "0x" and "+" leave no digits, and "1g" is a number in neither base.
  for (const auto* bad : {R"(["0x"])", R"(["+"])", R"(["-1"])", "[2.5]", "[true]", "[]", "[-3]",
                          R"(["1g"])", R"(["99999999999999999999"])"}) {
    EXPECT_EQ(call(state, "orv_getBlockByNumber", bad),
              err(-32602, "Invalid params: expected block height"))
        << bad;
  }
  // A record that is not in the current layout reads as no block.
  store.put(5, core::Bytes{1, 2, 3});
  EXPECT_EQ(result_of(state, "orv_getBlockByNumber", "[5]"), (nlohmann::json{{"block", nullptr}}));
}

// The query by hash reports a missing store with its own code and text, unlike the two queries by
// height.
TEST(BlockQueries, WithoutAStore) {
  const RpcState state;
  EXPECT_EQ(call(state, "orv_getBlocks", "[0]"), err(-32000, "Database not available"));
  EXPECT_EQ(call(state, "orv_getBlockByNumber", "[0]"), err(-32000, "Database not available"));
  EXPECT_EQ(call(state, "orv_getBlockByHash", "[\"" + std::string(64, 'a') + "\"]"),
            err(-32001, "Node database unavailable"));
  // Parameter errors come before the store is looked at.
  EXPECT_EQ(call(state, "orv_getBlocks", "[]"),
            err(-32602, "Invalid params: expected [from_height, count]"));
}

TEST(GetBlockByHash, FindsTheGenesisAndTheWindowBelowTheTip) {
  TempStore store;
  fixtures::ChainBuilder chain;
  // The short chain fills the low heights; two of them are then overwritten and the tip is placed
  // far above, with a long run of empty heights between.
  for (int i = 0; i < 5; ++i) chain.add_block();
  for (const auto& block : chain.blocks()) store.put(block.header.height, block.to_bytes());
  const std::uint64_t tip = 20'004;
  // Far blocks with their own heights: 20,000 and 20,001 below the tip.
  const core::Block at_window_end = TempStore::block_at(4);
  const core::Block below_window = TempStore::block_at(3);
  store.put(4, at_window_end.to_bytes());
  store.put(3, below_window.to_bytes());
  // The tip record is chain.at(5), so its prevHash is the hash of chain.at(4), even though height
  // 4 of the store now holds a different block.
  store.put(tip, chain.at(5).to_bytes());
  const RpcState state = state_on(store, tip);

  const auto hash_text = [](const core::Block& b) { return core::to_hex(b.header.hash().bytes); };
  const auto genesis =
      result_of(state, "orv_getBlockByHash", "[\"" + hash_text(core::Block::genesis()) + "\"]");
  // Height 0 lies outside the 20,000 blocks below this tip, so the genesis block must be found
  // apart from the window.
  EXPECT_EQ(genesis["block"]["height"], 0);
  EXPECT_FALSE(genesis["block"].contains("header"));
  EXPECT_EQ(genesis["block"].size(), 6u);

  const std::string tip_hash = hash_text(chain.at(5));
  std::string upper = tip_hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The hash matches whatever the case of its digits and with the 0x prefix absent, single or
  // doubled; the answer spells it in lower case.
  for (const auto& spelled : {tip_hash, "0x" + tip_hash, "0x0x" + upper}) {
    const auto found = result_of(state, "orv_getBlockByHash", "[\"" + spelled + "\"]")["block"];
    EXPECT_EQ(found["hash"], tip_hash) << spelled;
    EXPECT_EQ(found["prevHash"], hash_text(chain.at(4)));
  }
  // The window includes the height exactly 20,000 below the tip, and the empty heights on the way
  // down do not end the search.
  EXPECT_EQ(result_of(state, "orv_getBlockByHash",
                      "[\"" + hash_text(at_window_end) + "\"]")["block"]["height"],
            4);
  // One height further down the block is stored but not found, and the answer is the same null as
  // for an unknown hash.
  EXPECT_EQ(result_of(state, "orv_getBlockByHash", "[\"" + hash_text(below_window) + "\"]"),
            (nlohmann::json{{"block", nullptr}}));
  EXPECT_EQ(result_of(state, "orv_getBlockByHash", "[\"" + std::string(64, '7') + "\"]"),
            (nlohmann::json{{"block", nullptr}}));

  // 62 digits are valid hex for 31 bytes, so the length is at fault; 63 digits fail as hex because
  // they are odd, and the last text has the right length but a digit that is not hex.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"[]", "Invalid params: expected block hash"},
      {"[5]", "Invalid params: expected block hash"},
      {"[\"" + std::string(62, 'a') + "\"]", "Invalid block hash: expected 32 bytes"},
      {"[\"" + std::string(63, 'a') + "\"]", "Invalid block hash hex"},
      {"[\"" + std::string(63, 'a') + "g\"]", "Invalid block hash hex"},
  };
  for (const auto& [params, message] : bad)
    EXPECT_EQ(call(state, "orv_getBlockByHash", params), err(-32602, message));
}

TEST(GetBlockByHash, FollowsNewBlocksAndReorgs) {
  TempStore store;
  fixtures::ChainBuilder chain;
  for (int i = 0; i < 3; ++i) chain.add_block();
  for (const auto& block : chain.blocks()) store.put(block.header.height, block.to_bytes());
  const RpcState state = state_on(store, 3);
  // All lookups go through one state, so a hash remembered from before a change would show up here
  // as a wrong answer.
  const auto lookup = [&](const core::Block& b) {
    return result_of(state, "orv_getBlockByHash",
                     "[\"" + core::to_hex(b.header.hash().bytes) + "\"]")["block"];
  };
  EXPECT_EQ(lookup(chain.at(3))["height"], 3);

  // A competing block replaces height 3, then the chain grows on it.
  core::Block rival = chain.next_block(fixtures::test_key(2));
  // The rival was built as the chain's next block, so its height and parent are moved back to
  // compete at 3. The seal comes last so that it is made on the header as stored.
  rival.header.height = 3;
  rival.header.parent_hash = chain.at(2).header.hash();
  fixtures::seal(rival, fixtures::test_key(2));
  store.put(3, rival.to_bytes());
  // The published height is 3 both before and after the swap, so the change has to be noticed from
  // the hash at the tip, not from the height.
  EXPECT_TRUE(lookup(chain.at(3)).is_null());
  EXPECT_EQ(lookup(rival)["height"], 3);
  EXPECT_EQ(lookup(chain.at(2))["height"], 2);

  core::Block next = TempStore::block_at(4);
  next.header.parent_hash = rival.header.hash();
  store.put(4, next.to_bytes());
  state.set_chain_height(4);
  EXPECT_EQ(lookup(next)["height"], 4);
  // Back down to a lower tip: heights above it are not answered.
  state.set_chain_height(2);
  // The record at height 4 is still in the store; the lowered height view alone hides it.
  EXPECT_TRUE(lookup(next).is_null());
}

TEST(BlockHashIndex, ReadsTheWindowOnceThenOnlyWhatChanged) {
  detail::BlockHashIndex index;
  std::map<std::uint64_t, core::Hash> stored;
  for (std::uint64_t h = 0; h <= 30'000; ++h)
    stored[h] = fixtures::filled_hash(static_cast<std::uint8_t>(h));
  // The filled hashes are made from one byte and so repeat every 256 heights. Writing the height
  // over the first eight bytes makes them distinct.
  const auto at = [&](std::uint64_t h) {
    core::Hash hash = stored.at(h);
    std::memcpy(hash.bytes.data(), &h, sizeof h);
    return hash;
  };
  std::vector<std::uint64_t> reads;
  // Stands in for the store and logs each height asked for, so the tests below can check both the
  // answers and the reads made to get them.
  const auto hash_at = [&](std::uint64_t h) -> std::optional<core::Hash> {
    reads.push_back(h);
    if (!stored.contains(h)) return std::nullopt;
    return at(h);
  };

  EXPECT_EQ(index.find(at(29'000), 29'000, hash_at), 29'000u);
  EXPECT_EQ(reads.size(), 20'002u);  // the genesis block and heights 9,000 to 29,000
  // With the tip at 29,000 the window reaches down to 9,000 inclusive. Height 8,999 has a hash too
  // but lies outside, while the genesis hash is kept whatever the window.
  EXPECT_EQ(index.find(at(9'000), 29'000, hash_at), 9'000u);
  EXPECT_EQ(index.find(at(8'999), 29'000, hash_at), std::nullopt);
  EXPECT_EQ(index.find(at(0), 29'000, hash_at), 0u);

  // Two new blocks: the walk reads them and stops at the old tip; the window's bottom moves up.
  reads.clear();
  EXPECT_EQ(index.find(at(9'002), 29'002, hash_at), 9'002u);
  // The genesis height is read first on each call, then the walk goes down from the tip until it
  // meets a hash it already holds at that height.
  EXPECT_EQ(reads, (std::vector<std::uint64_t>{0, 29'002, 29'001, 29'000}));
  EXPECT_EQ(index.find(at(9'001), 29'002, hash_at), std::nullopt);
  // Two heights came in at the top and 9,000 and 9,001 went out at the bottom, so the size stays
  // at 20,001 window heights and the genesis.
  EXPECT_EQ(index.size(), 20'002u);

  // A reorg of the top two heights: the walk passes them and stops at the common block.
  const core::Hash replaced = at(29'002);
  stored[29'002] = fixtures::filled_hash(0xAA);
  stored[29'001] = fixtures::filled_hash(0xBB);
  reads.clear();
  // The tip height is unchanged but its hash is not, so the index must compare hashes to see the
  // reorg; the replaced hash then has to be gone as well.
  EXPECT_EQ(index.find(at(29'001), 29'002, hash_at), 29'001u);
  EXPECT_EQ(reads, (std::vector<std::uint64_t>{0, 29'002, 29'001, 29'000}));
  EXPECT_EQ(index.find(replaced, 29'002, hash_at), std::nullopt);
}

}  // namespace
}  // namespace orvane::rpc
