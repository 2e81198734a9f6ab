// Address texts of a snapshot's output list to addresses.
#pragma once

#include <cstddef>
#include <string_view>
#include <unordered_map>

#include "core/base/error.h"
#include "core/records/address.h"

namespace orvane::node::detail {

// Each text checked once: a snapshot names the same few recipients again and again, and the
// checksum check is most of what reading an output costs. The texts are viewed, not copied: they
// must outlive the reader.
class RecipientReader {
 public:
  [[nodiscard]] core::Result<core::Address> read(std::string_view text) {
    if (auto known = known_.find(text); known != known_.end()) return known->second;
    auto parsed = core::Address::from_str(text);
    if (parsed && known_.size() < kMaxKnown) known_.emplace(text, *parsed);
    return parsed;
  }
  // Whether the text is one an earlier read() accepted (and so valid UTF-8 as well).
  const core::Address* known(std::string_view text) const {
    auto found = known_.find(text);
    return found == known_.end() ? nullptr : &found->second;
  }

 private:
  // Bounds the memory a snapshot of ever new recipients costs beside its own.
  static constexpr std::size_t kMaxKnown = 1 << 16;
  std::unordered_map<std::string_view, core::Address> known_;
};

}  // namespace orvane::node::detail
