// Hostile snapshot files: decoding may refuse them but never crash or allocate past the input, and
// whatever decodes encodes again to the body it came from (bytes after the last field excepted).
// Half of the inputs get a valid checksum put in front, so that the body reader behind the
// checksum sees the fuzzer's bytes too and not only the checksum comparison. The ledger fields of
// version 9 are read by the import, not by the file decoder, so their readers get the bytes too
// (a decoded field and the raw input alike): refused or read, never a crash. The reader an import
// uses must decide every input as the decoder does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/codec/codec.h"
#include "core/crypto/sha256.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/snapshot_file.h"
#include "node/runtime/snapshot_ledgers.h"

using namespace orvane;

namespace {

void check_ledger_fields(core::ByteSpan engine, core::ByteSpan rewards, core::ByteSpan extras) {
  static const consensus::ConsensusEngine configured =
      consensus::ConsensusEngine::make(node::runtime_consensus_config());
  consensus::ConsensusEngine target = configured;
  (void)node::install_engine_ledgers(target, engine);
  (void)node::decode_reward_ledgers(rewards);
  if (auto read = node::decode_chain_state_extras(extras)) {
    auto again = node::decode_chain_state_extras(node::encode_chain_state_extras(*read));
    if (!again || *again != *read) std::abort();
  }
}

// The reader an import uses decides as the decoder does: the same failure text, or the same
// record bytes, output count and signature verdict, with the bytes put back after the check.
void check_import_read(core::ByteSpan input, const core::Result<node::ChainSnapshot>& decoded) {
  auto read = node::read_snapshot_for_import(core::Bytes(input.begin(), input.end()));
  if (read.has_value() != decoded.has_value()) std::abort();
  if (!read) {
    if (read.error().message() != decoded.error().message()) std::abort();
    return;
  }
  const core::Bytes record = core::to_bytes(*decoded);
  if (!std::ranges::equal(read->record_bytes(), record)) std::abort();
  if (read->output_count() != decoded->utxos.size()) std::abort();
  // A key, so that both signature checks run to their verdict.
  static const std::optional<core::PublicKey> key =
      node::snapshot_key_from_text(
          "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a")
          ->public_key;
  if (read->verify_signature(key) != node::verify_snapshot_signature(*decoded, key)) std::abort();
  if (!std::ranges::equal(read->record_bytes(), record)) std::abort();
}

void check_file(core::ByteSpan input) {
  check_ledger_fields(input, input, input);
  auto decoded = node::decode_snapshot_file(input);
  check_import_read(input, decoded);
  if (!decoded) return;
  check_ledger_fields(decoded->engine_ledgers, decoded->reward_ledgers,
                      decoded->chain_state_extras);
  const core::Bytes again = node::encode_snapshot_file(*decoded);
  if (again.size() > input.size()) std::abort();
  if (!std::equal(again.begin() + 32, again.end(), input.begin() + 32)) std::abort();
  (void)decoded->signing_bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const core::ByteSpan input(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    check_file(input);
    return 0;
  }
  const core::Hash checksum = core::sha256(input);
  core::Bytes file(checksum.bytes.begin(), checksum.bytes.end());
  file.insert(file.end(), input.begin(), input.end());
  check_file(file);
  return 0;
}
