// The stake root: SHA-256 of a canonical stream of the vault. Everything keyed by an address is
// written in the order of the address texts (not the address bytes: the text prefixes of the
// address kinds sort differently from their type bytes), evidence ids in byte order. Over a large
// vault the cost is memory (the map's nodes) and SHA-256, the two side by side on two threads;
// bench_staking shows it beside SHA-256 alone over a stream of the same size.
#include <algorithm>
#include <bit>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

// The stream is hashed chunk by chunk through the bare SHA-256 calls: the one-shot digest would
// need the whole stream at once.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "core/base/chunk_relay.h"
#include "core/codec/hex.h"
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

[[noreturn]] void digest_fatal() {
  std::fprintf(stderr, "fatal: libcrypto SHA-256 failed\n");
  std::abort();
}

// The stream, hashed as it is written: handed chunk by chunk to SHA-256, so it never exists whole
// (it is over 12 MB for 100,000 stakers). Over a large vault the hash runs on a thread of its own
// while the maps are walked and written: each costs about as much as the other.
class RootStream {
 public:
  explicit RootStream(bool hash_beside)
      : relay_({[this](core::ByteSpan piece) { hash(piece); }}, hash_beside) {
    if (SHA256_Init(&ctx_) != 1) digest_fatal();
  }

  void text(std::string_view s) {
    relay_.put(core::ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  void address_text(const core::Address& a) {
    const std::string_view prefix = kPrefixes[prefix_rank(a.type())];
    std::uint8_t* out = relay_.room(prefix.size() + 2 * a.bytes.size());
    out = std::copy(prefix.begin(), prefix.end(), out);
    core::write_hex(a.bytes, reinterpret_cast<char*>(out));
  }
  void u64(std::uint64_t v) { little_endian(v, relay_.room(8)); }
  void u128(u128 v) { little_endian(v, relay_.room(16)); }
  void raw(core::ByteSpan b) { relay_.put(b); }

  // Where the stream stands, to come back to when what follows must be written again.
  struct Mark {
    SHA256_CTX ctx;
  };
  Mark mark() {
    relay_.drain();
    return Mark{ctx_};
  }
  void rewind(const Mark& mark) {
    relay_.drain();
    ctx_ = mark.ctx;
  }

  core::Hash digest() {
    relay_.finish();
    core::Hash out;
    if (SHA256_Final(out.bytes.data(), &ctx_) != 1) digest_fatal();
    return out;
  }

 private:
  template <class Int>
  static void little_endian(Int v, std::uint8_t* out) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, &v, sizeof v);
    } else {
      for (std::size_t i = 0; i < sizeof v; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
  }

  // On the relay's thread, or on the writer's while the relay is drained.
  void hash(core::ByteSpan piece) {
    if (SHA256_Update(&ctx_, piece.data(), piece.size()) != 1) digest_fatal();
  }

  SHA256_CTX ctx_;
  core::ChunkRelay relay_;
};

// Maps from this many entries on are gathered level by level below; smaller ones are walked.
constexpr std::size_t kGatheredMinimum = 4'096;
// How far ahead of the node or entry being read the ones after it are asked from memory.
constexpr std::size_t kPrefetchDistance = 32;

// Asks for the lines of what an entry's writing reads: its address and the fields after it.
void prefetch_from(const core::Address& address) {
  const char* bytes = reinterpret_cast<const char*>(&address);
  __builtin_prefetch(bytes);
  __builtin_prefetch(bytes + 44);
  __builtin_prefetch(bytes + 88);
}

// Pointers to the entries of a map, in its order. A walk from entry to entry is bound by the wait
// for each node to come from memory, the next node's address being in the one before, and over a
// large map scattered in memory that wait is most of the stake root's cost. So the map's tree is
// read level by level instead, every node of a level known before any is read and so asked from
// memory ahead, and each node's place in map order comes from the sizes of the subtrees: a node
// comes after the whole of its left subtree. This reads the tree nodes of the standard library
// in use (libstdc++'s red-black tree); elsewhere the map is walked.
template <class Map>
std::vector<const typename Map::value_type*> entries_in_order(const Map& map) {
  using Entry = typename Map::value_type;
  std::vector<const Entry*> out;
  out.reserve(map.size());
#if defined(__GLIBCXX__)
  if (map.size() >= kGatheredMinimum && map.size() < std::numeric_limits<std::uint32_t>::max()) {
    using Node = std::_Rb_tree_node_base;
    using Iterator = typename Map::const_iterator;
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    struct Slot {
      const Node* node;
      std::uint32_t left = kNone, right = kNone;
      std::uint32_t size = 1;   // of the subtree
      std::uint32_t first = 0;  // the map position of the subtree's first node
    };
    std::vector<Slot> slots;
    slots.reserve(map.size());
    // The root is the parent of the tree's header, which end() points at.
    slots.push_back(Slot{map.end()._M_node->_M_parent});
    for (std::size_t i = 0; i < slots.size() && slots.size() <= map.size(); ++i) {
      if (i + kPrefetchDistance < slots.size())
        __builtin_prefetch(slots[i + kPrefetchDistance].node);
      const Node* node = slots[i].node;
      if (node->_M_left != nullptr) {
        slots[i].left = static_cast<std::uint32_t>(slots.size());
        slots.push_back(Slot{node->_M_left});
      }
      if (node->_M_right != nullptr) {
        slots[i].right = static_cast<std::uint32_t>(slots.size());
        slots.push_back(Slot{node->_M_right});
      }
    }
    if (slots.size() == map.size()) {
      // Children come after their parent: sizes from the last slot back, places from the first.
      for (std::size_t i = slots.size(); i-- > 0;) {
        const Slot& slot = slots[i];
        slots[i].size = 1 + (slot.left != kNone ? slots[slot.left].size : 0) +
                        (slot.right != kNone ? slots[slot.right].size : 0);
      }
      out.resize(map.size());
      for (Slot& slot : slots) {
        const std::uint32_t place = slot.first + (slot.left != kNone ? slots[slot.left].size : 0);
        if (slot.left != kNone) slots[slot.left].first = slot.first;
        if (slot.right != kNone) slots[slot.right].first = place + 1;
        out[place] = &*Iterator(slot.node);
      }
      return out;
    }
    // Not the tree the map says it holds: left to the walk below.
  }
#endif
  for (const Entry& entry : map) out.push_back(&entry);
  return out;
}

// Writes the entries as they are given; false at the first one out of text order, the stream then
// being rewound to where it stood.
template <class Entry, class AddressOf, class Write>
bool write_if_in_order(RootStream& s, const std::vector<const Entry*>& entries,
                       AddressOf address_of, Write write) {
  const RootStream::Mark start = s.mark();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + kPrefetchDistance < entries.size())
      prefetch_from(address_of(*entries[i + kPrefetchDistance]));
    if (i > 0 && text_less(address_of(*entries[i]), address_of(*entries[i - 1]))) {
      s.rewind(start);
      return false;
    }
    write(s, *entries[i]);
  }
  return true;
}

