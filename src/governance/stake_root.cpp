// The stake root: SHA-256 of a canonical stream of the vault. Everything keyed by an address is
// written in the order of the address texts (not the address bytes: the text prefixes of the
// address kinds sort differently from their type bytes), evidence ids in byte order.
#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto/sha256.h"
#include "governance/staking_vault.h"

namespace orvane::governance {

namespace {

inline constexpr std::string_view kStakeRootTag = "orvane-stake-root-v1";

// The text form of an address is its kind's prefix and the hex digits of its 42 bytes. Lower-case
// hex sorts like the bytes it spells, and the four prefixes part at their third character
// ("ov1" < "ovc1" < "ovk1" < "ovs1"), so text order is (prefix, bytes) order and no text needs
// building to sort by it.
int prefix_rank(std::uint8_t type) {
  if (type & 0x08) return 2;
  if (type & 0x04) return 1;
  if (type & 0x02) return 3;
  return 0;
}
constexpr std::string_view kPrefixes[] = {"ov1", "ovc1", "ovk1", "ovs1"};

bool text_less(const core::Address& a, const core::Address& b) {
  const int ra = prefix_rank(a.type());
  const int rb = prefix_rank(b.type());
  if (ra != rb) return ra < rb;
  return a.bytes < b.bytes;
}

class RootStream {
 public:
  void text(std::string_view s) { bytes_.insert(bytes_.end(), s.begin(), s.end()); }
  void address_text(const core::Address& a) {
    static constexpr char kDigits[] = "0123456789abcdef";
    text(kPrefixes[prefix_rank(a.type())]);
    std::uint8_t* out = grow(2 * a.bytes.size());
    for (std::uint8_t b : a.bytes) {
      *out++ = static_cast<std::uint8_t>(kDigits[b >> 4]);
      *out++ = static_cast<std::uint8_t>(kDigits[b & 0x0F]);
    }
  }
  void u64(std::uint64_t v) {
    std::uint8_t* out = grow(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void u128(u128 v) {
    std::uint8_t* out = grow(16);
    for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void raw(core::ByteSpan b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  void reserve(std::size_t n) { bytes_.reserve(n); }
  core::Hash digest() const { return core::sha256(bytes_); }

 private:
  // n more bytes at the end, to be written through the pointer.
  std::uint8_t* grow(std::size_t n) {
    bytes_.resize(bytes_.size() + n);
    return bytes_.data() + bytes_.size() - n;
  }

  core::Bytes bytes_;
};

// The entries of an address-keyed container in the order of their address texts. Maps keyed by
// address are already in byte order, so the sort mostly confirms it.
template <class Entry, class Range, class AddressOf>
std::vector<const Entry*> by_address_text(const Range& range, AddressOf address_of) {
  std::vector<const Entry*> out;
  out.reserve(range.size());
  for (const auto& entry : range) out.push_back(&entry);
  auto less = [&](const Entry* a, const Entry* b) {
    return text_less(address_of(*a), address_of(*b));
  };
  if (!std::is_sorted(out.begin(), out.end(), less)) std::stable_sort(out.begin(), out.end(), less);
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
  for (const StakeEntry* entry : by_address_text<StakeEntry>(
           stakes, [](const StakeEntry& e) -> const core::Address& { return e.second.address; })) {
    const StakeRecord& record = entry->second;
    s.address_text(record.address);
    s.u128(record.amount);
    s.u64(record.lock_blocks);
    s.u64(record.height);
    s.u64(record.unlock_height);
  }

  using ForfeitEntry = std::pair<const core::Address, ForfeitRecord>;
  s.u64(forfeits.size());
  for (const ForfeitEntry* entry : by_address_text<ForfeitEntry>(
           forfeits, [](const ForfeitEntry& e) -> const core::Address& { return e.first; })) {
    const ForfeitRecord& record = entry->second;
    s.address_text(entry->first);
    s.u128(record.outstanding);
    s.u128(record.burn_share);
    for (const ReporterShare* share : by_address_text<ReporterShare>(
             record.reporter_shares,
             [](const ReporterShare& e) -> const core::Address& { return e.reporter; })) {
      s.address_text(share->reporter);
      s.u128(share->amount);
    }
  }

  // std::set already holds the ids in ascending byte order.
  s.u64(seen_evidence.size());
  for (const core::Hash& id : seen_evidence) s.raw(id.bytes);

  using DowntimeEntry = std::pair<const core::Address, std::uint64_t>;
  s.u64(last_downtime_slash.size());
  for (const DowntimeEntry* entry : by_address_text<DowntimeEntry>(
           last_downtime_slash,
           [](const DowntimeEntry& e) -> const core::Address& { return e.first; })) {
    s.address_text(entry->first);
    s.u64(entry->second);
  }

  s.u128(total_staked);
  s.u128(total_slashed);
  s.u128(total_burned);
  s.u64(slash_history.size());
  return s.digest();
}

}  // namespace orvane::governance
