// What a contract run that a caller asks for without paying may take: the dry runs
// (orv_queryContract, orv_estimateGas) are served to anyone, so their gas, their time, how many
// run at once and the memory they leave behind are bounded here rather than by a fee.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace orvane::rpc {

// The most gas a dry run gets, below a transaction's 20,000,000: a query asking for more is
// refused, an estimate is run with this much.
inline constexpr std::uint64_t kDryRunGasCap = 10'000'000;
// Wall-clock time after which a dry run is stopped and answered as failed.
inline constexpr std::chrono::milliseconds kDryRunTimeLimit{2'000};
// Dry runs at the same time on one node; one more is refused at once.
inline constexpr std::size_t kMaxConcurrentDryRuns = 4;
inline constexpr std::string_view kDryRunsBusyText =
    "too many concurrent contract executions, try again";

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
SteadyClock steady_clock_source();

// A stop test for CallContext::should_stop: false until `limit` has passed on `clock` since it
// was made, true from then on.
std::function<bool()> stop_after(SteadyClock clock, std::chrono::steady_clock::duration limit);

// A counting gate: at most `capacity` holders at once. try_enter never waits.
class DryRunGate {
 public:
  explicit DryRunGate(std::size_t capacity) : capacity_(capacity) {}
  DryRunGate(const DryRunGate&) = delete;
  DryRunGate& operator=(const DryRunGate&) = delete;

  // A place in the gate, given back when the pass is destroyed.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    friend class DryRunGate;
    explicit Pass(DryRunGate* gate) : gate_(gate) {}
    DryRunGate* gate_;
  };

  // A pass, or none when `capacity` passes are out.
  [[nodiscard]] std::optional<Pass> try_enter();
  std::size_t in_flight() const { return in_flight_.load(std::memory_order_acquire); }

 private:
  void leave();

  const std::size_t capacity_;
  std::atomic<std::size_t> in_flight_{0};
};

// The node's one gate of dry runs, kMaxConcurrentDryRuns wide.
DryRunGate& dry_run_gate();

// Gives the pages a finished dry run freed back to the system: when the last dry run of a burst
// ends, or at most once a second while a burst lasts. A run's copy of the contract state, its
// storage writes, logs and memories are freed in the arena of the connection thread that ran
// it, and the allocator would otherwise keep that peak for good.
void release_dry_run_memory(const DryRunGate& gate);

}  // namespace orvane::rpc