// Writes a large map's entries in the order of their address texts.
template <class Map, class AddressOf, class Write>
void write_gathered(RootStream& s, const Map& map, AddressOf address_of, Write write) {
  using Entry = typename Map::value_type;
  std::vector<const Entry*> entries = entries_in_order(map);
  if (write_if_in_order(s, entries, address_of, write)) return;
  // Where address kinds mix: byte order within a kind is text order, so the kinds are put in the
  // order of their prefixes, each keeping its entries' order.
  std::array<std::vector<const Entry*>, std::size(kPrefixes)> kinds;
  for (const Entry* entry : entries) kinds[prefix_rank(address_of(*entry).type())].push_back(entry);
  entries.clear();
  for (const auto& kind : kinds) entries.insert(entries.end(), kind.begin(), kind.end());
  if (write_if_in_order(s, entries, address_of, write)) return;
  // An address that is not its entry's key.
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry* a, const Entry* b) {
    return text_less(address_of(*a), address_of(*b));
  });
  for (const Entry* entry : entries) write(s, *entry);
}

// Writes the entries sorted by their address texts (stably: in container order where equal).
template <class Entry, class Range, class AddressOf, class Write>
void write_sorted(RootStream& s, const Range& range, AddressOf address_of, Write write) {
  std::vector<const Entry*> sorted;
  sorted.reserve(range.size());
  for (const Entry& entry : range) sorted.push_back(&entry);
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Entry* a, const Entry* b) {
    return text_less(address_of(*a), address_of(*b));
  });
  for (const Entry* entry : sorted) write(s, *entry);
}

