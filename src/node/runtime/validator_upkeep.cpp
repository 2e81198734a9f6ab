/*
 * Builds lease registrations and gets them into the node's own pool and out to peers. The pool is
 * the only record of what is under way: each path looks there for a matching registration before
 * building one, so repeated calls do not pile up duplicates. Renewal and the configured-validator
 * pass read the consensus engine to decide whether a registration is due, then share one submit
 * step. The announcement to a single peer works from the pool alone.
 */
#include "node/runtime/validator_upkeep.h"

#include <set>

#include <spdlog/spdlog.h>

#include "core/crypto/keys.h"
#include "core/records/transaction_signing.h"
#include "node/runtime/detail/log.h"
#include "node/runtime/network_port.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node {

namespace {

using Kind = core::TransactionType;

// Scans the whole pool for a lease of exactly kValidatorLeaseBlocks sent by the address; one of
// another length does not count. The pointer leads into the pool entry, so use or copy it before
// the pool changes.
const core::Transaction* pending_registration(const NodeRuntime& runtime,
                                              const core::Address& address) {
  for (const MempoolEntry& entry : runtime.mempool) {
    const auto* lease = entry.tx.tx_type.get_if<Kind::RegisterValidatorLease>();
    if (lease != nullptr && lease->payload == kValidatorLeaseBlocks && entry.tx.sender &&
        *entry.tx.sender == address) {
      return &entry.tx;
    }
  }
  return nullptr;
}

}  // namespace

core::Transaction validator_registration(const NodeRuntime& runtime, const core::Address& address) {
  core::Transaction tx = core::Transaction::make(runtime.clock);
  tx.sender = address;
  tx = std::move(tx).with_type(Kind::RegisterValidatorLease{kValidatorLeaseBlocks});
  if (!runtime.signing_secret) return tx;
  const core::PublicKey public_key = core::public_key_from_secret(*runtime.signing_secret);
  // A secret that derives another address cannot sign for this one, so the transaction stays
  // unsigned.
  if (core::address_from_public_key(public_key) != address) return tx;
  return core::signed_as_sender(std::move(tx), *runtime.signing_secret);
}

// Does not look at mining_enabled itself; the callers below check it first.
std::optional<MempoolVerdict> ensure_validator_registration(NodeRuntime& runtime,
                                                            const core::Address& address) {
  if (pending_registration(runtime, address) != nullptr) return std::nullopt;
  core::Transaction tx = validator_registration(runtime, address);
  runtime_log()->info("Submitting on-chain validator registration for {} (lease {} blocks)",
                      address, kValidatorLeaseBlocks);
  // Publishing comes before admission because the next call moves the transaction away; the pool's
  // verdict therefore does not hold back the broadcast.
  if (runtime.network) runtime.network->publish_transaction(tx);
  return add_to_mempool(runtime, std::move(tx));
}

void announce_validator_registration(NodeRuntime& runtime, const std::string& peer) {
  if (!runtime.mining_enabled) return;
  core::Transaction tx;
  if (const core::Transaction* pending = pending_registration(runtime, runtime.miner_address)) {
    tx = *pending;
  } else {
    tx = validator_registration(runtime, runtime.miner_address);
    // The peer is told either way: its own pool judges the registration afresh, and one this pool
    // refused is built again on the next announcement.
    (void)add_to_mempool(runtime, tx);
  }
  if (runtime.network) runtime.network->send_transaction(peer, tx);
}

void renew_validator_lease(NodeRuntime& runtime) {
  if (!runtime.mining_enabled) return;
  const std::uint64_t height = runtime.consensus.current_height;
  std::optional<std::uint64_t> expiry;
  for (const auto& [address, expiry_height] : runtime.consensus.snapshot_validators()) {
    if (address == runtime.miner_address) expiry = expiry_height;
  }
  if (!expiry) {
    ensure_validator_registration(runtime, runtime.miner_address);
    return;
  }
  // Testing the order first keeps the unsigned subtraction from wrapping on an expired lease. At
  // height 1000 an expiry of 1401 leaves 401 blocks and returns here; 1400 leaves 400 and is
  // renewed.
  if (*expiry > height && *expiry - height > kLeaseRenewalThreshold) return;
  const std::uint64_t left = *expiry > height ? *expiry - height : 0;
  runtime_log()->info("Renewing validator lease for {} ({} blocks left)", runtime.miner_address,
                      left);
  ensure_validator_registration(runtime, runtime.miner_address);
}

void register_configured_validators(NodeRuntime& runtime,
                                    std::span<const consensus::Participant> validators) {
  if (!runtime.mining_enabled) return;
  // The set drops the miner's address if it is also configured.
  std::set<core::Address> addresses{runtime.miner_address};
  for (const consensus::Participant& validator : validators) addresses.insert(validator.address);
  for (const core::Address& address : addresses) {
    if (!runtime.consensus.is_registered_validator(address)) {
      ensure_validator_registration(runtime, address);
    }
  }
}

}  // namespace orvane::node
