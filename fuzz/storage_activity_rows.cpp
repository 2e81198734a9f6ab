// Feeds arbitrary rows to the reader of the activity and step map entries in tree `chain_state`:
// the first byte picks a map's key name, the second how many of the remaining bytes make the
// entry key, the rest is the value. Nothing may crash, hang or over-allocate.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/detail/activity_entries.h"
#include "storage/persistence.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace storage = orvane::storage;
  if (size < 2) return 0;
  const std::string_view name =
      storage::kActivityMapKeys[data[0] % storage::kActivityMapKeys.size()];
  const std::size_t key_size = std::min<std::size_t>(data[1], size - 2);
  orvane::core::Bytes row(name.begin(), name.end());
  row.push_back('/');
  row.insert(row.end(), data + 2, data + 2 + key_size);
  const orvane::core::ByteSpan value(data + 2 + key_size, size - 2 - key_size);
  (void)storage::detail::activity_row_decodes(row, value);
  return 0;
}
