// The second pass of block application over contract transactions: the run through the VM
// against the chain state, the gas settlement (half burned, the rest to the proposer), the run's
// events, and the activity points that events of the activity contract earn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/records/block.h"
#include "core/records/contract.h"
#include "core/records/transaction.h"
#include "storage/chain_state.h"
#include "storage/contract_runs.h"

namespace orvane::storage {

// The newest entries kept; older ones are dropped as new ones arrive.
inline constexpr std::size_t kMaxContractLogs = 20'000;
inline constexpr std::size_t kMaxGasBurnRecords = 10'000;

// The first topic of an event that earns activity points.
inline constexpr std::string_view kActivityEventTopic = "orvane-ap";

// What one contract transaction did: the gas it burned and what became of its run.
struct ContractTxResult {
  core::Amount burned;
  RunOutcome outcome = RunOutcome::succeeded;
  std::string message;  // bounded_run_message of the run's error; empty on success
};

// Deploys, calls or upgrades per t's kind (any other kind, or a deployment or call that cannot
// run, does nothing and burns nothing), settles the gas fee from the sender's outputs and keeps
// the run's logs. The amount burned is 0 when the settlement burned nothing or its transfer
// failed. `proposer` is the block header's proposer. The state's height is still the parent's.
ContractTxResult execute_contract_transactions(ChainState& state, const core::Transaction& t,
                                               const core::Block& block,
                                               const core::Address& proposer);

// For each log of the activity contract whose first topic is "orvane-ap" and whose first data
// byte k names an activity kind (at most 9): counts one action of kind k for the sender on day
// `day`, and credits its points while the count stays within the kind's daily cap.
void credit_activity_events(ChainState& state, const core::Address& sender,
                            const std::vector<core::ContractLog>& logs, std::uint64_t day);

}  // namespace orvane::storage
