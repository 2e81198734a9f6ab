// The stake root: SHA-256 of a canonical stream of the vault. Everything keyed by an address is
// written in the order of the address texts (not the address bytes: the text prefixes of the
// address kinds sort differently from their type bytes), evidence ids in byte order.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto/sha256.h"
#include "governance/staking_vault.h"

namespace orvane::governance {

namespace {

inline constexpr std::string_view kStakeRootTag = "orvane-stake-root-v1";

class RootStream {
 public:
  void text(std::string_view s) { bytes_.insert(bytes_.end(), s.begin(), s.end()); }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u128(u128 v) {
    for (int i = 0; i < 16; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void raw(core::ByteSpan b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  void reserve(std::size_t n) { bytes_.reserve(n); }
  core::Hash digest() const { return core::sha256(bytes_); }

 private:
  core::Bytes bytes_;
};

// The entries of an address-keyed container with their address texts, in text order.
template <class Entry, class Range, class AddressOf>
std::vector<std::pair<std::string, const Entry*>> by_address_text(const Range& range,
                                                                 AddressOf address_of) {
  std::vector<std::pair<std::string, const Entry*>> out;
  out.reserve(range.size());
  for (const auto& entry : range) out.emplace_back(address_of(entry).to_string(), &entry);
  std::stable_sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace

core::Hash StakingVault::stake_root() const {
  RootStream s;
  // An account text is 87 bytes; the fixed part of a stake entry is 40 more.
  s.reserve(kStakeRootTag.size() + 8 * 4 + 48 + 8 + stakes.size() * (88 + 40) +
            forfeits.size() * (88 + 32) + seen_evidence.size() * 32 +
            last_downtime_slash.size() * (88 + 8));
  s.text(kStakeRootTag);

  using StakeEntry = std::pair<const core::Address, StakeRecord>;
  s.u64(stakes.size());
  for (const auto& [text, entry] : by_address_text<StakeEntry>(
           stakes, [](const StakeEntry& e) -> const core::Address& { return e.second.address; })) {
    const StakeRecord& record = entry->second;
    s.text(text);
    s.u128(record.amount);
    s.u64(record.lock_blocks);
    s.u64(record.height);
    s.u64(record.unlock_height);
  }

  using ForfeitEntry = std::pair<const core::Address, ForfeitRecord>;
  s.u64(forfeits.size());
  for (const auto& [text, entry] : by_address_text<ForfeitEntry>(
           forfeits, [](const ForfeitEntry& e) -> const core::Address& { return e.first; })) {
    const ForfeitRecord& record = entry->second;
    s.text(text);
    s.u128(record.outstanding);
    s.u128(record.burn_share);
    for (const auto& [share_text, share] : by_address_text<ReporterShare>(
             record.reporter_shares,
             [](const ReporterShare& e) -> const core::Address& { return e.reporter; })) {
      s.text(share_text);
      s.u128(share->amount);
    }
  }

  // std::set already holds the ids in ascending byte order.
  s.u64(seen_evidence.size());
  for (const core::Hash& id : seen_evidence) s.raw(id.bytes);

  using DowntimeEntry = std::pair<const core::Address, std::uint64_t>;
  s.u64(last_downtime_slash.size());
  for (const auto& [text, entry] : by_address_text<DowntimeEntry>(
           last_downtime_slash,
           [](const DowntimeEntry& e) -> const core::Address& { return e.first; })) {
    s.text(text);
    s.u64(entry->second);
  }

  s.u128(total_staked);
  s.u128(total_slashed);
  s.u128(total_burned);
  s.u64(slash_history.size());
  return s.digest();
}

}  // namespace orvane::governance
