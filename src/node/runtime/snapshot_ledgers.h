// The ledgers a snapshot of version 9 carries beyond the 22 fields of version 8: what the chain
// wrote into the consensus engine besides its registry (offences, bans, participant scores and
// validator slots, the epoch), the rewards tracker, and the chain-state maps the older fields
// leave out. A node started from a snapshot needs them to judge the next blocks as a node that
// applied the whole chain judges them: a banned key's work proofs, a reporter's credit, an
// applied step key or invite, a forfeit due.
//
// Each travels as one opaque byte string in the snapshot, in the record encoding; floating-point
// scores travel as their IEEE-754 bits, so they come back exactly.
#pragma once

#include <cstdint>
#include <vector>

#include "consensus/engine.h"
#include "core/base/bytes.h"
#include "core/base/error.h"
#include "governance/rewards_tracker.h"
#include "storage/chain_state.h"

namespace orvane::node {

// The engine's chain-derived state beside its registry, as `snapshot_engine_ledgers` writes it.
core::Bytes encode_engine_ledgers(const consensus::ConsensusEngine& engine);
// Installs the offences, bans, scores, slots and epoch of the blob into `engine`. The node's own
// participant entry and validator slot (its identity, not the chain's) are kept when the blob
// lacks them. Undecodable bytes fail and change nothing.
[[nodiscard]] core::Result<void> install_engine_ledgers(consensus::ConsensusEngine& engine,
                                                        core::ByteSpan blob);

// The locked and unlocked rewards and the burned total.
core::Bytes encode_reward_ledgers(const governance::RewardsTracker& rewards);
[[nodiscard]] core::Result<governance::RewardsTracker> decode_reward_ledgers(core::ByteSpan blob);

// The chain-state maps the 22 fields leave out.
struct ChainStateExtras {
  core::AppliedStepKeys applied_step_keys;
  core::AppliedInviteDevices applied_invite_devices;
  core::AddressAmountMap outstanding_forfeits;
  storage::AmountByTx reward_unlock_deductions;
  storage::BlockHeightMap block_heights;
  std::vector<storage::GasBurnRecord> gas_burn_records;  // oldest first

  friend bool operator==(const ChainStateExtras&, const ChainStateExtras&) = default;
};
ChainStateExtras chain_state_extras(const storage::ChainState& state);
core::Bytes encode_chain_state_extras(const ChainStateExtras& extras);
[[nodiscard]] core::Result<ChainStateExtras> decode_chain_state_extras(core::ByteSpan blob);

}  // namespace orvane::node
