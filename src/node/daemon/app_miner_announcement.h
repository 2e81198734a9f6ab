// The app-miner announcement nodes gossip as a work-result payload: "MINERS1:" and a JSON array
// of the address texts of the app miners registered on the sender, without spaces.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"

namespace orvane::node {

inline constexpr std::string_view kAppMinerAnnouncementPrefix = "MINERS1:";
// Entries taken from one announcement; the rest of a longer list is not read.
inline constexpr std::size_t kMaxAnnouncedMiners = 256;

bool is_app_miner_announcement(core::ByteSpan payload);
core::Bytes encode_app_miner_announcement(const std::vector<std::string>& miners);

// The entries of an announcement that are address texts, at most kMaxAnnouncedMiners of them.
// None when the list is not a JSON array of texts (white space around it allowed, nothing else
// after it); an empty vector for an empty array or one with no address among its first entries.
std::optional<std::vector<std::string>> decode_app_miner_announcement(core::ByteSpan payload);

}  // namespace orvane::node
