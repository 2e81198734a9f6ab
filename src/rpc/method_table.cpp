// The 63 served names. A family of methods fills in its rows here as its handlers land; until
// then a row's null handler answers like an unknown name, so no method pretends to work.
#include "rpc/method_table.h"

#include <algorithm>
#include <array>

#include "rpc/detail/inline_methods.h"
#include "rpc/methods/activity.h"
#include "rpc/methods/mining.h"
#include "rpc/methods/steps.h"
#include "rpc/methods/blocks.h"
#include "rpc/methods/governance.h"
#include "rpc/methods/history.h"
#include "rpc/methods/submission.h"
#include "rpc/methods/supply.h"
#include "rpc/methods/utxos.h"
#include "rpc/methods/treasury.h"
#include "rpc/methods/slashing.h"
#include "rpc/methods/staking.h"
#include "rpc/methods/contracts.h"

namespace orvane::rpc {
namespace {

using namespace detail;

// Resolves a method name to the handler that answers it, comparing the name only with served names
// of the same length. The rows stand in order of name length, and an index worked out at compile
// time gives the row at which each length begins. A lookup takes the slice for its length from
// that index and scans it. The table and the index are constants, so lookups from several threads
// need no lock. A new row belongs in the group of its length, and the array's row count must grow
// with it.
constexpr std::array<MethodRow, 63> kMethods = {{
    {"orv_stake", stake},
    {"orv_unstake", unstake},
    {"orv_getPeers", get_peers},
    {"orv_getUtxos", get_utxos},
    {"orv_getStake", get_stake},
    {"orv_delegate", delegate},
    {"orv_submitTx", submit_tx},
    {"orv_getVeInfo", get_ve_info},
    {"orv_getBlocks", get_blocks},
    {"eth_getBalance", get_balance},
    {"orv_getBalance", get_balance},
    {"orv_submitVote", submit_vote},
    {"orv_stopMining", stop_mining},
    {"orv_submitTask", switched_off},
    {"orv_syncHeight", sync_height},
    {"eth_blockNumber", get_block_number},
    {"orv_getProposal", get_proposal},
    {"orv_getTreasury", get_treasury},
    {"orv_startMining", start_mining},
    {"orv_submitBlock", submit_block},
    {"orv_estimateGas", estimate_gas},
    {"orv_getProposals", get_proposals},
    {"orv_getStakeRoot", get_stake_root},
    {"orv_callContract", build_contract_call},
    {"orv_getValidators", get_validators},
    {"orv_getMiningInfo", get_mining_info},
    {"orv_unlockRewards", switched_off},
    {"orv_getSupplyInfo", get_supply_info},
    {"orv_queryContract", query_contract},
    {"orv_getBlockNumber", get_block_number},
    {"orv_submitProposal", submit_proposal},
    {"orv_submitWithdraw", submit_withdraw},
    {"orv_getDelegations", get_delegations},
    {"orv_getVotingPower", get_voting_power},
    {"orv_getBlockByHash", get_block_by_hash},
    {"orv_deployContract", deploy_contract},
    {"orv_sendTransaction", send_raw_transaction},
    {"orv_attachSignature", attach_signature},
    {"orv_submitStepsTask", submit_steps_task},
    // Its handler receives parameter 0 as text; the dispatcher checks that first.
    {"orv_getTransactions", get_transactions},
    {"orv_getSlashRecords", get_slash_records},
    {"orv_upgradeContract", upgrade_contract},
    {"orv_getContractCode", get_contract_code},
    {"orv_getContractLogs", get_contract_logs},
    {"orv_getActivityRate", get_activity_rate},
    {"orv_getNetworkStatus", get_network_status},
    {"orv_getBlockByNumber", get_block_by_number},
    {"orv_getLockedBalance", get_locked_balance},
    {"orv_getBalanceRanking", get_balance_ranking},
    {"orv_getElectionWeight", get_election_weight},
    {"orv_getActivityPoints", get_activity_points},
    {"orv_sendRawTransaction", send_raw_transaction},
    {"orv_getContractStorage", get_contract_storage},
    {"orv_sendTransactionJson", send_transaction_json},
    {"orv_requestStepsVoucher", request_steps_voucher},
    {"orv_getSpecialAddresses", get_special_addresses},
    {"orv_submitSlashEvidence", submit_slash_evidence},
    {"orv_getTransactionByHash", get_transaction_by_hash},
    {"orv_getStakeElectionUnit", get_stake_election_unit},
    {"orv_getGovernanceRewards", get_governance_rewards},
    {"orv_submitActivityReport", submit_activity_report},
    {"orv_submitActivityUnlock", submit_activity_unlock},
    {"orv_getActivityUnlockCost", get_activity_unlock_cost},
}};

// Both bounds are checked against the first and last row below, so a row shorter or longer than
// these stops the build until they are changed.
constexpr std::size_t kShortestName = 9;
constexpr std::size_t kLongestName = 25;

// Equal neighbours pass, so the order within one length is free. A row count larger than the list
// also fails here: the spare rows have empty names, and length 0 after 25 breaks the order.
constexpr bool shortest_first() {
  for (std::size_t i = 1; i < kMethods.size(); ++i) {
    if (kMethods[i].name.size() < kMethods[i - 1].name.size()) return false;
  }
  return kMethods.front().name.size() == kShortestName &&
         kMethods.back().name.size() == kLongestName;
}
static_assert(shortest_first(), "rows are grouped by name length for the lookup");

// For each length, the first row of that length (rows of one length are adjacent).
constexpr std::array<std::uint8_t, kLongestName + 2> length_starts() {
  // One entry for each length from 0 to 26. The one past the longest name lets the slice of length
  // 25 end at starts[26], which is 63, the row count.
  std::array<std::uint8_t, kLongestName + 2> starts{};
  std::size_t row = 0;
  // The row never moves back, so one pass serves all lengths. With one name of 9 letters, none of
  // 10 and one of 11, starts[9] is 0, starts[10] and starts[11] are both 1 and starts[12] is 2.
  for (std::size_t length = 0; length < starts.size(); ++length) {
    while (row < kMethods.size() && kMethods[row].name.size() < length) ++row;
    // The narrowing loses nothing while the table has at most 255 rows.
    starts[length] = static_cast<std::uint8_t>(row);
  }
  return starts;
}
constexpr auto kLengthStarts = length_starts();

}  // namespace

std::span<const MethodRow> method_table() { return kMethods; }

// The pointer refers to the constant table, so it stays valid for the whole run and the caller
// must not free it.
const MethodRow* find_method(std::string_view name) {
  // The upper bound keeps the index below within the array; a name of 26 letters would otherwise
  // read entry 27, past the end.
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  // A name of 12 letters is compared with rows 2 to 6 only. A length no row has, such as 10, gives
  // an empty slice and falls through to null.
  for (std::size_t row = kLengthStarts[name.size()]; row < kLengthStarts[name.size() + 1]; ++row) {
    if (kMethods[row].name == name) return &kMethods[row];
  }
  return nullptr;
}

}  // namespace orvane::rpc
