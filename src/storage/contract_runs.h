// What became of each contract transaction of a block: whether its deployment, call or upgrade
// took effect, and if not, why. The run's effects themselves live in the chain state; this record
// only lets the node tell a wallet afterwards whether the run it paid for succeeded. It is the
// node's own derived data: no digest covers it and no peer sees it.
//
// Kept in tree `transactions` under the block's hash (32 raw bytes) and written in the block's
// own batch, so a block in the store has its record beside it. Keyed by hash, a record never
// needs removing: a block a reorganisation abandons keeps a record that is still true of it, and
// the block that replaces it has its own. Blocks without a contract transaction, and blocks
// applied by a node that did not keep the record yet, have none.
//
// Layout: a layout byte (1), a u64 count, then per entry a u64 position in
// `Block::transactions` (strictly ascending), a u8 outcome code (RunOutcome) and the run's
// message as a u64 byte length and that many bytes of UTF-8 (at most kMaxRunMessageBytes, empty
// when there is none); integers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/crypto/hash.h"
#include "storage/storage.h"

namespace orvane::storage {

// The stored codes; a code once written keeps its meaning.
enum class RunOutcome : std::uint8_t {
  succeeded = 0,
  not_applied = 1,     // the block's commit dropped the transaction: nothing ran, no gas was paid
  no_sender = 2,       // nothing ran
  invalid_module = 3,  // deployment or upgrade code the engine refuses; nothing ran
  no_contract = 4,     // a call to an address that holds no contract; nothing ran
  not_owner = 5,       // an upgrade by another than the contract's deployer; nothing changed
  missing_export = 6,  // the module has no `deploy` (or `call`) entry of the right type
  fault = 7,           // a trap, or a host function that faulted
  out_of_gas = 8,
  reverted = 9,  // the contract reverted, or its entry returned a status other than 0
};
inline constexpr std::uint8_t kLastRunOutcome = 9;

// The longest run message kept; a longer one is cut at a character boundary.
inline constexpr std::size_t kMaxRunMessageBytes = 256;

// The short reason a wallet is shown: "not applied", "out of gas", ...; none for a success.
std::optional<std::string_view> run_failure_text(RunOutcome outcome);

struct ContractRunResult {
  std::uint64_t position = 0;  // in Block::transactions
  RunOutcome outcome = RunOutcome::succeeded;
  std::string message;  // the engine's or the contract's own words; empty when none

  friend bool operator==(const ContractRunResult&, const ContractRunResult&) = default;
};
using ContractRuns = std::vector<ContractRunResult>;  // ascending positions

// `message` as valid UTF-8 of at most kMaxRunMessageBytes.
std::string bounded_run_message(std::string_view message);

core::Bytes encode_contract_runs(const ContractRuns& runs);
// None for bytes of any other layout: an unknown layout byte or code, a count the bytes cannot
// hold, positions out of order, a message too long or not UTF-8, trailing bytes.
std::optional<ContractRuns> decode_contract_runs(core::ByteSpan bytes);

// Adds the put of the block's record to `batch`; nothing when `runs` is empty.
core::Result<void> add_contract_runs(const Storage& store, WriteBatch& batch,
                                     const core::Hash& block_hash, const ContractRuns& runs);
// The record of the block with this hash; none when there is none or it does not decode.
core::Result<std::optional<ContractRuns>> read_contract_runs(const Storage& store,
                                                             const core::Hash& block_hash);

}  // namespace orvane::storage
