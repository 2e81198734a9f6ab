// How often the refusal of a received block is told. Peers relay a block to every neighbour, so a
// node with a bad clock meets each refused block many times: it is told once per block, and a
// minute holds a bounded number of such lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>

#include "core/crypto/hash.h"

namespace orvane::node {

// Hashes whose refusal was told; past this many the oldest is forgotten.
inline constexpr std::size_t kRefusedBlocksRemembered = 1024;
// Refusal lines within one minute of the clock; the rest are counted and told with the next line.
inline constexpr std::size_t kRefusalLinesPerMinute = 20;

class RefusalLog {
 public:
  // Whether the refusal of `hash` at `now` (Unix seconds) is to be told: never twice for one hash,
  // and not past the minute's lines. When it is, the number of first refusals held back since the
  // last line told.
  std::optional<std::uint64_t> admit(const core::Hash& hash, std::uint64_t now);

 private:
  std::set<core::Hash> told_;
  std::deque<core::Hash> told_order_;
  std::uint64_t minute_ = 0;
  std::size_t lines_this_minute_ = 0;
  std::uint64_t held_back_ = 0;
};

}  // namespace orvane::node
