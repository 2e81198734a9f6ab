// Feeds arbitrary bytes to the reader of stored blocks, which tries the current layout and falls
// back to the older one. A block it returns must re-encode to a current block that reads back
// equal; the older reader alone must never crash, hang or over-allocate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/records/legacy_layout.h"

namespace {

using namespace orvane::core;

void check(bool ok) {
  if (!ok) std::abort();
}

Transaction convert(LegacyTransaction&& tx) {
  auto kind = tx.tx_type.carried_over();
  check(kind.has_value() || tx.tx_type.kind == LegacyTransactionType::Kind::ContractDeployment ||
        tx.tx_type.kind == LegacyTransactionType::Kind::ContractExecution ||
        tx.tx_type.kind == LegacyTransactionType::Kind::Stake);
  if (kind) check(kind->index() == tx.tx_type.current_index());
  return std::move(tx).into_transaction(kind.value_or(TransactionType{}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan input(data, size);
  Reader reader(input);
  (void)LegacyBlock::decode(reader);

  auto block = decode_stored_block(input, convert);
  if (!block) return 0;
  const Bytes current = to_bytes(*block);
  check(current.size() == block->encoded_size());
  auto again = Block::from_bytes_plain(current);
  check(again.has_value() && *again == *block);
  return 0;
}
