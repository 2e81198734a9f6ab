/*
 * Stores and reads blocks by height and finds the highest one stored. A single read goes from the
 * height to its key, then the stored bytes, then the decoder that knows both layouts. The highest
 * block is sought first from the persisted chain height, stepping up over blocks right above it,
 * and by a scan of the whole tree only when that height is of no use.
 */
#include "storage/block_reads.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/records/legacy_layout.h"
#include "storage/detail/legacy_conversion.h"
#include "storage/log.h"
#include "storage/persistence.h"

namespace orvane::storage {

// Height 258 becomes 02 01 followed by six zero bytes. Height 256, 00 01 and zeros, therefore
// sorts before height 1.
core::Bytes height_key(std::uint64_t height) {
  core::Bytes key(8);
  for (std::size_t i = 0; i < 8; ++i) key[i] = static_cast<std::uint8_t>(height >> (8 * i));
  return key;
}

std::optional<std::uint64_t> height_of_key(core::ByteSpan key) {
  if (key.size() != 8) return std::nullopt;
  std::uint64_t height = 0;
  // The byte is widened before the shift; as a plain int it could not be shifted by 32 or more.
  for (std::size_t i = 0; i < 8; ++i) height |= std::uint64_t{key[i]} << (8 * i);
  return height;
}

std::optional<core::Block> decode_block_compat(core::ByteSpan bytes) {
  return core::decode_stored_block(bytes, [](core::LegacyTransaction&& tx) {
    return convert_legacy_transaction(std::move(tx));
  });
}

// Writes the block alone and leaves the persisted chain height as it was. Without a store it
// succeeds and writes nothing.
Result<void> ChainState::put_block(const core::Block& block) const {
  if (!storage) return {};
  return storage->tree_insert(kBlocksTree, height_key(block.header.height), block.to_bytes());
}

// Keeps absence apart from failure: no store or no such block gives an empty value, while a failed
// read or undecodable bytes give an error.
Result<std::optional<core::Block>> ChainState::read_block(std::uint64_t block_height) const {
  if (!storage) return std::nullopt;
  auto stored = storage->tree_get(kBlocksTree, height_key(block_height));
  if (!stored) return core::fail(std::move(stored.error()));
  if (!stored->has_value()) return std::nullopt;
  auto block = decode_block_compat(**stored);
  if (!block) {
    return core::fail(core::CoreError::serialization_error(
        fmt::format("stored block at height {} decodes under neither layout ({} bytes)",
                    block_height, (*stored)->size())));
  }
  return block;
}

// Folds errors into none; a caller that must tell damage from absence needs read_block.
std::optional<core::Block> ChainState::get_block(std::uint64_t block_height) const {
  auto block = read_block(block_height);
  return block ? std::move(*block) : std::nullopt;
}

namespace {

// Whether the store holds a block under the height; a failed read is none.
bool holds_block(const Storage& storage, std::uint64_t height) {
  auto stored = storage.tree_get(kBlocksTree, height_key(height));
  return stored && stored->has_value();
}

// The persisted chain height when it names a stored block; none when it is absent, of the wrong
// size, unreadable, or names no block.
std::optional<std::uint64_t> persisted_block_height(const Storage& storage) {
  auto stored = storage.tree_get(
      kChainStateTree,
      core::ByteSpan(reinterpret_cast<const std::uint8_t*>(kHeightKey.data()), kHeightKey.size()));
  if (!stored || !*stored) return std::nullopt;
  // The persisted height has the same 8-byte form as a block key, so the same decoder reads it.
  const std::optional<std::uint64_t> height = height_of_key(**stored);
  if (!height || !holds_block(storage, *height)) return std::nullopt;
  return height;
}

}  // namespace

// Takes the maximum of the decoded heights, as the last key need not be the highest. An empty tree
// gives 0, just like a tree holding only block 0; the key counts tell them apart.
Result<std::uint64_t> scan_highest_block_key(const Storage& storage, std::uint64_t* eight_byte_keys,
                                             std::uint64_t* all_keys) {
  auto keys = storage.scan_keys(kBlocksTree);
  if (!keys) return core::fail(std::move(keys.error()));
  std::uint64_t highest = 0;
  std::uint64_t heights = 0;
  for (const auto& key : *keys) {
    if (const auto height = height_of_key(key)) {
      ++heights;
      highest = std::max(highest, *height);
    }
  }
  if (eight_byte_keys != nullptr) *eight_byte_keys = heights;
  if (all_keys != nullptr) *all_keys = keys->size();
  return highest;
}

std::optional<std::uint64_t> highest_block_above_persisted_height(const Storage& storage) {
  std::optional<std::uint64_t> highest = persisted_block_height(storage);
  if (!highest) return std::nullopt;
  // With 10 persisted and 11, 12 and 14 stored, this stops at 12. The limit is checked before
  // adding one, which would otherwise wrap to height 0.
  while (*highest < std::numeric_limits<std::uint64_t>::max() && holds_block(storage, *highest + 1))
    ++*highest;
  return highest;
}

Result<std::uint64_t> ChainState::read_max_stored_block_height() const {
  if (!storage) return 0;
  if (const auto highest = highest_block_above_persisted_height(*storage)) return *highest;
  return scan_highest_block_key(*storage);
}

// A failed read also gives 0, the same answer as an empty store.
std::uint64_t ChainState::max_stored_block_height() const {
  return read_max_stored_block_height().value_or(0);
}

std::vector<core::Block> get_blocks_range(const ChainState& state, std::uint64_t start,
                                          std::uint64_t count, std::uint64_t byte_budget) {
  std::vector<core::Block> blocks;
  if (!state.storage) return blocks;
  // Heights start, start + 1, ... up to the largest height, never wrapping past it.
  const std::uint64_t reachable = std::numeric_limits<std::uint64_t>::max() - start;
  // Taking one off before the minimum and adding it after avoids overflow. From three heights
  // below the end, counting the last, reachable is 2, so a count of 10 gives min(9, 2) + 1 = 3.
  const std::uint64_t heights = count == 0 ? 0 : std::min(count - 1, reachable) + 1;
  std::uint64_t total_bytes = 0;
  for (std::uint64_t i = 0; i < heights; ++i) {
    const std::uint64_t h = start + i;
    auto stored = state.storage->tree_get(kBlocksTree, height_key(h));
    if (!stored || !stored->has_value()) break;
    const core::Bytes& bytes = **stored;
    // Counted before decoding, with the first block included. Under a budget of 100, blocks of 60,
    // 30 and 20 bytes reach 110 at the third, so two are returned; a first block over the budget
    // gives an empty list.
    total_bytes += bytes.size();
    if (total_bytes > byte_budget) {
      state_log()->warn(
          "get_blocks_range: byte budget ({}) exceeded at height {}; returning {} block(s)",
          byte_budget, h, blocks.size());
      break;
    }
    auto block = decode_block_compat(bytes);
    if (!block) {
      state_log()->warn(
          "[COMPAT] get_blocks_range: block at height {} FAILED to decode under BOTH M3 and M2 "
          "schemas (raw len {}). M2->M3 format incompatibility.",
          h, bytes.size());
      break;
    }
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

}  // namespace orvane::storage
