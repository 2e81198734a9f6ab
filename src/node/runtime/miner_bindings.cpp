/*
 * Carries five maps between the RPC state and one tree of the store, each encoded whole under its
 * own key. On the way out, a map is copied or filtered under its read lock, then encoded and
 * written by a helper that reports a failure to the runtime and returns, so the next key is still
 * tried. On the way in, one template reads, decodes and logs each key and swaps the result into
 * the live map under the write lock. The keys don't depend on one another, so a missing or
 * unreadable one leaves the rest to be restored.
 */
#include "node/runtime/miner_bindings.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/records/collections.h"
#include "node/runtime/detail/log.h"
#include "node/runtime/detail/store_keys.h"
#include "rpc/methods/mining.h"
#include "rpc/rpc_state.h"
#include "storage/storage.h"

namespace orvane::node {

namespace {

// A failed write leaves the store's copy behind memory's (a restart would forget the bindings the
// reward pays and the guards against a second redemption), so it is the runtime's store failure.
void put(NodeRuntime& runtime, std::string_view context, std::string_view key,
         const core::Bytes& value) {
  auto written =
      runtime.store->tree_insert(storage::kChainStateTree, detail::key_bytes(key), value);
  if (!written) runtime.note_store_failure(context, written.error());
}

// The copy is taken under the read lock; encoding and the write come after it is released.
template <class Map>
Map copy_of(const rpc::Shared<Map>& shared) {
  return shared->read([](const Map& map) { return map; });
}

// Filters while holding the read lock, so only the kept entries are copied. The cutoff day itself
// is kept, and the shared map isn't changed.
core::StringU64Map recent_days(const rpc::Shared<rpc::TextMap<std::uint64_t>>& shared,
                               std::uint64_t cutoff) {
  return shared->read([cutoff](const rpc::TextMap<std::uint64_t>& map) {
    core::StringU64Map kept;
    for (const auto& [who, day] : map) {
      if (day >= cutoff) kept.emplace_hint(kept.end(), who, day);
    }
    return kept;
  });
}

// The `keep` latest registrations (ties by address text); the rest are dropped.
core::StringU64Map latest_registrations(core::StringU64Map registrations, std::size_t keep) {
  if (registrations.size() <= keep) return registrations;
  std::vector<std::pair<std::uint64_t, std::string>> by_time;
  by_time.reserve(registrations.size());
  // The time goes first in the pair so that the sort compares times before addresses.
  for (auto& [wallet, at] : registrations) by_time.emplace_back(at, wallet);
  // Descending on both parts: with keep = 2, (5, "a"), (9, "b") and (5, "c") sort to b, c, a, and
  // "a" is dropped.
  std::ranges::sort(by_time, std::greater<>());
  core::StringU64Map kept;
  // The early return above guarantees more than `keep` elements, so the index stays in range.
  for (std::size_t i = 0; i < keep; ++i)
    kept.emplace(std::move(by_time[i].second), by_time[i].first);
  return kept;
}

template <class Map, class Decode>
void restore_key(const storage::Storage& store, std::string_view key, rpc::Shared<Map>& shared,
                 Decode decode, std::string_view restored_line) {
  auto stored = store.tree_get(storage::kChainStateTree, detail::key_bytes(key));
  // A failed read and an absent key both leave the live map as it stands.
  if (!stored || !*stored) return;
  auto decoded = decode(core::ByteSpan(**stored));
  if (!decoded || decoded->empty()) return;
  // Logged before the move below, which would leave no reliable size to report. The format is
  // checked only at run time, so each line passed in needs exactly one placeholder.
  runtime_log()->info(fmt::runtime(restored_line), decoded->size());
  shared->write([&](Map& map) { map = std::move(*decoded); });
}

}  // namespace

void persist_miner_bindings(NodeRuntime& runtime) {
  if (!runtime.store || !runtime.rpc) return;
  constexpr std::string_view kContext = "Persisting miner bindings";
  put(runtime, kContext, kDeviceMinersKey,
      core::encode_device_miners(copy_of(runtime.rpc->device_miners)));
  put(runtime, kContext, kActiveMinersKey,
      core::encode_string_u64_map(copy_of(runtime.rpc->active_miners)));
  put(runtime, kContext, kBackedMinersKey,
      core::encode_string_u64_map(copy_of(runtime.rpc->backed_miners)));
}

void persist_steps_day_guards(NodeRuntime& runtime) {
  if (!runtime.store || !runtime.rpc) return;
  const std::uint64_t today = day_index_utc8(runtime.clock ? runtime.clock() : 0);
  // The days are unsigned, so the test stops day 0 or 1 from wrapping to a huge cutoff that would
  // drop every entry. Day 100 gives 98, keeping 98, 99 and 100; day 1 gives 0.
  const std::uint64_t cutoff = today >= 2 ? today - 2 : 0;
  constexpr std::string_view kContext = "Persisting steps day guards";
  put(runtime, kContext, kStepsSubmitDaysKey,
      core::encode_string_u64_map(recent_days(runtime.rpc->steps_submit_days, cutoff)));
  put(runtime, kContext, kStepsSubmitDeviceDaysKey,
      core::encode_string_u64_map(recent_days(runtime.rpc->steps_submit_device_days, cutoff)));
}

void restore_miner_bindings(const NodeRuntime& runtime) {
  if (!runtime.store || !runtime.rpc) return;
  const storage::Storage& store = *runtime.store;
  restore_key(store, kStepsSubmitDaysKey, runtime.rpc->steps_submit_days,
              core::decode_string_u64_map,
              "[STEPS] Restored steps-task day guard for {} address(es)");
  restore_key(store, kStepsSubmitDeviceDaysKey, runtime.rpc->steps_submit_device_days,
              core::decode_string_u64_map,
              "[STEPS] Restored steps-task day guard for {} device(s)");
  restore_key(store, kDeviceMinersKey, runtime.rpc->device_miners, core::decode_device_miners,
              "[MINING] Restored {} device mining binding(s)");
  // Trimming inside the decoder means the restored count in the log is the number kept. A failed
  // decode passes through untouched, and the longer list stays in the store until the next persist
  // overwrites it.
  const auto kept_registrations = [](core::ByteSpan bytes) {
    auto decoded = core::decode_string_u64_map(bytes);
    if (decoded) *decoded = latest_registrations(std::move(*decoded), rpc::kMaxLiveAppMiners);
    return decoded;
  };
  restore_key(store, kActiveMinersKey, runtime.rpc->active_miners, kept_registrations,
              "[MINING] Restored {} active app miner(s)");
  restore_key(store, kBackedMinersKey, runtime.rpc->backed_miners, kept_registrations,
              "[MINING] Restored {} paid app miner(s)");
}

}  // namespace orvane::node