// Writes the entries of an address-keyed container in the order of their address texts. Maps keyed
// by address are already in byte order, which is text order but where address kinds mix, so the
// entries are written as they come while that holds. An entry out of order rewinds the stream and
// the entries are written again, sorted.
template <class Entry, class Range, class AddressOf, class Write>
void write_by_address_text(RootStream& s, const Range& range, AddressOf address_of, Write write) {
  if constexpr (requires { range.lower_bound(range.begin()->first); }) {
    if (range.size() >= kGatheredMinimum) return write_gathered(s, range, address_of, write);
  }
  const RootStream::Mark start = s.mark();
  const core::Address* previous = nullptr;
  bool in_order = true;
  for (const Entry& entry : range) {
    const core::Address& address = address_of(entry);
    if (previous != nullptr && text_less(address, *previous)) {
      in_order = false;
      break;
    }
    write(s, entry);
    previous = &address;
  }
  if (in_order) return;
  s.rewind(start);
  write_sorted<Entry>(s, range, address_of, write);
}

}  // namespace

core::Hash StakingVault::stake_root() const {
  // A thread costs more than hashing a small vault's stream outright.
  RootStream s(stakes.size() + forfeits.size() + last_downtime_slash.size() >= kGatheredMinimum);
  s.text(kStakeRootTag);

  using StakeEntry = std::pair<const core::Address, StakeRecord>;
  s.u64(stakes.size());
  write_by_address_text<StakeEntry>(
      s, stakes, [](const StakeEntry& e) -> const core::Address& { return e.second.address; },
      [](auto& out, const StakeEntry& entry) {
        const StakeRecord& record = entry.second;
        out.address_text(record.address);
        out.u128(record.amount);
        out.u64(record.lock_blocks);
        out.u64(record.height);
        out.u64(record.unlock_height);
      });

  using ForfeitEntry = std::pair<const core::Address, ForfeitRecord>;
  s.u64(forfeits.size());
  write_by_address_text<ForfeitEntry>(
      s, forfeits, [](const ForfeitEntry& e) -> const core::Address& { return e.first; },
      [](auto& out, const ForfeitEntry& entry) {
        const ForfeitRecord& record = entry.second;
        out.address_text(entry.first);
        out.u128(record.outstanding);
        out.u128(record.burn_share);
        // A debt's reporters are few; their shares are sorted where they are written.
        std::vector<const ReporterShare*> shares;
        shares.reserve(record.reporter_shares.size());
        for (const ReporterShare& share : record.reporter_shares) shares.push_back(&share);
        std::stable_sort(shares.begin(), shares.end(),
                         [](const ReporterShare* a, const ReporterShare* b) {
                           return text_less(a->reporter, b->reporter);
                         });
        for (const ReporterShare* share : shares) {
          out.address_text(share->reporter);
          out.u128(share->amount);
        }
      });

  // std::set already holds the ids in ascending byte order.
  s.u64(seen_evidence.size());
  for (const core::Hash& id : seen_evidence) s.raw(id.bytes);

  using DowntimeEntry = std::pair<const core::Address, std::uint64_t>;
  s.u64(last_downtime_slash.size());
  write_by_address_text<DowntimeEntry>(
      s, last_downtime_slash,
      [](const DowntimeEntry& e) -> const core::Address& { return e.first; },
      [](auto& out, const DowntimeEntry& entry) {
        out.address_text(entry.first);
        out.u64(entry.second);
      });

  s.u128(total_staked);
  s.u128(total_slashed);
  s.u128(total_burned);
  s.u64(slash_history.size());
  return s.digest();
}

}  // namespace orvane::governance
