/*
 * Turns a block's contract run results into bytes and back, and moves them in and out of the
 * transactions tree. The encoder checks nothing while the decoder is strict, so callers must
 * supply ascending positions and messages already cut by bounded_run_message, or the record
 * written will not read back.
 */
#include "storage/contract_runs.h"

#include <utility>

#include "core/codec/codec.h"
#include "core/codec/utf8.h"

namespace orvane::storage {

namespace {

// The decoder refuses any other value, so after a change here records already stored would read as
// none.
constexpr std::uint8_t kLayout = 1;

// The smallest entry: position, code and an empty message's length.
constexpr std::size_t kMinEntryBytes = 8 + 1 + 8;

}  // namespace

std::optional<std::string_view> run_failure_text(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::succeeded: return std::nullopt;
    case RunOutcome::not_applied: return "not applied";
    case RunOutcome::no_sender: return "no sender";
    case RunOutcome::invalid_module: return "invalid module";
    case RunOutcome::no_contract: return "no contract";
    case RunOutcome::not_owner: return "not owner";
    case RunOutcome::missing_export: return "missing export";
    case RunOutcome::fault: return "fault";
    case RunOutcome::out_of_gas: return "out of gas";
    case RunOutcome::reverted: return "reverted";
  }
  // Reached only by a value outside the enum, which gets the same answer as a success.
  return std::nullopt;
}

std::string bounded_run_message(std::string_view message) {
  // Converted before measuring, so the limit applies to the bytes that are kept.
  std::string text = core::lossy_utf8(message);
  if (text.size() <= kMaxRunMessageBytes) return text;
  // text[end] is the first byte to go. If a three-byte character fills bytes 255 to 257, byte 256
  // is a continuation byte, so end steps back to 255 and the whole character is left out.
  std::size_t end = kMaxRunMessageBytes;
  // Back to the first byte of the character the cut falls in.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// One run with an empty message takes 26 bytes: 9 for layout and count, 17 for the entry.
core::Bytes encode_contract_runs(const ContractRuns& runs) {
  core::Bytes out;
  core::Writer w(out);
  w.u8(kLayout);
  w.count(runs.size());
  for (const ContractRunResult& run : runs) {
    w.u64(run.position);
    w.u8(static_cast<std::uint8_t>(run.outcome));
    w.text(run.message);
  }
  return out;
}

std::optional<ContractRuns> decode_contract_runs(core::ByteSpan bytes) {
  core::Reader r(bytes);
  auto layout = r.u8();
  auto count = r.count();
  // The count is held against the bytes left before it sizes the reserve: 34 remaining bytes allow
  // at most 2 entries.
  if (!layout || *layout != kLayout || !count || *count > r.remaining() / kMinEntryBytes)
    return std::nullopt;
  ContractRuns runs;
  runs.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto position = r.u64();
    auto code = r.u8();
    if (!position || !code || *code > kLastRunOutcome) return std::nullopt;
    // Equal positions fail too, so a transaction has at most one result.
    if (!runs.empty() && *position <= runs.back().position) return std::nullopt;
    auto message = r.text();
    if (!message || message->size() > kMaxRunMessageBytes) return std::nullopt;
    runs.push_back(
        ContractRunResult{*position, static_cast<RunOutcome>(*code), std::move(*message)});
  }
  if (r.remaining() != 0) return std::nullopt;
  return runs;
}

core::Result<void> add_contract_runs(const Storage& store, WriteBatch& batch,
                                     const core::Hash& block_hash, const ContractRuns& runs) {
  // Returns before the tree lookup, so a block without runs cannot fail here.
  if (runs.empty()) return {};
  auto tree = store.lookup_tree(kTransactionsTree);
  if (!tree) return core::fail(tree.error());
  batch.put(*tree, block_hash.bytes, encode_contract_runs(runs));
  return {};
}

core::Result<std::optional<ContractRuns>> read_contract_runs(const Storage& store,
                                                             const core::Hash& block_hash) {
  auto stored = store.tree_get(kTransactionsTree, block_hash.bytes);
  if (!stored) return core::fail(stored.error());
  if (!*stored) return std::optional<ContractRuns>{};
  // A record that does not decode comes back as a successful none; only a failed read is an error.
  return decode_contract_runs(**stored);
}

}  // namespace orvane::storage
