// Validator leases: a mining node keeps a RegisterValidatorLease (500 blocks) pending for itself
// and for the configured validators, renews its own once 400 blocks or fewer are left, and keeps
// re-announcing its pending registration to peers. Every public operation does nothing unless
// mining is enabled.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "consensus/records.h"
#include "core/records/address.h"
#include "core/records/transaction.h"
#include "node/runtime/mempool.h"

namespace orvane::node {

struct NodeRuntime;

inline constexpr std::uint64_t kValidatorLeaseBlocks = 500;
// A lease with more blocks left than this is not renewed yet.
inline constexpr std::uint64_t kLeaseRenewalThreshold = 400;

// The registration of `address`: a RegisterValidatorLease of 500 blocks sent by it, stamped by
// the runtime's clock, without inputs or outputs. The chain state admits only transactions their
// sender signed, so when the runtime holds the header-signing secret of that address the
// registration carries its witness; for any other address it goes out unsigned, and the chain
// will not count it.
core::Transaction validator_registration(const NodeRuntime& runtime, const core::Address& address);

// Submits a registration for the address unless one is pending: publishes it when the network
// runs and returns the admission's verdict; none when one was already pending.
std::optional<MempoolVerdict> ensure_validator_registration(NodeRuntime& runtime,
                                                            const core::Address& address);
// Sends the node's own pending registration to one peer (a newcomer, which has not seen it),
// submitting one first when none is pending. The peers already connected have it: sending it to
// all of them for each connection would let a stranger's reconnects cost a message per peer.
void announce_validator_registration(NodeRuntime& runtime, const std::string& peer);
// Renews the node's own lease when it is missing, expired or has 400 blocks or fewer left.
void renew_validator_lease(NodeRuntime& runtime);
// Submits registrations for the configured validators and the node itself that the engine does
// not know, each address once, in ascending byte order.
void register_configured_validators(NodeRuntime& runtime,
                                    std::span<const consensus::Participant> validators);

}  // namespace orvane::node
