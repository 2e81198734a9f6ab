// The chain state's whole image: a state installed from the image taken after block h, then given
// the blocks above h, is the state that applied every block from genesis, field for field (spent
// outputs kept for undo, minted ids, the state leaf, contract logs and burns, the undo records of
// the blocks above h); bytes that do not decode install nothing; the image of a fixed state is
// the bytes it has always been.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chain_paths_generator.h"
#include "core/crypto/sha256.h"
#include "kill_states.h"
#include "storage/state_image.h"
#include "storage_fixtures.h"

namespace orvane::storage::testing {
namespace {

constexpr std::uint64_t kTip = 40;

void apply_range(ChainState& state, const ChainCase& c, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t h = from; h <= to; ++h) {
    state.set_outstanding_forfeits(c.forfeits[h]);
    ASSERT_TRUE(state.apply_block(c.blocks[h]).has_value()) << "block " << h;
  }
}

// What the image leaves out: the undo records of the blocks at and below `h` (kept in the store
// row by row), the mark that the store's contract trees are to be rewritten, and the contract
// run under way, which each run sets afresh.
WholeStateView above(WholeStateView view, std::uint64_t h) {
  std::erase_if(view.block_priors, [h](const auto& entry) { return entry.first <= h; });
  view.contracts_dirty = false;
  view.current_contract_tx = core::Hash{};
  view.contract_output_counter = 0;
  return view;
}

TEST(StateImage, AStateFromTheImageAndTheBlocksAboveItIsTheStateOfEveryBlock) {
  std::uint64_t contract_images = 0;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ChoiceSource choices(seed);
    const ChainCase c = ChainCaseGenerator(choices).generate(kTip);
    ChainState every;
    apply_range(every, c, 0, kTip);
    for (const std::uint64_t h : {std::uint64_t{0}, std::uint64_t{1}, c.anchor, kTip - 1, kTip}) {
      SCOPED_TRACE("image after block " + std::to_string(h));
      ChainState below;
      apply_range(below, c, 0, h);
      if (!below.contracts.empty()) ++contract_images;
      ChainState installed;
      ASSERT_TRUE(install_state_image(installed, encode_state_image(below)).has_value());
      EXPECT_TRUE(above(whole_view_of(installed), h) == above(whole_view_of(below), h));
      apply_range(installed, c, h + 1, kTip);
      EXPECT_TRUE(above(whole_view_of(installed), h) == above(whole_view_of(every), h));
      EXPECT_EQ(encode_state_image(installed), encode_state_image(every));
    }
  }
  // The images carried contracts, or the comparison proves less than it says.
  EXPECT_GT(contract_images, 0u);
}

TEST(StateImage, BytesThatDoNotDecodeInstallNothing) {
  ChoiceSource choices(3);
  const ChainCase c = ChainCaseGenerator(choices).generate(12);
  ChainState source;
  apply_range(source, c, 0, 12);
  const core::Bytes image = encode_state_image(source);
  core::Bytes out_of_order = image;
  // The first output's hash (after the height, the root, the leaf with its option tag and the
  // list's count) made larger than every other, so the list no longer comes in output order.
  ASSERT_GE(source.utxos.size(), 2u);
  std::size_t first_output = 8 + 32 + 1;
  if (const auto& leaf = source.zelvance_accumulator) {
    first_output += 8 + leaf->key.size() + 8 + leaf->value.size() + 32;
  }
  first_output += 8;
  std::fill_n(out_of_order.begin() + static_cast<long>(first_output), 32, std::uint8_t{0xFF});
  const std::vector<std::pair<std::string, core::Bytes>> cases = {
      {"empty", {}},
      {"cut short",
       core::Bytes(image.begin(), image.begin() + static_cast<long>(image.size() / 2))},
      {"a leaf tag that is no option tag",
       [&] {
         core::Bytes b = image;
         b[8 + 32] = 2;
         return b;
       }()},
      {"outputs out of order", out_of_order},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    ChainState state;
    apply_range(state, c, 0, 5);
    const WholeStateView before = whole_view_of(state);
    EXPECT_FALSE(install_state_image(state, bytes).has_value());
    EXPECT_TRUE(whole_view_of(state) == before);
  }
}

// The activity maps' own byte forms are checked too: counts whose inner bytes do not decode,
// inside an image whose outer layout is sound, install nothing.
TEST(StateImage, ActivityBytesThatDoNotDecodeInstallNothing) {
  ChainState source;
  source.activity_ledger.credit(numbered_address(1, false), 40, 3);
  core::Bytes image = encode_state_image(source);
  // The image ends with the counts' byte string (its length, then the empty map's count) and
  // the six empty maps after it, each a count.
  const std::size_t counts_count = image.size() - (6 * 8 + 8);
  ASSERT_EQ(image[counts_count], 0u);
  std::fill_n(image.begin() + static_cast<long>(counts_count), 8, std::uint8_t{0xFF});
  ChainState state;
  state.activity_ledger.credit(numbered_address(2, false), 7, 1);
  const WholeStateView before = whole_view_of(state);
  EXPECT_FALSE(install_state_image(state, image).has_value());
  EXPECT_TRUE(whole_view_of(state) == before);
}

// The image is stored beside the chain: a node reads the one an older build wrote, so the bytes
// of a fixed state stay what they have always been.
constexpr std::size_t kPinnedImageBytes = 14'274;
constexpr std::string_view kPinnedImageDigest =
    "0x1b3c057884ffc2b4ffacc55b278860d7ad0f0e424e793d2fdcebd2b0994e4f54";

TEST(StateImage, AnImageOfAFixedStateIsTheBytesItHasAlwaysBeen) {
  ChainState state;
  fill_numbered_state(state, 17);
  state.activity_ledger.credit(numbered_address(3, false), 900, 12);
  state.activity_ledger.credit(numbered_address(4, false), 25, 11);
  state.activity_action_counts[core::ActivityActionKey{numbered_address(3, false), 12, 2}] = 5;
  state.applied_step_keys[numbered_hash(17, 2)] = {"device-1", 12};
  state.applied_invite_devices[numbered_hash(17, 3)] = "invite-17";
  state.reward_unlock_deductions[numbered_hash(17, 4)] = 1'234;
  state.outstanding_forfeits[numbered_address(5, false)] = 77;
  const core::Bytes image = encode_state_image(state);
  EXPECT_EQ(image.size(), kPinnedImageBytes);
  EXPECT_EQ(core::sha256(image).to_string(), kPinnedImageDigest);
}

}  // namespace
}  // namespace orvane::storage::testing
