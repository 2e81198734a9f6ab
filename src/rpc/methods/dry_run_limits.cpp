/*
 * Bounds dry runs with a deadline test on a supplied clock, an atomic count of runs in flight, and
 * a heap trim told whether that count is zero.
 */
#include "rpc/methods/dry_run_limits.h"

#include "rpc/detail/heap_trim.h"

namespace orvane::rpc {

SteadyClock steady_clock_source() {
  return [] { return std::chrono::steady_clock::now(); };
}

std::function<bool()> stop_after(SteadyClock clock, std::chrono::steady_clock::duration limit) {
  const std::chrono::steady_clock::time_point deadline = clock() + limit;
  return [clock = std::move(clock), deadline] { return clock() >= deadline; };
}

DryRunGate::Pass::~Pass() {
  if (gate_ != nullptr) gate_->leave();
}

std::optional<DryRunGate::Pass> DryRunGate::try_enter() {
  std::size_t held = in_flight_.load(std::memory_order_relaxed);
  // A failed exchange reloads `held`, so capacity is tested again: with 3 of 4 places taken, two
  // racing callers cannot both get the last.
  do {
    if (held >= capacity_) return std::nullopt;
  } while (!in_flight_.compare_exchange_weak(held, held + 1, std::memory_order_acq_rel));
  return Pass(this);
}

void DryRunGate::leave() { in_flight_.fetch_sub(1, std::memory_order_acq_rel); }

DryRunGate& dry_run_gate() {
  static DryRunGate gate(kMaxConcurrentDryRuns);
  return gate;
}

void release_dry_run_memory(const DryRunGate& gate) {
  detail::trim_heap_after_large_work(gate.in_flight() == 0);
}

}  // namespace orvane::rpc
