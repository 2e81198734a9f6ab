// The block forger of the attack scenarios: a forged header's own proofs hold unless its
// signature is spoilt, and the block survives the record codec, so that what a scenario sends is
// refused by the node for what it is (a stranger's block, a broken signature), not as garbage.
#include <gtest/gtest.h>

#include "consensus/header_proofs.h"
#include "core/crypto/keys.h"
#include "tools/forged_block.h"

namespace orvane::tools {
namespace {

TEST(ForgedBlock, HeaderProofsHoldOnlyWithTheSignatureIntact) {
  struct Case {
    const char* name;
    bool break_signature;
    bool holds;
  };
  const Case cases[] = {{"signed", false, true}, {"signature spoilt", true, false}};
  for (const Case& c : cases) {
    ForgedBlockRequest request;
    request.height = 1'100;
    request.parent.bytes.fill(7);
    request.timestamp = 1'750'000'000;
    request.signer = core::keypair_from_seed(core::Bytes{3}).secret;
    request.break_signature = c.break_signature;
    const core::Block block = forge_block(request);
    EXPECT_EQ(block.header.proposer,
              core::address_from_public_key(core::public_key_from_secret(request.signer)))
        << c.name;
    EXPECT_EQ(consensus::header_proofs_hold(block.header), c.holds) << c.name;
    const auto decoded = core::Block::from_bytes(block.to_bytes());
    ASSERT_TRUE(decoded.has_value()) << c.name;
    EXPECT_EQ(*decoded, block) << c.name;
  }
}

}  // namespace
}  // namespace orvane::tools
