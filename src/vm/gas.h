// The gas schedule and the one way host functions take gas. One unit of engine fuel is one unit
// of gas; these figures are consensus, since gas_used is settled on chain.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "vm/sandbox_error.h"
#include "wasm/engine.h"

namespace orvane::vm {

struct GasSchedule {
  std::uint64_t base_cost = 1'000;
  std::uint64_t input_byte_cost = 10;
  std::uint64_t storage_read_cost = 100;      // storage_read, storage_has, balance
  std::uint64_t storage_write_cost = 10'000;  // storage_write, storage_delete: the base of each
  std::uint64_t log_cost = 200;               // emit_log: the base of each log
  std::uint64_t return_byte_cost = 5;
  std::uint64_t host_call_cost = 20;
  std::uint64_t transfer_cost = 2'000;
  std::uint64_t call_contract_cost = 5'000;  // on top of the budget the nested run uses
  // Priced by size, since a log or a stored value is work to copy and memory held until the run
  // ends (and then in the chain state). See storage_write_size_cost and log_size_cost.
  std::uint64_t log_byte_cost = 8;       // per byte of a log's topic and data
  std::uint64_t storage_byte_cost = 10;  // per byte of key and of the larger of new and old value
  std::uint64_t storage_grow_byte_cost = 100;  // per byte a write adds to the contract's storage
  std::uint64_t storage_read_byte_cost = 1;    // per byte of the value storage_read returns
  std::uint64_t input_read_byte_cost = 1;      // per byte input_read copies out, on every call
  friend bool operator==(const GasSchedule&, const GasSchedule&) = default;
};

// Deployments pay this much per byte of code on top of the schedule; not part of it.
inline constexpr std::uint64_t kDeployCodeByteCost = 20;

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

// base_cost + input_len x input_byte_cost, saturating.
std::uint64_t call_intrinsic_cost(const GasSchedule& schedule, std::uint64_t input_len);
// base_cost + 20 x code_len + input_len x input_byte_cost, saturating.
std::uint64_t deploy_intrinsic_cost(const GasSchedule& schedule, std::uint64_t code_len,
                                    std::uint64_t input_len);

// What emit_log pays on top of log_cost for a topic and data of these lengths.
std::uint64_t log_size_cost(const GasSchedule& schedule, std::uint64_t topic_len,
                            std::uint64_t data_len);

// What storage_write pays on top of storage_write_cost for a key and value of these lengths over
// the value the key holds now (none: a new key). The bytes copied are the key and the larger of the
// two values (the journal keeps the old one); the bytes grown are key and value of a new key, or
// what a longer value adds. A write that replaces a value by one no longer grows nothing.
std::uint64_t storage_write_size_cost(const GasSchedule& schedule, std::uint64_t key_len,
                                      std::uint64_t value_len,
                                      std::optional<std::uint64_t> old_value_len);

// Takes `cost` from the store's fuel. Short of fuel, the fuel drops to 0 and the failure is
// OutOfGas "out of gas"; a cost equal to the fuel left succeeds and leaves 0.
std::expected<void, SandboxError> charge_gas(wasm::Store& store, std::uint64_t cost);

}  // namespace orvane::vm
