// Transaction bytes from peers and RPC clients. Decoding must return a transaction or a failure
// text without crashing or reserving memory on a forged count; a decoded transaction must
// re-encode to exactly the bytes it was read from, and every operation on it must be total.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/records/transaction.h"

using namespace orvane::core;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan input(data, size);
  auto wrapped = Transaction::from_bytes(input);
  auto plain = Transaction::from_bytes_plain(input);
  check(wrapped.has_value() == plain.has_value());
  if (!plain) {
    check(wrapped.error().text == "deserialize: " + plain.error().text);
    return 0;
  }
  check(*wrapped == *plain);

  const Transaction& tx = *plain;
  const Bytes again = tx.to_bytes();
  // The encoding holds no map or set, so it is canonical: the record is a prefix of the input.
  check(again.size() == tx.encoded_size());
  check(again.size() <= size);
  check(std::equal(again.begin(), again.end(), data));

  const Transaction copy = tx;
  check(copy == tx);
  check(copy.hash() == tx.hash());
  (void)tx.signing_hash();
  (void)tx.validate();
  (void)tx.is_system_contract_call();
  (void)tx.tx_type.debug();
  return 0;
}
