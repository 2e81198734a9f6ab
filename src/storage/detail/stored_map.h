// One map of the chain state stored in tree `chain_state` one row per entry: the map's key name,
// a '/', then the entry's key in the binary encoding; the value is the entry's value in the binary
// encoding (nothing for the members of a set). Stores written before a map was kept this way hold
// it whole under its bare key name.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/codec/codec.h"
#include "core/codec/record_codec.h"
#include "storage/chain_state.h"
#include "storage/detail/entry_priors.h"
#include "storage/log.h"
#include "storage/storage.h"

namespace orvane::storage::detail {

inline core::ByteSpan text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline core::Bytes entry_prefix(std::string_view name) {
  core::Bytes prefix(name.begin(), name.end());
  prefix.push_back('/');
  return prefix;
}

template <class T>
core::Bytes encode_part(const T& value) {
  if constexpr (std::is_same_v<T, std::monostate>) {
    return {};
  } else {
    return core::encode_value(value);
  }
}

// The whole of the bytes, or none: an entry is its key or value and nothing else.
template <class T>
std::optional<T> decode_part(core::ByteSpan bytes) {
  if constexpr (std::is_same_v<T, std::monostate>) {
    if (!bytes.empty()) return std::nullopt;
    return std::monostate{};
  } else {
    core::Reader r(bytes);
    auto value = core::FieldCodec::read_value<T>(r);
    if (!value || r.remaining() != 0) return std::nullopt;
    return std::move(*value);
  }
}

// How a map's entry value is laid out in its row: its binary encoding, unless the map's values
// have grown fields since rows were first written and specialise this.
template <class Value>
struct RowValue {
  static core::Bytes encode(const Value& value) { return encode_part(value); }
  static std::optional<Value> decode(core::ByteSpan bytes) { return decode_part<Value>(bytes); }
};

// A map kept so: its key name, where it sits in the state and among a commit's priors, and how the
// earlier layout stored it whole.
template <class Map>
struct StoredMap {
  using Shape = MapShape<Map>;
  std::string_view name;
  EntryPriors<Map> ActivityPriors::*priors;
  const Map& (*get)(const ChainState&);
  void (*set)(ChainState&, Map);
  core::DecodeResult<Map> (*decode_whole)(core::ByteSpan);

  core::Bytes entry_key(const typename Shape::Key& key) const {
    core::Bytes out = entry_prefix(name);
    const core::Bytes encoded = encode_part(key);
    out.insert(out.end(), encoded.begin(), encoded.end());
    return out;
  }

  template <class Pair>
  static const auto& value_of(const Pair& pair) {
    if constexpr (std::is_same_v<typename Shape::Value, std::monostate>) {
      static constexpr std::monostate kNone{};
      return kNone;
    } else {
      return pair.second;
    }
  }
  template <class Item>
  static const auto& key_of(const Item& item) {
    if constexpr (std::is_same_v<typename Shape::Value, std::monostate>) {
      return item;
    } else {
      return item.first;
    }
  }

  void add_rewrite(const ChainState& state, const TreeHandle& tree, WriteBatch& batch) const {
    batch.remove(tree, text_bytes(name));
    const core::Bytes first = entry_prefix(name);
    core::Bytes last = first;
    ++last.back();  // '0' sorts right after '/', so this bounds every entry key of the map
    batch.remove_range(tree, first, last);
    for (const auto& item : get(state)) {
      batch.put(tree, entry_key(key_of(item)),
                RowValue<typename Shape::Value>::encode(value_of(item)));
    }
  }

  void add_changes(const ChainState& state, const ActivityPriors& touched, const TreeHandle& tree,
                   WriteBatch& batch) const {
    const Map& map = get(state);
    for (const auto& [key, prior] : (touched.*priors).saved()) {
      if (auto now = Shape::find(map, key)) {
        batch.put(tree, entry_key(key), RowValue<typename Shape::Value>::encode(*now));
      } else {
        batch.remove(tree, entry_key(key));
      }
    }
  }

  // Whether a row under this map's prefix reads as one of its entries; none when it is not
  // under the prefix.
  std::optional<bool> row_decodes(core::ByteSpan row_key, core::ByteSpan value) const {
    const core::Bytes prefix = entry_prefix(name);
    if (row_key.size() < prefix.size() ||
        !std::equal(prefix.begin(), prefix.end(), row_key.begin())) {
      return std::nullopt;
    }
    return decode_part<typename Shape::Key>(row_key.subspan(prefix.size())).has_value() &&
           RowValue<typename Shape::Value>::decode(value).has_value();
  }

  // The stored entries as a map, or none (with an error line) when they cannot be read.
  std::optional<Map> read_entries(const Storage& storage) const {
    const core::Bytes prefix = entry_prefix(name);
    auto entries = storage.scan_entries(kChainStateTree, prefix);
    if (!entries) {
      state_log()->error(
          "chain_state entries of \"{}\" could not be read, keeping the replayed value: {}", name,
          entries.error());
      return std::nullopt;
    }
    Map map;
    for (const auto& [stored_key, stored_value] : *entries) {
      auto key =
          decode_part<typename Shape::Key>(core::ByteSpan(stored_key).subspan(prefix.size()));
      auto value = RowValue<typename Shape::Value>::decode(stored_value);
      if (!key || !value) {
        state_log()->error(
            "chain_state entry of \"{}\" does not decode, keeping the replayed value", name);
        return std::nullopt;
      }
      Shape::put(map, *key, std::move(*value));
    }
    return map;
  }

  // The map stored whole in the earlier layout; none where absent or unreadable. `present` tells
  // whether the key was there at all.
  std::optional<Map> read_whole(const Storage& storage, bool& present) const {
    auto stored = storage.tree_get(kChainStateTree, text_bytes(name));
    if (!stored) {
      state_log()->error("chain_state key \"{}\" could not be read, keeping the replayed value: {}",
                         name, stored.error());
      return std::nullopt;
    }
    if (!*stored) return std::nullopt;
    present = true;
    auto decoded = decode_whole(**stored);
    if (!decoded) {
      state_log()->error("chain_state key \"{}\" does not decode, keeping the replayed value: {}",
                         name, decoded.error().text);
      return std::nullopt;
    }
    return std::move(*decoded);
  }
};

}  // namespace orvane::storage::detail
