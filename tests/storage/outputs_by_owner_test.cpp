// The index of unspent outputs by owner against the output map it follows: whatever the changes
// between two look-ups (puts, spends, removals, a node's memory taken again by another key), taking
// them in gives what a fresh build of the map gives, each key filed at its own node.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "chain_fixtures.h"
#include "storage/chain_state.h"

namespace orvane::storage::testing {
namespace {

OutPoint key_of(std::uint32_t n) {
  core::Hash h;
  for (int b = 0; b < 4; ++b) h.bytes[b] = static_cast<std::uint8_t>(n >> (8 * b));
  return OutPoint{h, n % 3};
}

core::UtxoEntry entry_for(const OutPoint& key, std::uint8_t owner) {
  core::UtxoEntry entry;
  entry.tx_hash = key.first;
  entry.output_index = key.second;
  entry.recipient = account(owner);
  entry.amount = core::Amount{1};
  return entry;
}

// The changes as the chain state makes them: each noted before it is made, with the entry in its
// node, and with what it leaves where it puts an entry or changes one in place.
struct Outputs {
  UtxoMap map;
  OutputsByOwner index;

  UtxoMap::iterator put(const OutPoint& key, std::uint8_t owner) {
    auto [it, added] = map.try_emplace(key);
    index.note(key, added ? nullptr : &it->second, OutputsByOwner::After{it, account(owner)});
    it->second = entry_for(key, owner);
    return it;
  }
  void set_spent(UtxoMap::iterator it, bool spent) {
    index.note(
        it->first, &it->second,
        OutputsByOwner::After{it, spent ? std::nullopt : std::optional(it->second.recipient)});
    it->second.spent = spent;
  }
  void remove(UtxoMap::iterator it) {
    index.note(it->first, &it->second);
    map.erase(it);
  }
  // A removal that names the node it empties, as the spending of an output does.
  void remove_named(UtxoMap::iterator it) {
    index.note(it->first, &it->second, OutputsByOwner::After{it, std::nullopt});
    map.erase(it);
  }
  // A change whose caller names no node, as a put back from saved entries does.
  void put_unnamed(const OutPoint& key, std::uint8_t owner) {
    auto it = map.find(key);
    index.note(key, it == map.end() ? nullptr : &it->second);
    map.insert_or_assign(key, entry_for(key, owner));
  }
};

// Empty when the index, its changes taken in, is the fresh build of the map; else what differs.
std::string difference_from_build(Outputs& outputs) {
  outputs.index.take_in(outputs.map);
  OutputsByOwner fresh;
  fresh.build(outputs.map);
  if (fresh.owners() != outputs.index.owners()) {
    return std::to_string(outputs.index.owners()) + " owners, built " +
           std::to_string(fresh.owners());
  }
  if (fresh.keys() != outputs.index.keys()) {
    return std::to_string(outputs.index.keys()) + " keys, built " + std::to_string(fresh.keys());
  }
  for (int owner = 0; owner < 256; ++owner) {
    const auto& kept = outputs.index.unspent_of(account(static_cast<std::uint8_t>(owner)));
    const auto& built = fresh.unspent_of(account(static_cast<std::uint8_t>(owner)));
    if (kept.size() != built.size()) return "owner " + std::to_string(owner) + ": other keys";
    for (auto k = kept.begin(), b = built.begin(); k != kept.end(); ++k, ++b) {
      if (k->first != b->first) return "owner " + std::to_string(owner) + ": other keys";
      if (k->second != b->second)
        return "owner " + std::to_string(owner) + ": a key filed at another node";
    }
  }
  return "";
}

TEST(OutputsByOwnerTest, ANodeFreedAndTakenByAnotherKeyIsReadForThatKeyOnly) {
  Outputs outputs;
  outputs.put(key_of(1), 1);
  outputs.index.build(outputs.map);

  // The second key's node is very likely the first one's memory: either way the first key is
  // gone and only the second is filed, under its own owner.
  auto first = outputs.put(key_of(2), 2);
  outputs.remove(first);
  outputs.put(key_of(3), 3);
  EXPECT_EQ(difference_from_build(outputs), "");
  EXPECT_TRUE(outputs.index.unspent_of(account(2)).empty());
  ASSERT_EQ(outputs.index.unspent_of(account(3)).size(), 1u);
  EXPECT_EQ(outputs.index.unspent_of(account(3)).begin()->first, key_of(3));
}

TEST(OutputsByOwnerTest, ChangesOfOneKeyBetweenLookUpsLeaveWhatTheLastMade) {
  struct Case {
    const char* name;
    void (*changes)(Outputs&);
  };
  const Case cases[] = {
      {"put then spent", [](Outputs& o) { o.set_spent(o.put(key_of(9), 4), true); }},
      {"put, spent, unspent",
       [](Outputs& o) {
         auto it = o.put(key_of(9), 4);
         o.set_spent(it, true);
         o.set_spent(it, false);
       }},
      {"put then put again for another owner",
       [](Outputs& o) {
         o.put(key_of(9), 4);
         o.put(key_of(9), 5);
       }},
      {"a standing output spent, removed and put back",
       [](Outputs& o) {
         auto it = o.map.find(key_of(1));
         o.set_spent(it, true);
         o.remove(it);
         o.put(key_of(1), 6);
       }},
      {"a standing output moved to another owner unnamed",
       [](Outputs& o) { o.put_unnamed(key_of(1), 7); }},
      {"put, then removed", [](Outputs& o) { o.remove(o.put(key_of(9), 4)); }},
      {"a standing output removed naming its node, and its memory taken by a new key",
       [](Outputs& o) {
         o.remove_named(o.map.find(key_of(1)));
         o.put(key_of(9), 4);
       }},
      {"put, removed naming its node, put back for another owner",
       [](Outputs& o) {
         o.remove_named(o.put(key_of(9), 4));
         o.put(key_of(9), 5);
       }},
      {"a standing output spent, then removed naming its node",
       [](Outputs& o) {
         auto it = o.map.find(key_of(2));
         o.set_spent(it, true);
         o.remove_named(it);
       }},
  };
  for (const Case& c : cases) {
    Outputs outputs;
    outputs.put(key_of(1), 1);
    outputs.put(key_of(2), 1);
    outputs.index.build(outputs.map);
    c.changes(outputs);
    EXPECT_EQ(difference_from_build(outputs), "") << c.name;
  }
}

// Random runs of every kind of change over a few dozen keys and owners, so that keys change many
// times between look-ups and freed nodes are taken again.
TEST(OutputsByOwnerTest, RandomChangesTakenInAtRandomPointsMatchAFreshBuild) {
  // Removals made either way: naming no node, or naming the node they empty.
  for (const bool named : {false, true})
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
      std::mt19937 random(seed);
      const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
      Outputs outputs;
      for (std::uint32_t k = 0; k < 20; ++k)
        outputs.put(key_of(k), static_cast<std::uint8_t>(below(6)));
      outputs.index.build(outputs.map);
      for (int step = 0; step < 400; ++step) {
        const OutPoint key = key_of(below(48));
        auto it = outputs.map.find(key);
        switch (below(5)) {
          case 0: outputs.put(key, static_cast<std::uint8_t>(below(6))); break;
          case 1:
            if (it != outputs.map.end()) outputs.set_spent(it, !it->second.spent);
            break;
          case 2:
            if (it != outputs.map.end()) {
              if (named) {
                outputs.remove_named(it);
              } else {
                outputs.remove(it);
              }
            }
            break;
          case 3: outputs.put_unnamed(key, static_cast<std::uint8_t>(below(6))); break;
          default:
            if (below(4) == 0) {
              const std::string difference = difference_from_build(outputs);
              ASSERT_EQ(difference, "")
                  << "seed " << seed << ", step " << step << ", named " << named;
            }
        }
      }
      EXPECT_EQ(difference_from_build(outputs), "") << "seed " << seed << ", named " << named;
    }
}

}  // namespace
}  // namespace orvane::storage::testing
