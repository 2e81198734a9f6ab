// The on-chain validator registry: registrations and renewals with 500-block leases,
// deregistration, pruning, and the unchecked application of stored blocks.
#include <limits>

#include <spdlog/spdlog.h>

#include "consensus/detail/log.h"
#include "consensus/election.h"
#include "consensus/engine.h"

namespace orvane::consensus {

namespace {

// Saturates instead of wrapping: within kLeaseBlocks of the 64-bit maximum a plain sum would wrap
// to a small height, and finish_block would prune the lease in the same block. With the 500-block
// lease, height 1200 gives 1700.
std::uint64_t lease_expiry(std::uint64_t height) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return height > kMax - kLeaseBlocks ? kMax : height + kLeaseBlocks;
}

}  // namespace

// Walks the block in order, so a later transaction acts on what an earlier one left: an address
// that registers and then deregisters in the same block ends up absent. The predicate gets the
// transaction's index, not the transaction, because dropped transactions are identified by their
// position in the block.
void ConsensusEngine::apply_registrations(const core::Block& block, std::uint64_t height,
                                          const std::function<bool(std::size_t)>& admitted) {
  using Kind = core::TransactionType;
  for (std::size_t i = 0; i < block.transactions.size(); ++i) {
    const core::Transaction& tx = block.transactions[i];
    if (!tx.sender) continue;
    const bool registers =
        tx.tx_type.is<Kind::RegisterValidator>() || tx.tx_type.is<Kind::RegisterValidatorLease>();
    const bool deregisters = tx.tx_type.is<Kind::DeregisterValidator>();
    if (!registers && !deregisters) continue;
    // The sender field means nothing until the chain state would admit the transaction.
    if (!admitted(i)) continue;
    if (registers) {
      // A renewal counts from this block, not from the old expiry. A lease running to 1700 and
      // renewed at 1300 then runs to 1800, so unused blocks are not added on top.
      register_validator(*tx.sender, lease_expiry(height), height);
    } else if (deregister_validator(*tx.sender)) {
      detail::engine_log()->info("Validator deregistered on-chain: {}", *tx.sender);
    }
  }
}

void ConsensusEngine::finish_block(const core::BlockHeader& header, std::uint64_t height) {
  // An epoch closes with its last block: for length L that is height L-1, 2L-1 and so on. The test
  // for 0 matters only for a length of 1, where the genesis block would otherwise close an epoch.
  if (height != 0 && (height + 1) % kEpochLength == 0) end_epoch();
  current_height = height;
  last_block_timestamp = header.timestamp;
  last_block_hash = header.hash();
  last_block_vrf_output = header.vrf_proof.output;
  // Must follow the block's registrations. A lease expiring at 1700 can still be renewed in block
  // 1700 itself; pruning first would drop the entry and turn the renewal into a new registration.
  prune_expired_registrations(height);
}

// Applies the block as it stands and reports no failure. Since the proofs are credited before
// finish_block runs, those in an epoch's last block still count in that epoch's settlement.
void ConsensusEngine::apply_block(const core::Block& block, const core::DroppedSet& dropped,
                                  Proofs proofs) {
  const std::uint64_t h = block.header.height;
  // Before the registrations, where acceptance credits them.
  if (proofs == Proofs::credit) credit_block_proofs(block);
  apply_registrations(block, h, [&](std::size_t position) { return !dropped.contains(position); });
  finish_block(block.header, h);
}

// Registers or renews under one rule: expiry and weight are overwritten, while the first-seen
// height is kept. Neither deregistering nor pruning erases first_seen_heights, so an address first
// seen at 100 that lapses and returns at 900 gets registered_at 100 again.
void ConsensusEngine::register_validator(const core::Address& address, std::uint64_t expiry_height,
                                         std::uint64_t height) {
  const auto seen = first_seen_heights.find(address);
  const std::uint64_t registered_at = seen != first_seen_heights.end() ? seen->second : height;
  first_seen_heights[address] = registered_at;
  // Has to be read before the assignment below, which makes the address present in either case.
  const bool is_new = !validator_registry.contains(address);
  validator_registry[address] = ValidatorEntry{1, expiry_height, registered_at};

  auto log = detail::engine_log();
  if (quiet_registry_log) {
    log->debug("Validator lease {} on-chain: {} (expiry {})", is_new ? "registered" : "renewed",
               address, expiry_height);
  } else if (is_new) {
    log->info("Validator registered on-chain: {} (weight 1, expiry {})", address, expiry_height);
  } else {
    log->debug("Validator lease renewed on-chain: {} (expiry {})", address, expiry_height);
  }
}

// Returns false when the address held no entry, which lets apply_registrations log only real
// removals.
bool ConsensusEngine::deregister_validator(const core::Address& address) {
  return validator_registry.erase(address) > 0;
}

void ConsensusEngine::prune_expired_registrations(std::uint64_t height) {
  // The expiry height itself is no longer covered: a lease expiring at 1700 is live through 1699
  // and goes when block 1700 finishes. The queries below draw the line at the same place.
  const std::size_t removed = std::erase_if(
      validator_registry, [&](const auto& entry) { return entry.second.expiry_height <= height; });
  if (removed > 0) {
    detail::engine_log()->info("Pruned {} expired validator registration(s) at height {}", removed,
                               height);
  }
}

// Tests presence only and ignores expiry; registration_lapsed is the query that takes a height
// into account.
bool ConsensusEngine::is_registered_validator(const core::Address& address) const {
  return validator_registry.contains(address);
}

std::vector<Participant> ConsensusEngine::registered_validators() const {
  std::vector<Participant> live;
  for (const auto& [address, entry] : validator_registry) {
    // The filter matters after a snapshot import, which fills the registry without pruning it, so
    // expired entries can sit there until the next block finishes.
    if (entry.expiry_height > current_height) live.push_back(Participant{address, entry.weight});
  }
  return live;
}

// Answers from the registry as it is now, by expiry alone. Entries already pruned or removed are
// missing even if they were live at the given height.
std::set<core::Address> ConsensusEngine::validators_registered_at(std::uint64_t height) const {
  std::set<core::Address> holding;
  for (const auto& [address, entry] : validator_registry) {
    // The registry is iterated in ascending address order, so hinting at the end makes each
    // insertion constant time on average.
    if (entry.expiry_height > height) holding.insert(holding.end(), address);
  }
  return holding;
}

// An address with no entry counts as lapsed too, so the result is true for exactly the addresses
// that validators_registered_at leaves out at that height.
bool ConsensusEngine::registration_lapsed(const core::Address& address,
                                          std::uint64_t height) const {
  const auto found = validator_registry.find(address);
  return found == validator_registry.end() || found->second.expiry_height <= height;
}

}  // namespace orvane::consensus
