// The recent history of one address, read from the stored blocks below the tip: there is no index
// by address, so the handler walks back at most 10,001 blocks and stops at 50 entries.
#pragma once

#include <cstdint>

#include "rpc/method_table.h"

namespace orvane::rpc {

// Heights below the tip the history reaches; the genesis block is never read.
inline constexpr std::uint64_t kHistoryWindow = 10'000;
// The scan ends once the list holds more than this many entries.
inline constexpr std::size_t kHistoryStopAfter = 49;

// [address text]: {"transactions": [{"amount", "blockNumber", "confirmations", "counterparty",
// "direction", "fee", "timestamp", "txHash", "type"}]}, newest first, each hash once. The text is
// compared byte for byte with printed addresses. For the gas-burn address each block's burned
// gas follows its transactions. The dispatcher has refused a first parameter that is no text.
MethodResult get_transactions(const RpcState& state, const Params& params);

}  // namespace orvane::rpc
