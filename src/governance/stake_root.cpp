// The stake root: SHA-256 of a canonical stream of the vault. Everything keyed by an address is
// written in the order of the address texts (not the address bytes: the text prefixes of the
// address kinds sort differently from their type bytes), evidence ids in byte order.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

// The stream is hashed chunk by chunk through the bare SHA-256 calls: the one-shot digest would
// need the whole stream at once.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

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

// The stream, hashed as it is written: a chunk buffer fed to SHA-256 whenever it fills, so the
// stream never exists whole (it is over 12 MB for 100,000 stakers).
class RootStream {
 public:
  RootStream() {
    if (SHA256_Init(&ctx_) != 1) digest_fatal();
  }

  void text(std::string_view s) { put(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
  void address_text(const core::Address& a) {
    const std::string_view prefix = kPrefixes[prefix_rank(a.type())];
    std::uint8_t* out = room(prefix.size() + 2 * a.bytes.size());
    out = std::copy(prefix.begin(), prefix.end(), out);
    for (std::uint8_t b : a.bytes) {
      std::memcpy(out, &kHexPairs[2 * b], 2);
      out += 2;
    }
  }
  void u64(std::uint64_t v) {
    std::uint8_t* out = room(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void u128(u128 v) {
    std::uint8_t* out = room(16);
    for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void raw(core::ByteSpan b) { put(b.data(), b.size()); }

  // Where the stream stands, to come back to when what follows must be written again.
  struct Mark {
    SHA256_CTX ctx;
  };
  Mark mark() {
    flush();
    return Mark{ctx_};
  }
  void rewind(const Mark& mark) {
    ctx_ = mark.ctx;
    used_ = 0;
  }

  core::Hash digest() {
    flush();
    core::Hash out;
    if (SHA256_Final(out.bytes.data(), &ctx_) != 1) digest_fatal();
    return out;
  }

 private:
  static constexpr std::size_t kChunk = 1 << 16;
  // "000102...ff": the two hex digits of every byte value.
  static constexpr auto kHexPairs = [] {
    std::array<char, 512> pairs{};
    constexpr char kDigits[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
      pairs[2 * b] = kDigits[b >> 4];
      pairs[2 * b + 1] = kDigits[b & 0x0F];
    }
    return pairs;
  }();

  [[noreturn]] static void digest_fatal() {
    std::fprintf(stderr, "fatal: libcrypto SHA-256 failed\n");
    std::abort();
  }

  void flush() {
    if (used_ > 0 && SHA256_Update(&ctx_, buffer_.data(), used_) != 1) digest_fatal();
    used_ = 0;
  }
  // n (at most one chunk) more bytes at the end, to be written through the pointer.
  std::uint8_t* room(std::size_t n) {
    if (used_ + n > kChunk) flush();
    std::uint8_t* out = buffer_.data() + used_;
    used_ += n;
    return out;
  }
  void put(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
      const std::size_t take = std::min(n, kChunk);
      std::memcpy(room(take), data, take);
      data += take;
      n -= take;
    }
  }

  SHA256_CTX ctx_;
  std::array<std::uint8_t, kChunk> buffer_;
  std::size_t used_ = 0;
};

// Writes the entries of an address-keyed container in the order of their address texts. Maps
// keyed by address are already in byte order, which is text order but where address kinds mix,
// so the entries are written as they come while that holds: one walk over the container, whose
// nodes, not the hashing, are what the root costs. An entry out of order rewinds the stream and
// the entries are written again, sorted.
template <class Entry, class Range, class AddressOf, class Write>
void write_by_address_text(RootStream& s, const Range& range, AddressOf address_of, Write write) {
  const RootStream::Mark start = s.mark();
  const core::Address* previous = nullptr;
  bool in_order = true;
  for (const Entry& entry : range) {
    const core::Address& address = address_of(entry);
    if (previous != nullptr && text_less(address, *previous)) {
      in_order = false;
      break;
    }
    write(entry);
    previous = &address;
  }
  if (in_order) return;
  s.rewind(start);
  std::vector<const Entry*> sorted;
  sorted.reserve(range.size());
  for (const Entry& entry : range) sorted.push_back(&entry);
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Entry* a, const Entry* b) {
    return text_less(address_of(*a), address_of(*b));
  });
  for (const Entry* entry : sorted) write(*entry);
}

}  // namespace

core::Hash StakingVault::stake_root() const {
  RootStream s;
  s.text(kStakeRootTag);

  using StakeEntry = std::pair<const core::Address, StakeRecord>;
  s.u64(stakes.size());
  write_by_address_text<StakeEntry>(
      s, stakes, [](const StakeEntry& e) -> const core::Address& { return e.second.address; },
      [&s](const StakeEntry& entry) {
        const StakeRecord& record = entry.second;
        s.address_text(record.address);
        s.u128(record.amount);
        s.u64(record.lock_blocks);
        s.u64(record.height);
        s.u64(record.unlock_height);
      });

  using ForfeitEntry = std::pair<const core::Address, ForfeitRecord>;
  s.u64(forfeits.size());
  write_by_address_text<ForfeitEntry>(
      s, forfeits, [](const ForfeitEntry& e) -> const core::Address& { return e.first; },
      [&s](const ForfeitEntry& entry) {
        const ForfeitRecord& record = entry.second;
        s.address_text(entry.first);
        s.u128(record.outstanding);
        s.u128(record.burn_share);
        write_by_address_text<ReporterShare>(
            s, record.reporter_shares,
            [](const ReporterShare& e) -> const core::Address& { return e.reporter; },
            [&s](const ReporterShare& share) {
              s.address_text(share.reporter);
              s.u128(share.amount);
            });
      });

  // std::set already holds the ids in ascending byte order.
  s.u64(seen_evidence.size());
  for (const core::Hash& id : seen_evidence) s.raw(id.bytes);

  using DowntimeEntry = std::pair<const core::Address, std::uint64_t>;
  s.u64(last_downtime_slash.size());
  write_by_address_text<DowntimeEntry>(
      s, last_downtime_slash, [](const DowntimeEntry& e) -> const core::Address& { return e.first; },
      [&s](const DowntimeEntry& entry) {
        s.address_text(entry.first);
        s.u64(entry.second);
      });

  s.u128(total_staked);
  s.u128(total_slashed);
  s.u128(total_burned);
  s.u64(slash_history.size());
  return s.digest();
}

}  // namespace orvane::governance
