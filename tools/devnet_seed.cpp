#include "tools/devnet_seed.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include "consensus/election.h"
#include "core/records/block.h"
#include "governance/governance_ledger.h"
#include "governance/supply.h"
#include "node/production/runtime_host.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/storage_attach.h"
#include "node/runtime/chain_anchor.h"
#include "node/runtime/mempool.h"
#include "node/runtime/validator_upkeep.h"
#include "storage/storage.h"
#include "tools/miner_key.h"
#include "tools/transfer_signer.h"

namespace orvane::tools {

namespace {

// The views production publishes into are read by RPC clients, and this tool serves none, so it
// produces with no_views. A reorganisation cannot be asked for either: one producer on one chain
// never loses a tie-break, so a request for one means the store holds blocks this tool did not
// make; it is refused (the produced block's tip is kept) and the seeding stops there.
class SeedSwitch final : public node::ForkSwitch {
 public:
  void reorg_to_tip(node::NodeRuntime&, const core::Hash& tip) override {
    spdlog::error("Refusing a reorganisation to {}: a seed chain has one producer", tip);
    refused_reorg = true;
  }

  bool refused_reorg = false;
};

core::Result<void> create_store(const std::filesystem::path& data_dir) {
  storage::StorageConfig config = storage::default_data_dir();
  config.path = data_dir.string();
  auto store = storage::open_storage(config);
  if (!store) return core::fail(store.error());
  return {};
}

// The chain the directory holds must be this miner's: blocks of another key cannot be extended
// with this one.
core::Result<void> check_stored_proposer(const node::NodeRuntime& runtime) {
  const auto first = runtime.chain_state->get_block(1);
  if (!first || first->header.proposer == runtime.miner_address) return {};
  return core::fail(core::CoreError::invalid_block(fmt::format(
      "the data directory holds a chain proposed by {}, not by the miner {} of its secret file",
      first->header.proposer, runtime.miner_address)));
}

// `reserve` more seconds before the blocks up to kSeedHeight leave the room block
// kSeedHeight + 1 may need (see seed_devnet).
std::uint64_t seed_block_time(std::uint64_t now, std::uint64_t height, std::uint64_t top,
                              std::uint64_t reserve) {
  std::uint64_t back = kSeedBlockSeconds * (top + 1 - std::min(height, top));
  if (height <= kSeedHeight) back += reserve;
  return now > back ? now - back : 1;
}

// The miner's proposal, paid from its unlocked outputs in map order, the burn to the burn
// address and the rest back to the miner; signed with the runtime's header-signing secret, the
// key of the miner's account.
core::Result<core::Transaction> seed_proposal_transaction(const node::NodeRuntime& runtime,
                                                          const SeedProposal& proposal,
                                                          std::uint64_t timestamp) {
  const governance::ChainProposalData data{
      1, proposal.title, "", proposal.voting_duration_blocks, {}};
  core::Transaction tx = core::Transaction::make([timestamp] {
                           return timestamp;
                         }).with_type(core::TransactionType::GovernanceProposal{data.to_bytes()});
  tx.sender = runtime.miner_address;
  const core::u128 burn = core::u128{1'000} * core::kBaseUnitsPerCoin;
  core::u128 selected = 0;
  for (const auto& [outpoint, entry] : runtime.chain_state->utxos) {
    if (selected >= burn) break;
    if (entry.spent || entry.recipient != runtime.miner_address || !entry.lock_data.empty())
      continue;
    tx = std::move(tx).with_input({outpoint.first, outpoint.second, {}});
    selected += entry.amount.value;
  }
  if (selected < burn) {
    return core::fail(core::CoreError::insufficient_funds());
  }
  tx = std::move(tx).with_output({governance::burn_address(), core::Amount{burn}, {}});
  if (selected > burn)
    tx = std::move(tx).with_output({runtime.miner_address, core::Amount{selected - burn}, {}});
  return signed_as_sender(std::move(tx), *runtime.signing_secret);
}

}  // namespace

core::Keypair election_keypair_of(const core::Address& miner) {
  const core::AddressPayload payload = miner.payload();
  return core::keypair_from_seed(payload);
}

core::Result<SeedOutcome> seed_devnet(const std::filesystem::path& data_dir, std::uint64_t now,
                                      const std::optional<core::SecretKey>& key,
                                      std::span<const core::SecretKey> validators,
                                      const std::optional<SeedProposal>& proposal,
                                      std::uint64_t height) {
  if (height < kSeedHeight) {
    return core::fail(core::CoreError::invalid_block(
        fmt::format("a seed chain reaches at least height {}, not {}", kSeedHeight, height)));
  }
  if (!validators.empty() && height >= kSeedValidatorsStandAt) {
    return core::fail(core::CoreError::invalid_block(fmt::format(
        "with registered validators a seed chain stops below height {}, where they stand for "
        "election, not at {}",
        kSeedValidatorsStandAt, height)));
  }
  // The store first: it is created only in an absent or empty directory, which the secret file
  // would no longer leave.
  if (auto created = create_store(data_dir); !created) return core::fail(created.error());
  auto keypair = load_or_create_secret_file(data_dir / kMinerSecretFileName, key);
  if (!keypair) return core::fail(keypair.error());
  const core::Address miner = core::address_from_public_key(keypair->public_key);

  std::uint64_t block_time = now;
  node::NodeRuntime runtime = node::NodeRuntime::make(miner, [&block_time] { return block_time; });
  runtime.set_signing_secret(keypair->secret);
  OPENSSL_cleanse(keypair->secret.data(), keypair->secret.size());
  if (auto attached = node::attach_storage(runtime, data_dir); !attached) {
    return core::fail(attached.error());
  }
  if (auto own = check_stored_proposer(runtime); !own) return core::fail(own.error());

  SeedOutcome outcome{miner, runtime.chain_state->max_stored_block_height(), 0};
  // The registrations of block kSeedHeight sit in the committee of the next block beside the
  // miner, whose own registration is one block too young to stand alone there; the miner may have
  // to take a fallback place at that height, some slots after block kSeedHeight, as a running
  // node among those validators would.
  const std::uint64_t slot =
      consensus::fallback_slot_seconds(runtime.consensus.config.fallback_slot_factor).value_or(0);
  const std::uint64_t reserve = height > kSeedHeight ? validators.size() * slot : 0;
  if (outcome.height >= height) return outcome;

  // The identity and the validator set a mining node installs before its restore: the election
  // key from the address, and itself as the one validator, as --mine without --validators gives.
  runtime.consensus.set_local_validator(miner, election_keypair_of(miner));
  runtime.consensus.set_validators({consensus::Participant{miner, 1}});
  // The node's own restore at start-up: the stored blocks replayed, then the fork-choice anchor,
  // which on a fresh chain stores the genesis block every node shares.
  node::restore_runtime(runtime);
  node::rebuild_chain_anchor(runtime);
  if (!runtime.block_tree) {
    return core::fail(core::CoreError::storage_error("the chain anchor could not be laid"));
  }
  runtime.mining_enabled = true;
  runtime.production_gate_height = 0;

  // The miner's validator lease, signed, goes into the first block: once it is registered, the
  // registrations rather than each node's --validators list name the committee, so nodes that
  // list more validators accept the seed chain too. (The chain state admits a registration only
  // with its sender's signature.)
  if (runtime.height == 0) {
    block_time = seed_block_time(now, 1, height, reserve);
    // The runtime signs its miner's registration with the header-signing secret it holds.
    if (const auto verdict =
            node::add_to_mempool(runtime, node::validator_registration(runtime, miner));
        verdict != node::MempoolVerdict::Admitted) {
      return core::fail(core::CoreError::invalid_transaction(fmt::format(
          "the miner's registration was not admitted: {}", node::verdict_name(verdict))));
    }
  }

  SeedSwitch views;
  while (runtime.height < height) {
    const std::uint64_t next = runtime.height + 1;
    const std::uint64_t last = runtime.consensus.last_block_timestamp;
    block_time = std::max(seed_block_time(now, next, height, reserve), last + 1);
    if (proposal && next == kSeedProposalHeight) {
      auto tx = seed_proposal_transaction(runtime, *proposal, block_time);
      if (!tx) return core::fail(tx.error());
      if (const auto verdict = node::add_to_mempool(runtime, std::move(*tx));
          verdict != node::MempoolVerdict::Admitted) {
        return core::fail(core::CoreError::invalid_transaction(
            fmt::format("the seed proposal was not admitted: {}", node::verdict_name(verdict))));
      }
    }
    if (next == kSeedHeight) {
      for (const core::SecretKey& validator : validators) {
        const core::Address address = account_of_secret(validator);
        // A registration the pool refused would leave its validator out of the committee the
        // seed chain promises; a key given twice is registered once.
        if (const auto verdict = node::add_to_mempool(
                runtime,
                signed_as_sender(node::validator_registration(runtime, address), validator));
            verdict != node::MempoolVerdict::Admitted &&
            verdict != node::MempoolVerdict::Duplicate) {
          return core::fail(core::CoreError::invalid_transaction(
              fmt::format("the registration of validator {} was not admitted: {}", address,
                          node::verdict_name(verdict))));
        }
      }
    }
    std::optional<core::Block> block;
    if (next == kSeedHeight + 1 && reserve > 0) {
      // Each fallback place in turn, stamped right as it opens; a fallback is allowed only to a
      // producer with peers, which the validators stand for here.
      runtime.has_peers = true;
      for (std::uint64_t place = 0; !block && place <= validators.size(); ++place) {
        block_time = last + std::max(kSeedBlockSeconds, place * slot);
        block = node::produce_block_step(runtime, views, node::no_views());
      }
      runtime.has_peers = false;
    } else {
      block = node::produce_block_step(runtime, views, node::no_views());
    }
    if (!block || views.refused_reorg) {
      return core::fail(core::CoreError::invalid_block(fmt::format(
          "seed block {} was not produced; the chain stays at height {}", next, runtime.height)));
    }
    ++outcome.blocks_produced;
  }
  outcome.height = runtime.height;
  return outcome;
}

}  // namespace orvane::tools
