// The host functions. Each works in the same order: find the guest memory (only those that touch
// it), charge its gas, read its arguments from memory in parameter order, then act. Any failure
// ends the run and nothing after it happens.

#include "vm/host_functions.h"

#include <string>
#include <string_view>
#include <vector>

#include "core/codec/utf8.h"
#include "vm/detail/host_call.h"

namespace orvane::vm {
namespace detail {

std::expected<wasm::MemoryInstance*, SandboxError> HostCall::memory() {
  if (host.memory_of != caller.instance()) {
    host.memory_of = caller.instance();
    host.memory = caller.memory("memory");
  }
  if (!host.memory) return std::unexpected(SandboxError::fault("contract exports no `memory`"));
  return host.memory;
}

std::expected<wasm::MemoryInstance*, SandboxError> HostCall::memory_then_charge(
    std::uint64_t cost) {
  ORVANE_TRY_ASSIGN(memory, this->memory());
  ORVANE_TRY(charge(cost));
  return memory;
}

namespace {

using wasm::ValType;

const GasSchedule& gas(const HostCall& c) { return c.host.schedule; }

// Writes fixed-size bytes at the pointer given in parameter 0; the result is their count.
HostResult write_out(HostCall& c, core::ByteSpan bytes) {
  ORVANE_TRY_ASSIGN(memory, c.memory_then_charge(gas(c).host_call_cost));
  ORVANE_TRY_ASSIGN(written, write_guest_blob(*memory, c.i32(0), bytes));
  c.result_i32(written);
  return {};
}

// A key of at most kMaxKeyBytes at parameters 0 and 1, after the memory and the charge.
std::expected<std::pair<wasm::MemoryInstance*, core::Bytes>, SandboxError> storage_key(
    HostCall& c, std::uint64_t cost) {
  ORVANE_TRY_ASSIGN(memory, c.memory_then_charge(cost));
  ORVANE_TRY_ASSIGN(key, read_guest_blob(*memory, c.i32(0), c.i32(1), kMaxKeyBytes));
  return std::pair{memory, std::move(key)};
}

HostResult input_len(HostCall& c) {
  ORVANE_TRY(c.charge(gas(c).host_call_cost));
  c.result_i32(static_cast<std::int32_t>(c.host.input.size()));
  return {};
}

// Unlike scratch, the input stays: each call copies all of it again, and pays for it.
HostResult input_read(HostCall& c) {
  const std::uint64_t cost = saturating_add(
      gas(c).host_call_cost, saturating_mul(c.host.input.size(), gas(c).input_read_byte_cost));
  ORVANE_TRY_ASSIGN(memory, c.memory_then_charge(cost));
  ORVANE_TRY_ASSIGN(written, write_guest_blob(*memory, c.i32(0), c.host.input));
  c.result_i32(written);
  return {};
}

HostResult return_write(HostCall& c) {
  // Priced on the requested length before it is compared with the limit.
  const std::uint64_t len = c.i32(1) < 0 ? 0 : static_cast<std::uint64_t>(c.i32(1));
  const std::uint64_t cost =
      saturating_add(saturating_mul(len, gas(c).return_byte_cost), gas(c).host_call_cost);
  ORVANE_TRY_ASSIGN(memory, c.memory_then_charge(cost));
  ORVANE_TRY_ASSIGN(data, read_guest_blob(*memory, c.i32(0), c.i32(1), kMaxReturnBytes));
  c.host.return_data = std::move(data);
  c.result_i32(0);
  return {};
}

HostResult scratch_len(HostCall& c) {
  ORVANE_TRY(c.charge(gas(c).host_call_cost));
  c.result_i32(static_cast<std::int32_t>(c.host.scratch.size()));
  return {};
}

HostResult scratch_read(HostCall& c) {
  ORVANE_TRY_ASSIGN(memory, c.memory_then_charge(gas(c).host_call_cost));
  const core::Bytes taken = std::exchange(c.host.scratch, {});
  ORVANE_TRY_ASSIGN(written, write_guest_blob(*memory, c.i32(0), taken));
  c.result_i32(written);
  return {};
}

HostResult storage_read(HostCall& c) {
  ORVANE_TRY_ASSIGN(key, storage_key(c, gas(c).storage_read_cost));
  auto value = c.host.state->storage_read(c.host.contract, key.second);
  if (!value) {
    c.host.scratch.clear();
    c.result_i32(-1);
    return {};
  }
  // The value's bytes are paid before the guest gets them; short of gas, scratch stays as it was.
  ORVANE_TRY(c.charge(saturating_mul(value->size(), gas(c).storage_read_byte_cost)));
  c.host.scratch = std::move(*value);
  c.result_i32(static_cast<std::int32_t>(c.host.scratch.size()));
  return {};
}

// The base before any argument is read, as for every host function; the size part once key and
// value are read and the value the key holds now is known, before anything is written.
HostResult storage_write(HostCall& c) {
  ORVANE_TRY_ASSIGN(key, storage_key(c, gas(c).storage_write_cost));
  ORVANE_TRY_ASSIGN(value, read_guest_blob(*key.first, c.i32(2), c.i32(3), kMaxValueBytes));
  const std::optional<std::uint64_t> old_len =
      c.host.state->storage_size(c.host.contract, key.second);
  ORVANE_TRY(c.charge(storage_write_size_cost(gas(c), key.second.size(), value.size(), old_len)));
  c.host.state->storage_write(c.host.contract, key.second, std::move(value));
  c.result_i32(0);
  return {};
}

HostResult storage_delete(HostCall& c) {
  ORVANE_TRY_ASSIGN(key, storage_key(c, gas(c).storage_write_cost));
  c.host.state->storage_delete(c.host.contract, key.second);
  c.result_i32(0);
  return {};
}

HostResult storage_has(HostCall& c) {
  ORVANE_TRY_ASSIGN(key, storage_key(c, gas(c).storage_read_cost));
  c.result_i32(c.host.state->storage_has(c.host.contract, key.second) ? 1 : 0);
  return {};
}

HostResult caller(HostCall& c) { return write_out(c, c.host.caller.bytes); }
HostResult contract_address(HostCall& c) { return write_out(c, c.host.contract.bytes); }
HostResult call_value(HostCall& c) { return write_out(c, amount_bytes(c.host.value)); }
HostResult block_hash(HostCall& c) { return write_out(c, c.host.block_hash.bytes); }
HostResult tx_hash(HostCall& c) { return write_out(c, c.host.tx_hash.bytes); }

HostResult block_height(HostCall& c) {
  ORVANE_TRY(c.charge(gas(c).host_call_cost));
  c.result_u64(c.host.block_height);
  return {};
}

HostResult block_timestamp(HostCall& c) {
  ORVANE_TRY(c.charge(gas(c).host_call_cost));
  c.result_u64(c.host.block_timestamp);
  return {};
}

HostResult gas_left(HostCall& c) {
  ORVANE_TRY(c.charge(gas(c).host_call_cost));
  c.result_u64(c.caller.fuel());
  return {};
}

// Paid like storage_write: the base, then the size once topic and data are read. The caps count
// every log of the transaction's runs, so a log past them fails the run before it is kept.
HostResult emit_log(HostCall& c) {
  ORVANE_TRY_ASSIGN(memory, c.memory_then_charge(gas(c).log_cost));
  ORVANE_TRY_ASSIGN(topic, read_guest_blob(*memory, c.i32(0), c.i32(1), kMaxTopicBytes));
  ORVANE_TRY_ASSIGN(data, read_guest_blob(*memory, c.i32(2), c.i32(3), kMaxLogDataBytes));
  ORVANE_TRY(c.charge(log_size_cost(gas(c), topic.size(), data.size())));
  LogTally& tally = *c.host.log_tally;
  const std::uint64_t bytes = topic.size() + data.size();
  if (tally.logs >= kMaxRunLogs)
    return std::unexpected(SandboxError::fault("log count limit exceeded"));
  if (bytes > kMaxRunLogBytes - tally.bytes)
    return std::unexpected(SandboxError::fault("log data limit exceeded"));
  ++tally.logs;
  tally.bytes += bytes;
  core::ContractLog log;
  log.contract = c.host.contract;
  if (!topic.empty()) log.topics.push_back(std::move(topic));
  log.data = std::move(data);
  log.block_height = c.host.block_height;
  c.host.logs.push_back(std::move(log));
  c.result_i32(0);
  return {};
}

HostResult balance(HostCall& c) {
  ORVANE_TRY_ASSIGN(memory, c.memory_then_charge(gas(c).storage_read_cost));
  ORVANE_TRY_ASSIGN(address, read_guest_address(*memory, c.i32(0)));
  ORVANE_TRY(write_guest_blob(*memory, c.i32(1), amount_bytes(c.host.state->balance(address))));
  c.result_i32(0);
  return {};
}

// A refused transfer is the contract's business, not a failure of the run.
HostResult transfer(HostCall& c) {
  ORVANE_TRY_ASSIGN(memory, c.memory_then_charge(gas(c).transfer_cost));
  ORVANE_TRY_ASSIGN(to, read_guest_address(*memory, c.i32(0)));
  ORVANE_TRY_ASSIGN(amount, read_guest_amount(*memory, c.i32(1)));
  c.result_i32(c.host.state->transfer(c.host.contract, to, amount) ? 0 : 1);
  return {};
}

// Free of charge, and never fails for a bad message: the message is then empty.
HostResult revert(HostCall& c) {
  ORVANE_TRY_ASSIGN(memory, c.memory());
  auto message = read_guest_blob(*memory, c.i32(0), c.i32(1), kMaxRevertMessageBytes);
  return std::unexpected(SandboxError::revert(
      message ? core::lossy_utf8(std::string_view(reinterpret_cast<const char*>(message->data()),
                                                  message->size()))
              : std::string()));
}

struct HostFunctionRow {
  std::string_view name;
  std::vector<ValType> params;
  std::vector<ValType> results;
  HostResult (*fn)(HostCall&);
};

constexpr ValType I32 = ValType::I32;
constexpr ValType I64 = ValType::I64;

const std::vector<HostFunctionRow>& host_function_rows() {
  static const std::vector<HostFunctionRow> rows = {
      {"input_len", {}, {I32}, input_len},
      {"input_read", {I32}, {I32}, input_read},
      {"return_write", {I32, I32}, {I32}, return_write},
      {"scratch_len", {}, {I32}, scratch_len},
      {"scratch_read", {I32}, {I32}, scratch_read},
      {"storage_read", {I32, I32}, {I32}, storage_read},
      {"storage_write", {I32, I32, I32, I32}, {I32}, storage_write},
      {"storage_delete", {I32, I32}, {I32}, storage_delete},
      {"storage_has", {I32, I32}, {I32}, storage_has},
      {"caller", {I32}, {I32}, caller},
      {"contract_address", {I32}, {I32}, contract_address},
      {"call_value", {I32}, {I32}, call_value},
      {"block_height", {}, {I64}, block_height},
      {"block_timestamp", {}, {I64}, block_timestamp},
      {"block_hash", {I32}, {I32}, block_hash},
      {"tx_hash", {I32}, {I32}, tx_hash},
      {"gas_left", {}, {I64}, gas_left},
      {"emit_log", {I32, I32, I32, I32}, {I32}, emit_log},
      {"balance", {I32, I32}, {I32}, balance},
      {"transfer", {I32, I32}, {I32}, transfer},
      {"call_contract", {I32, I32, I32, I32, I64}, {I32}, call_contract},
      {"revert", {I32, I32}, {}, revert},
  };
  return rows;
}

}  // namespace
}  // namespace detail

wasm::Result<void> register_host_functions(wasm::Linker& linker) {
  for (const detail::HostFunctionRow& row : detail::host_function_rows()) {
    auto fn = row.fn;
    wasm::HostFunction host =
        [fn](wasm::Caller& caller, std::span<const wasm::Value> params,
             std::span<wasm::Value> results) -> std::expected<void, wasm::HostError> {
      detail::HostCall call{caller, *std::any_cast<HostState*>(caller.data()), params, results};
      if (auto done = fn(call); !done) return std::unexpected(done.error().to_host_error());
      return {};
    };
    ORVANE_TRY(linker.define_host("env", std::string(row.name),
                                  wasm::FuncType{row.params, row.results}, std::move(host)));
  }
  return {};
}

}  // namespace orvane::vm
