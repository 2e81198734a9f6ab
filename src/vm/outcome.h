// What a caller hands to a contract run, and what it gets back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/base/bytes.h"
#include "core/records/contract.h"
#include "core/crypto/hash.h"

namespace orvane::vm {

struct CallContext {
  core::Amount
      value;  // reported by call_value; the VM moves no coins for it, the caller settles it
  core::Hash block_hash;
  core::Hash tx_hash;
  std::uint64_t block_height = 0;  // also written into each log
  std::uint64_t block_timestamp = 0;
  core::Bytes input;            // constructor arguments for a deployment
  std::uint64_t gas_limit = 0;  // intrinsic cost included
  core::Address contract;       // whose storage the run uses and who pays for transfer
  core::Address caller;
  // Dry runs only: asked between fuel slices; true ends the run (and any nested call it is in)
  // with "execution time limit exceeded". Empty for runs on the chain.
  std::function<bool()> should_stop;
};

// Outcome error codes.
inline constexpr int kCodeSuccess = 0;
inline constexpr int kCodeFault = -1;  // trap, host fault or setup failure
inline constexpr int kCodeOutOfGas = -2;
inline constexpr int kCodeRevert = -3;  // revert, or a non-zero status from the export

struct ExecutionOutcome {
  bool success = false;
  core::Bytes return_data;              // last set by return_write; kept on failure
  std::vector<core::ContractLog> logs;  // kept on failure
  std::optional<std::string> error;     // none on success
  int error_code = kCodeSuccess;
  bool missing_entry = false;    // a fault because the module lacks the entry export
  std::uint64_t gas_used = 0;    // intrinsic cost included
  std::uint64_t gas_refund = 0;  // always 0
};

}  // namespace orvane::vm
