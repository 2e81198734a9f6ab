// Seeding a development chain. A node never produces below height 100, so one node alone cannot
// start a chain; the seed tool makes the first 99 blocks with the node's own production step
// (gate 0, signed by the miner's key) straight into a data directory, and the node started on
// it restores them and mines on from block 100 with the same key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/crypto/keys.h"
#include "core/records/address.h"

namespace orvane::tools {

// The height the seed chain reaches: one below the node's production gate.
inline constexpr std::uint64_t kSeedHeight = 99;
// Seconds between seed blocks, the node's own block interval.
inline constexpr std::uint64_t kSeedBlockSeconds = 5;
// Validators registered in block kSeedHeight stand for election from this height on; the miner
// alone can make a longer seed chain only below it.
inline constexpr std::uint64_t kSeedValidatorsStandAt = kSeedHeight + 100;

// A governance proposal by the miner in seed block kSeedProposalHeight, paid (the proposal burn)
// from the miner's first coinbase outputs: by the production gate its voting window is open, so a
// development chain can be voted on from its first mined block.
inline constexpr std::uint64_t kSeedProposalHeight = 40;
struct SeedProposal {
  std::string title;
  std::uint64_t voting_duration_blocks = 500;
};

struct SeedOutcome {
  core::Address miner;
  std::uint64_t height = 0;           // the stored chain's height afterwards
  std::uint64_t blocks_produced = 0;  // 0 on a directory already seeded
};

// Seeds `data_dir` (created when absent): the miner's key pair in its secret file (created on
// first use, see miner_key.h), the genesis block, then blocks up to `height` (kSeedHeight unless
// given) produced on a node runtime over the directory's store, stamped kSeedBlockSeconds apart
// so that the last one is `now` less one interval. A run that was killed part-way resumes from
// the stored tip; a directory already at `height` or above is left as it is. Fails when the
// directory holds a chain proposed by another key, or when a block cannot be produced.
// With `key`, the miner is that key's account instead of a fresh one (a directory whose secret
// file holds another key is refused). Each of `validators` gets a registration signed with its
// key in block kSeedHeight: validators registered there stand for election from
// kSeedValidatorsStandAt on, when they take turns with the miner, so with validators `height`
// stays below it. With `proposal`, that proposal goes into block kSeedProposalHeight. A
// `height` below kSeedHeight is refused: the node would not produce the blocks up to its gate.
core::Result<SeedOutcome> seed_devnet(const std::filesystem::path& data_dir,
                                      std::uint64_t now = core::system_unix_seconds(),
                                      const std::optional<core::SecretKey>& key = std::nullopt,
                                      std::span<const core::SecretKey> validators = {},
                                      const std::optional<SeedProposal>& proposal = std::nullopt,
                                      std::uint64_t height = kSeedHeight);

// The leader-election key pair the node derives from its miner address at start-up.
core::Keypair election_keypair_of(const core::Address& miner);

}  // namespace orvane::tools
