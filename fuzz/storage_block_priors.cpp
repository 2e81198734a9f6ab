// Feeds arbitrary bytes to the reader of the stored block priors (what the latest blocks changed,
// kept for their undo). Priors it returns must re-encode to bytes that read back as the same
// priors; nothing may crash, hang or over-allocate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "storage/detail/block_priors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace detail = orvane::storage::detail;
  auto priors = detail::decode_block_priors(orvane::core::ByteSpan(data, size));
  if (!priors) return 0;
  auto reread = detail::decode_block_priors(detail::encode_block_priors(*priors));
  if (!reread || !(*reread == *priors)) std::abort();
  return 0;
}
