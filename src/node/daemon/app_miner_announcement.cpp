/*
 * Writes a list of miner addresses as a prefixed JSON text and reads it back, dropping entries
 * that are not addresses.
 */
#include "node/daemon/app_miner_announcement.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "core/records/address.h"

namespace orvane::node {

bool is_app_miner_announcement(core::ByteSpan payload) {
  // The size test comes first because memcmp reads the full prefix length.
  return payload.size() >= kAppMinerAnnouncementPrefix.size() &&
         std::memcmp(payload.data(), kAppMinerAnnouncementPrefix.data(),
                     kAppMinerAnnouncementPrefix.size()) == 0;
}

core::Bytes encode_app_miner_announcement(const std::vector<std::string>& miners) {
  const std::string text = std::string(kAppMinerAnnouncementPrefix) + nlohmann::json(miners).dump();
  return core::Bytes(text.begin(), text.end());
}

std::optional<std::vector<std::string>> decode_app_miner_announcement(core::ByteSpan payload) {
  if (!is_app_miner_announcement(payload)) return std::nullopt;
  const auto list = payload.subspan(kAppMinerAnnouncementPrefix.size());
  // With exceptions turned off, malformed text gives a discarded value.
  const auto parsed = nlohmann::json::parse(list.begin(), list.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  // The whole list is checked before an entry is taken: a number at position 300 still rejects it.
  for (const auto& item : parsed) {
    if (!item.is_string()) return std::nullopt;
  }
  std::vector<std::string> entries;
  for (const auto& item : parsed) {
    // Only accepted addresses count towards the limit; skipped texts do not.
    if (entries.size() == kMaxAnnouncedMiners) break;
    const auto& text = item.get_ref<const std::string&>();
    if (core::Address::parse(text)) entries.push_back(text);
  }
  return entries;
}

}  // namespace orvane::node
