// The 22 host functions contracts import from module "env".
#pragma once

#include "wasm/engine.h"

namespace orvane::vm {

// Defines, under "env" and in this order: input_len, input_read, return_write, scratch_len,
// scratch_read, storage_read, storage_write, storage_delete, storage_has, caller,
// contract_address, call_value, block_height, block_timestamp, block_hash, tx_hash, gas_left,
// emit_log, balance, transfer, call_contract, revert. Stops at the linker's first refusal and
// returns it. The functions find their run's HostState as the store's user data (a HostState*).
wasm::Result<void> register_host_functions(wasm::Linker& linker);

}  // namespace orvane::vm
