// The stored chain for clients and syncing nodes: the height, runs of encoded blocks (the server
// side of block sync over HTTP) and one block as a JSON summary, by hash or by height.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/records/block.h"
#include "storage/storage.h"

#include "rpc/method_table.h"

namespace orvane::rpc {

inline constexpr std::uint64_t kDefaultBlockRun = 50;
inline constexpr std::uint64_t kMaxBlockRun = 200;
// Stored bytes one run may gather; the block that would pass it ends the run, unanswered.
inline constexpr std::uint64_t kBlockRunByteBudget = 33'554'432;

// The block stored at `height` in the current layout; a read error, a missing key and a record
// in any other layout all read as none. The lookups and the history do not convert legacy
// records; only the sync run does.
std::optional<core::Block> stored_block(const storage::Storage& database, std::uint64_t height);

// The blocks stored at `count` consecutive heights from `from` (never past the largest height),
// legacy records converted; missing and unreadable heights left out. The block whose stored
// bytes would take the total past `byte_budget` ends the run without being part of it.
std::vector<core::Block> stored_block_run(const storage::Storage& database, std::uint64_t from,
                                          std::uint64_t count,
                                          std::uint64_t byte_budget = kBlockRunByteBudget);

// The chain height view as a number.
MethodResult sync_height(const RpcState& state, const Params& params);
// [from_height, count]: hex of the encoded list of the blocks stored at from_height and the
// count - 1 heights after it (default 50, at most 200); missing or unreadable heights are left
// out, later ones still answered.
MethodResult get_blocks(const RpcState& state, const Params& params);
// [hash text]: {"block": summary or null}. Finds the genesis block and the blocks up to 20,000
// heights below the tip, through the state's block hash index.
MethodResult get_block_by_hash(const RpcState& state, const Params& params);
// [height, as a number or as hex text, else decimal text]: {"block": summary with "header", or
// null}.
MethodResult get_block_by_number(const RpcState& state, const Params& params);

}  // namespace orvane::rpc
