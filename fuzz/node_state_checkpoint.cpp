// Feeds arbitrary bytes to the readers of the state checkpoint a start-up takes from the store:
// with a first byte of 0 the rest is a whole stored value (checksum, record, version), otherwise
// it is a chain-state image to install, which the checksum would keep a fuzzer from reaching. An
// image that installs must encode again to bytes that install as the same state; nothing may
// crash, hang or over-allocate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/runtime/state_checkpoint.h"
#include "storage/chain_state.h"
#include "storage/state_image.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const core::ByteSpan rest(data + 1, size - 1);
  core::ByteSpan image = rest;
  std::optional<node::StateCheckpoint> checkpoint;
  if (data[0] == 0) {
    auto decoded = node::decode_state_checkpoint(rest);
    if (!decoded) return 0;
    checkpoint = std::move(*decoded);
    image = checkpoint->chain_state;
  }
  storage::ChainState state;
  if (!storage::install_state_image(state, image)) return 0;
  const core::Bytes again = storage::encode_state_image(state);
  storage::ChainState reread;
  if (!storage::install_state_image(reread, again)) std::abort();
  if (storage::encode_state_image(reread) != again) std::abort();
  return 0;
}
