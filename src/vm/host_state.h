// HostState: what the host functions of one run (top-level or nested) read and change. The run's
// store owns a pointer to it as its user data.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/base/bytes.h"
#include "core/records/contract.h"
#include "core/crypto/hash.h"
#include "vm/gas.h"
#include "vm/state_access.h"
#include "wasm/engine.h"

namespace orvane::vm {

class Sandbox;

inline constexpr std::uint64_t kMaxMemoryBytes = 16'777'216;  // per linear memory
inline constexpr std::uint64_t kMaxInstances = 1;
inline constexpr std::uint64_t kMaxTables = 10'000;
inline constexpr std::uint64_t kMaxMemories = 10'000;
// All tables of a run together. Without a bound a contract could make the node allocate table
// elements until it dies.
inline constexpr std::uint64_t kMaxTableElements = 1'048'576;

// The logs one transaction's runs may emit in all, nested runs included (those of a nested run
// that failed count too: they were made and held). Each log is held until the run ends and then
// in the chain state, so gas alone is not a bound a node can plan for. Past either, the run fails
// with the Fault "log count limit exceeded" or "log data limit exceeded".
inline constexpr std::uint64_t kMaxRunLogs = 1'024;
inline constexpr std::uint64_t kMaxRunLogBytes = 1'048'576;  // topics and data

// What the runs of one transaction have emitted so far.
struct LogTally {
  std::uint64_t logs = 0;
  std::uint64_t bytes = 0;
};

// The resource limits of every contract store.
wasm::ResourceLimits contract_limits();

struct HostState {
  wasm::ResourceLimits limits;
  ContractStateAccess* state = nullptr;  // the top-level run's journal, shared by nested runs
  core::Amount value;
  core::Hash block_hash;
  core::Hash tx_hash;
  std::uint64_t block_height = 0;
  std::uint64_t block_timestamp = 0;
  core::Bytes input;
  core::Bytes scratch;  // the last storage_read value or the last successful callee's return data
  core::Bytes return_data;
  std::vector<core::ContractLog> logs;
  // Shared by the top-level run and every run nested in it.
  std::shared_ptr<LogTally> log_tally = std::make_shared<LogTally>();
  std::vector<core::Address> call_stack;  // outermost first
  std::uint64_t fuel_limit = 0;
  GasSchedule schedule;
  std::shared_ptr<Sandbox> sandbox;
  std::uint32_t depth = 0;
  core::Address caller;
  core::Address contract;
  // The last instance a host function was called from and its export "memory" (null when it
  // has none): an instance's exports never change, and the lookup by name was a good part of a
  // storage access.
  const wasm::Instance* memory_of = nullptr;
  wasm::MemoryInstance* memory = nullptr;
};

// The block fields a run takes from whoever starts it: a call context or the calling run. A run
// started by another one also shares its log tally: the log caps hold for the whole transaction.
template <class From>
void copy_block_fields(HostState& to, const From& from) {
  to.block_hash = from.block_hash;
  to.tx_hash = from.tx_hash;
  to.block_height = from.block_height;
  to.block_timestamp = from.block_timestamp;
  if constexpr (std::is_same_v<From, HostState>) to.log_tally = from.log_tally;
}

// The limits above, empty buffers, a log tally of its own, call_stack [contract], fuel_limit =
// fuel, depth 0; the caller fills in the rest.
HostState new_host_state(ContractStateAccess& state, const core::Address& contract,
                         const core::Address& caller, std::uint64_t fuel);

}  // namespace orvane::vm
