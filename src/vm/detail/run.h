// Internals of a contract run, shared by the entry points and by nested calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "vm/host_state.h"
#include "vm/outcome.h"
#include "vm/sandbox.h"

namespace orvane::vm::detail {

// Checks the intrinsic cost against the limit, runs in a journal around `state`, rolls the
// journal back to 0 when the run fails and settles gas_used.
ExecutionOutcome execute(const ContractVm& vm, core::ByteSpan code, std::string_view entry,
                         std::uint64_t intrinsic, const CallContext& context,
                         ContractStateAccess& state);

// The text of a run that its should_stop ended.
inline constexpr std::string_view kStoppedText = "execution time limit exceeded";

// Compiles, links, instantiates and calls `entry` in a new store that owns `host`. No intrinsic
// cost and no journal of its own: nested calls use it directly. A non-empty `should_stop` is
// the store's interrupt check (CallContext::should_stop); `stopped`, when given, says whether it
// ended the run.
ExecutionOutcome run_entry(const std::shared_ptr<Sandbox>& sandbox, core::ByteSpan code,
                           std::string_view entry, HostState& host,
                           const std::function<bool()>& should_stop = {}, bool* stopped = nullptr);

// Settles a finished run: fuel used, return data and logs taken out of `host`, error text and
// code. `status` is the export's i32 result when it has one.
ExecutionOutcome finish_outcome(const wasm::Store& store, HostState& host,
                                const std::optional<wasm::RunError>& error,
                                std::optional<std::int32_t> status);

}  // namespace orvane::vm::detail
