// Feeds arbitrary bytes to the decoders of the governance ledger (read from the store and from
// snapshots) and of the proposal payloads (read from blocks). Whatever decodes must re-encode at
// exactly its encoded size to bytes that decode to the same value; the ledger's queries must run
// on it. No input may crash, hang or over-allocate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "governance/governance_ledger.h"

namespace {

using namespace orvane;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class Record>
const Record* round_trip(core::ByteSpan input, Record& holder) {
  auto value = Record::from_bytes(input);
  if (!value) return nullptr;
  const core::Bytes again = value->to_bytes();
  check(again.size() == value->encoded_size());
  auto second = Record::from_bytes(again);
  check(second.has_value() && *second == *value);
  check(second->to_bytes() == again);
  holder = std::move(*value);
  return &holder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const core::ByteSpan input(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      governance::GovernanceLedger ledger;
      if (round_trip(input, ledger) != nullptr) {
        check(ledger.sorted_proposals().size() == ledger.proposals.size());
        (void)ledger.latest_passed_parameter();
      }
      break;
    }
    case 1: {
      governance::ChainProposalData proposal;
      round_trip(input, proposal);
      break;
    }
    case 2: {
      governance::TreasuryExecutionData execution;
      round_trip(input, execution);
      break;
    }
    default: (void)governance::decode_parameter_change(input); break;
  }
  return 0;
}
