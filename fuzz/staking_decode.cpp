// Feeds arbitrary bytes to the decoders of the staking vault (a snapshot blob and the anchor
// vault come from peers and disk) and of the stake checkpoint. Whatever decodes must re-encode,
// at exactly its encoded size, to bytes that decode to the same value, and its stake root must
// not depend on anything but the value; no input may crash, hang or over-allocate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/codec/codec.h"
#include "governance/stake_checkpoint.h"
#include "governance/staking_vault.h"

namespace {

using namespace orvane;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class Record>
const Record* round_trip(core::ByteSpan input, Record& slot) {
  auto value = core::from_bytes_plain<Record>(input);
  if (!value) return nullptr;
  const core::Bytes again = core::to_bytes(*value);
  check(again.size() == value->encoded_size());
  auto second = core::from_bytes_plain<Record>(again);
  check(second.has_value() && *second == *value);
  check(core::to_bytes(*second) == again);
  slot = std::move(*value);
  return &slot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::ByteSpan input(data, size);
  governance::StakingVault vault;
  if (const auto* v = round_trip(input, vault)) {
    const core::Hash root = v->stake_root();
    governance::StakingVault copy = *v;
    check(copy.stake_root() == root);
    (void)v->forfeits_copy();
  }
  governance::StakeCheckpoint checkpoint;
  if (const auto* c = round_trip(input, checkpoint)) (void)c->vault.stake_root();
  return 0;
}
