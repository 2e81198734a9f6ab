// Persistence of the chain state parts that replaying blocks does not rebuild: height, state
// root, the nine activity and step maps in tree `chain_state`, and the contracts with their
// storage in trees `contracts` and `contract_storage`.
#pragma once

#include <array>
#include <string_view>

#include "core/base/bytes.h"
#include "core/codec/codec.h"
#include "storage/chain_state.h"
#include "storage/storage.h"

namespace orvane::storage {

// Keys of tree `chain_state` written here; the node runtime keeps keys of its own beside them.
inline constexpr std::string_view kHeightKey = "height";         // 8 bytes, little-endian
inline constexpr std::string_view kStateRootKey = "state_root";  // 32 bytes
inline constexpr std::string_view kPendingStepUnlocksKey = "pending_step_unlocks";
inline constexpr std::string_view kActivityLedgerKey = "activity_ledger";
inline constexpr std::string_view kActivityActionCountsKey = "activity_action_counts";
inline constexpr std::string_view kActivityReportCreditedKey = "activity_report_credited";
inline constexpr std::string_view kStepDeviceDayKey = "step_device_day";
inline constexpr std::string_view kAppliedStepKeysKey = "applied_step_keys";
inline constexpr std::string_view kInviteDevicesKey = "invite_devices";
inline constexpr std::string_view kAppliedInviteDevicesKey = "applied_invite_devices";
inline constexpr std::string_view kSeenTxsKey = "seen_txs";

// The priors of the latest blocks, for their undo (BlockPriors), written after the nine maps: one
// row per block height under this name, laid out as the maps' entries are (the height as a u64).
// Stores written before hold them all as one value under the bare name.
inline constexpr std::string_view kBlockPriorsKey = "block_priors";
// The entries of the outputs each of those blocks spent (BlockPriors::spent_outputs), one row per
// height under this name, laid out as the priors' rows are, the value a utxo list; written and
// removed with the block's priors row. The bare name holds one byte once the rows are there for
// every kept block: a store written before has none, and takes them from its load's replay.
inline constexpr std::string_view kBlockSpentKey = "block_spent";

// The nine map keys in the order they are written.
inline constexpr std::array<std::string_view, 9> kActivityMapKeys = {
    kPendingStepUnlocksKey,     kActivityLedgerKey,       kActivityActionCountsKey,
    kActivityReportCreditedKey, kStepDeviceDayKey,        kAppliedStepKeysKey,
    kInviteDevicesKey,          kAppliedInviteDevicesKey, kSeenTxsKey};

// The set of (device key, day) pairs: a u64 count, then each pair as text and u64.
core::Bytes encode_step_device_day(const StepDeviceDay& set);
core::DecodeResult<StepDeviceDay> decode_step_device_day(core::ByteSpan bytes);

// The key of a contract in `contracts`: its address encoded, the u64 length 42 and the 42 bytes.
core::Bytes contract_key(const core::Address& contract);

// Writes the state, and the caller's own operations in `with` (such as the block that moved
// the state there), as one atomic batch synced to disk, so that after a crash at any instant the
// store holds the state before this call or the state after it, never a mix. The contract trees
// are rewritten to hold exactly the in-memory maps when `contracts_dirty` is set, which is then
// cleared (a commit with a journal open writes only the entries it changed otherwise). Without storage it writes nothing and succeeds. On failure nothing is written and
// the state, `contracts_dirty` included, is as it was.
Result<void> persist_chain_state(ChainState& state, WriteBatch with = WriteBatch());

}  // namespace orvane::storage
