// Hostile bytes into the engine snapshot importer: it may not crash, a refused blob must leave
// the engine exactly as it was, and an accepted one must export again to the state it decoded
// (lists rebuilt as ordered maps, so repeated or unordered addresses collapse).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "consensus/engine.h"
#include "consensus/snapshot.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::ByteSpan input(data, size);
  auto engine = consensus::ConsensusEngine::make(consensus::ConsensusConfig{});
  engine.validator_registry[core::Address::account_from_payload(core::AddressPayload{7})] =
      consensus::ValidatorEntry{1, 900, 3};
  engine.current_height = 5;
  const core::Bytes before = engine.export_snapshot_state();

  const auto decoded = core::from_bytes_plain<consensus::EngineSnapshotState>(input);
  const auto imported = engine.import_snapshot_state(input);
  if (size == 0) {
    if (!imported || engine.export_snapshot_state() != before) std::abort();
    return 0;
  }
  if (decoded.has_value() != imported.has_value()) std::abort();
  if (!imported) {
    if (engine.export_snapshot_state() != before || engine.current_epoch != 0) std::abort();
    return 0;
  }
  if (engine.current_height != decoded->current_height) std::abort();
  if (engine.current_epoch != decoded->current_height / 12) std::abort();
  const core::Bytes exported = engine.export_snapshot_state();
  auto again = core::from_bytes_plain<consensus::EngineSnapshotState>(exported);
  if (!again || again->encoded_size() != exported.size()) std::abort();
  auto copy = engine.clone();
  if (!copy.import_snapshot_state(exported) || copy.export_snapshot_state() != exported) {
    std::abort();
  }
  return 0;
}
