/*
 * Creates an engine, gives it the node's identity and loads its static validator set. Setting the
 * identity throws away the roster and participant scores gathered so far, while the static set is
 * replaced independently of it.
 */
#include "consensus/engine.h"

#include <utility>

namespace orvane::consensus {

namespace {

constexpr std::uint64_t kLocalSlotScore = 10000;

core::AddressPayload zero_payload() { return core::AddressPayload{}; }

}  // namespace

ConsensusEngine ConsensusEngine::make(ConsensusConfig config) {
  ConsensusEngine engine;
  engine.config = std::move(config);
  engine.zelvance_multipliers = kDefaultZelvanceMultipliers;
  const core::AddressPayload zero = zero_payload();
  engine.local_keypair = core::keypair_from_seed(zero);
  engine.local_address = core::Address::make(zero, core::kAddressTypeAccount);
  return engine;
}

void ConsensusEngine::set_local_validator(const core::Address& address,
                                          const core::Keypair& keypair) {
  local_address = address;
  local_keypair = keypair;
  // Replaces the whole roster, so a repeated call still leaves one slot. committee_candidates
  // falls back to it when registry and static set offer nobody.
  scored_validators.assign(1, ValidatorSlot{kLocalSlotScore, 0, address, true});
  participants.clear();
  ParticipantScore own;
  own.address = address;
  participants.push_back(own);
  zelvance_multipliers = kDefaultZelvanceMultipliers;
  current_height = 0;
  current_epoch = 0;
}

void ConsensusEngine::set_validators(std::vector<Participant> validators) {
  static_validators = std::move(validators);
}

}  // namespace orvane::consensus
