// Feeds arbitrary bytes to the reader of a stored block's admission record. A record it returns
// must re-encode to exactly the bytes it read (the layout has one form); nothing may crash, hang
// or over-allocate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "storage/detail/admission_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace detail = orvane::storage::detail;
  const orvane::core::ByteSpan bytes(data, size);
  auto record = detail::decode_admission_record(bytes);
  if (!record) return 0;
  const orvane::core::Bytes again = detail::encode_admission_record(*record);
  if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
  return 0;
}
