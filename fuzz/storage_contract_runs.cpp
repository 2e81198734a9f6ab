// Feeds arbitrary bytes to the reader of a block's stored record of its contract runs. A record
// it returns must re-encode to exactly the bytes it read (the layout has one form); nothing may
// crash, hang or over-allocate.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "storage/contract_runs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const orvane::core::ByteSpan bytes(data, size);
  auto runs = orvane::storage::decode_contract_runs(bytes);
  if (!runs) return 0;
  const orvane::core::Bytes again = orvane::storage::encode_contract_runs(*runs);
  if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
  return 0;
}
