#include "node/daemon/detail/secret_wipe.h"

#include <string.h>

namespace orvane::node::detail {

void wipe_bytes(std::span<std::uint8_t> bytes) {
  // Not optimised away even though the bytes are dead afterwards.
  explicit_bzero(bytes.data(), bytes.size());
}

void wipe_string(std::string& text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace orvane::node::detail
