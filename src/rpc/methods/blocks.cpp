/*
 * Answers read-only requests about the stored chain. Each request is parsed before the database is
 * read, and the block handlers then work inside a read of the shared optional database, refusing
 * when it is empty. Single-block lookups go through one strict reader and become a JSON summary,
 * while the sync run decodes more leniently and returns hex of a binary list. A block that cannot
 * be found is a successful answer holding null, not an error.
 */
#include "rpc/methods/blocks.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/codec/hex.h"
#include "rpc/detail/block_hash_index.h"
#include "rpc/detail/text.h"
#include "rpc/params.h"
#include "rpc/record_views.h"
#include "storage/block_reads.h"

namespace orvane::rpc {
namespace {

using Database = std::optional<storage::Storage>;

// The hash is computed from the header on each call. Lookup by height asks for the full header as
// well; lookup by hash leaves it out.
nlohmann::json summary(const core::Block& block, bool with_header) {
  nlohmann::json inner = {{"hash", core::to_hex(block.header.hash().bytes)},
                          {"height", block.header.height},
                          {"prevHash", core::to_hex(block.header.parent_hash.bytes)},
                          {"timestamp", block.header.timestamp},
                          {"txCount", block.transactions.size()},
                          {"transactions", transaction_to_json(block.transactions)}};
  if (with_header) inner["header"] = block.header.to_json();
  return nlohmann::json{{"block", std::move(inner)}};
}

nlohmann::json no_block() { return nlohmann::json{{"block", nullptr}}; }

// A height given as a JSON integer, or as text read as hex after its "0x" prefixes and, when
// that fails, as decimal.
std::optional<std::uint64_t> height_param(const Params& params) {
  if (params.empty()) return std::nullopt;
  if (const auto number = param_u64(params[0])) return number;
  if (!params[0].is_string()) return std::nullopt;
  const std::string_view digits = strip_hex_prefixes(params[0].get_ref<const std::string&>());
  if (digits.empty()) return std::nullopt;
  // Hex wins whenever it parses, so the text "10" means height 16 while the JSON number 10 means
  // height 10. Decimal is reached only by digits that fail as hex, such as a run too long for 64
  // bits in base 16.
  if (const auto hex = detail::parse_unsigned(digits, 16)) return hex;
  return detail::parse_unsigned(digits, 10);
}

}  // namespace

std::optional<core::Block> stored_block(const storage::Storage& database, std::uint64_t height) {
  const auto stored = database.tree_get(storage::kBlocksTree, storage::height_key(height));
  // Two layers are tested: the outer one is empty on a read error, the inner one on a missing key.
  if (!stored || !*stored) return std::nullopt;
  auto block = core::Block::from_bytes(**stored);
  if (!block) return std::nullopt;
  return std::move(*block);
}

std::vector<core::Block> stored_block_run(const storage::Storage& database, std::uint64_t from,
                                          std::uint64_t count, std::uint64_t byte_budget) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  std::vector<core::Block> blocks;
  std::uint64_t total = 0;
  // Comparing k with the distance to the top keeps from + k from wrapping: with `from` one below
  // the maximum, only k = 0 and k = 1 are read.
  for (std::uint64_t k = 0; k < count && k <= kTop - from; ++k) {
    const auto stored = database.tree_get(storage::kBlocksTree, storage::height_key(from + k));
    // A gap is skipped, so a block's position in the result is not its offset from `from`: heights
    // 10 to 12 with 11 missing give two blocks.
    if (!stored || !*stored) continue;
    const std::uint64_t size = (*stored)->size();
    // The sum saturates instead of wrapping, which would let an oversized run slip under the
    // budget. Bytes are counted before decoding, so unreadable records use up budget too.
    total = total > kTop - size ? kTop : total + size;
    if (total > byte_budget) break;
    if (auto block = storage::decode_block_compat(**stored)) blocks.push_back(std::move(*block));
  }
  return blocks;
}

MethodResult sync_height(const RpcState& state, const Params&) { return state.chain_height->get(); }

MethodResult get_blocks(const RpcState& state, const Params& params) {
  const std::optional<std::uint64_t> from = params.empty() ? std::nullopt : param_u64(params[0]);
  if (!from)
    return std::unexpected(invalid_params("Invalid params: expected [from_height, count]"));
  std::uint64_t count = kDefaultBlockRun;
  if (params.size() > 1) {
    // An unreadable count keeps the default of 50, and 500 is cut to 200.
    if (const auto asked = param_u64(params[1])) count = std::min(*asked, kMaxBlockRun);
  }
  return state.database->read([&](const Database& database) -> MethodResult {
    if (!database) return std::unexpected(node_refusal("Database not available"));
    return core::to_hex(core::encode_block_list(stored_block_run(*database, *from, count)));
  });
}

MethodResult get_block_by_hash(const RpcState& state, const Params& params) {
  const auto wanted = parse_hash_param(params, "block hash");
  if (!wanted) return std::unexpected(wanted.error());

  const std::uint64_t tip = state.chain_height->get();
  return state.database->read([&](const Database& database) -> MethodResult {
    if (!database) return std::unexpected(rule_refusal("Node database unavailable"));
    const auto hash_at = [&](std::uint64_t height) -> std::optional<core::Hash> {
      const auto block = stored_block(*database, height);
      return block ? std::optional(block->header.hash()) : std::nullopt;
    };
    const auto height = state.block_hash_index->find(*wanted, tip, hash_at);
    if (!height) return no_block();
    const auto block = stored_block(*database, *height);
    // The index only proposes a height; the block read here must still hash to the wanted value,
    // or the answer is null.
    if (!block || block->header.hash() != *wanted) return no_block();
    return summary(*block, false);
  });
}

MethodResult get_block_by_number(const RpcState& state, const Params& params) {
  const auto height = height_param(params);
  if (!height) return std::unexpected(invalid_params("Invalid params: expected block height"));
  return state.database->read([&](const Database& database) -> MethodResult {
    if (!database) return std::unexpected(node_refusal("Database not available"));
    const auto block = stored_block(*database, *height);
    if (!block) return no_block();
    return summary(*block, true);
  });
}

}  // namespace orvane::rpc
