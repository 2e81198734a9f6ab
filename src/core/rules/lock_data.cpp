/*
 * Builds and recognises the byte patterns that mark an output's status. The stake and governance
 * functions share the same height-lock helpers and differ only in their tag, so a lock made by one
 * pair is not accepted by the other.
 */
#include "core/rules/lock_data.h"

#include <algorithm>

namespace orvane::core {

bool lock_data_is(ByteSpan lock_data, std::string_view marker) {
  // The length test comes first because std::equal takes no end for the second range and would
  // read past a shorter lock_data.
  return lock_data.size() == marker.size() &&
         std::equal(marker.begin(), marker.end(), lock_data.begin(),
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

namespace {

Bytes make_height_lock(std::string_view tag, std::uint64_t unlock_height) {
  Bytes out;
  out.reserve(tag.size() + 8);
  out.insert(out.end(), tag.begin(), tag.end());
  // Shifting fixes the byte order on any host: height 258 is stored as 2, 1, then six zeros.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(unlock_height >> (8 * i)));
  return out;
}

bool is_height_lock(ByteSpan lock_data, std::string_view tag) {
  // The total length is checked first so that taking the tag's prefix stays in range.
  return lock_data.size() == tag.size() + 8 && lock_data_is(lock_data.first(tag.size()), tag);
}

std::optional<std::uint64_t> parse_height_lock(ByteSpan lock_data, std::string_view tag) {
  if (!is_height_lock(lock_data, tag)) return std::nullopt;
  std::uint64_t height = 0;
  // Runs from index 7 down to 0, most significant byte first; testing before the decrement lets
  // the unsigned index stop at zero.
  for (std::size_t i = 8; i-- > 0;) height = (height << 8) | lock_data[tag.size() + i];
  return height;
}

}  // namespace

Bytes make_stake_lock(std::uint64_t unlock_height) {
  return make_height_lock(ORVANE_STAKE_LOCK, unlock_height);
}
bool is_stake_lock(ByteSpan lock_data) { return is_height_lock(lock_data, ORVANE_STAKE_LOCK); }
std::optional<std::uint64_t> parse_stake_lock(ByteSpan lock_data) {
  return parse_height_lock(lock_data, ORVANE_STAKE_LOCK);
}

Bytes make_gov_lock(std::uint64_t unlock_height) {
  return make_height_lock(ORVANE_GOV_LOCK, unlock_height);
}
bool is_gov_lock(ByteSpan lock_data) { return is_height_lock(lock_data, ORVANE_GOV_LOCK); }
std::optional<std::uint64_t> parse_gov_lock(ByteSpan lock_data) {
  return parse_height_lock(lock_data, ORVANE_GOV_LOCK);
}

}  // namespace orvane::core
