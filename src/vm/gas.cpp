/*
 * Turns lengths into gas costs and takes gas from a store's fuel. The cost functions only compute:
 * their saturating arithmetic stops at UINT64_MAX, so a huge length cannot wrap round to a cheap
 * price. Host functions pass such a figure to charge_gas, the step that changes the fuel.
 */
#include "vm/gas.h"

#include <algorithm>

namespace orvane::vm {

std::uint64_t call_intrinsic_cost(const GasSchedule& schedule, std::uint64_t input_len) {
  return saturating_add(schedule.base_cost, saturating_mul(input_len, schedule.input_byte_cost));
}

std::uint64_t deploy_intrinsic_cost(const GasSchedule& schedule, std::uint64_t code_len,
                                    std::uint64_t input_len) {
  return saturating_add(
      saturating_add(schedule.base_cost, saturating_mul(kDeployCodeByteCost, code_len)),
      saturating_mul(input_len, schedule.input_byte_cost));
}

std::uint64_t log_size_cost(const GasSchedule& schedule, std::uint64_t topic_len,
                            std::uint64_t data_len) {
  return saturating_mul(saturating_add(topic_len, data_len), schedule.log_byte_cost);
}

std::uint64_t storage_write_size_cost(const GasSchedule& schedule, std::uint64_t key_len,
                                      std::uint64_t value_len,
                                      std::optional<std::uint64_t> old_value_len) {
  const std::uint64_t copied =
      saturating_add(key_len, std::max(value_len, old_value_len.value_or(0)));
  // An absent old value differs from an empty one: only a new key pays growth for its own bytes.
  // At the default prices, a 4-byte key with 10 bytes over 6 copies 14 and grows 4, costing 540;
  // as a new key it grows 14, costing 1540.
  const std::uint64_t grown = !old_value_len               ? saturating_add(key_len, value_len)
                              : value_len > *old_value_len ? value_len - *old_value_len
                                                           : 0;
  return saturating_add(saturating_mul(copied, schedule.storage_byte_cost),
                        saturating_mul(grown, schedule.storage_grow_byte_cost));
}

// The engine's fuel can always be read and set, so the "fuel accounting failed" fault that an
// engine refusing an update would raise has no path here.
std::expected<void, SandboxError> charge_gas(wasm::Store& store, std::uint64_t cost) {
  const std::uint64_t fuel = store.fuel();
  if (fuel < cost) {
    store.set_fuel(0);
    return std::unexpected(SandboxError::out_of_gas("out of gas"));
  }
  // The check above keeps this unsigned subtraction from wrapping.
  store.set_fuel(fuel - cost);
  return {};
}

}  // namespace orvane::vm
