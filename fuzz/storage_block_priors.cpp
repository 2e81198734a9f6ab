// Feeds arbitrary bytes to the readers of the stored block priors (what the latest blocks changed,
// kept for their undo): the whole value of the earlier layout, and one height's row, contract
// priors included. Priors either returns must re-encode to bytes that read back as the same
// priors; nothing may crash, hang or over-allocate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "storage/detail/block_priors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace detail = orvane::storage::detail;
  const orvane::core::ByteSpan bytes(data, size);
  if (auto priors = detail::decode_block_priors(bytes)) {
    auto reread = detail::decode_block_priors(detail::encode_block_priors(*priors));
    if (!reread || !(*reread == *priors)) std::abort();
  }
  if (auto row = detail::decode_block_priors_row(bytes)) {
    auto reread = detail::decode_block_priors_row(detail::encode_block_priors_row(*row));
    if (!reread || !(*reread == *row)) std::abort();
  }
  return 0;
}
