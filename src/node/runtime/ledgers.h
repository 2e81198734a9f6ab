// The ledgers the node keeps beside the chain state, as one value: the consensus engine (registry,
// stake weights, offences and bans), the governance ledger, the rewards tracker and the stake
// ledger with its vault. The per-block step moves all of them by each block; a ledger checkpoint
// holds them after one block, a replay's runtime hands them back, and a runtime adopts them whole
// (NodeRuntime::adopt). A new ledger is a field here, its derivation in block_step.cpp, and its
// stored form where the others keep theirs.
#pragma once

#include "consensus/engine.h"
#include "governance/governance_ledger.h"
#include "governance/rewards_tracker.h"
#include "governance/stake_ledger.h"

namespace orvane::node {

struct Ledgers {
  consensus::ConsensusEngine consensus;
  governance::GovernanceLedger governance;
  governance::RewardsTracker rewards;
  // The live staking vault with its applied Stake ids and stake-lock index (the stake outputs
  // that, when spent, unstake), the block it was last brought to (tip and height) and its dirty
  // mark.
  governance::StakeLedger stake_ledger;

  // A copy, the engine's taken through its clone.
  Ledgers copy() const { return Ledgers{consensus.clone(), governance, rewards, stake_ledger}; }
};

}  // namespace orvane::node
