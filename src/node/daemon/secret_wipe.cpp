#include "node/daemon/detail/secret_wipe.h"

#include <string.h>

namespace orvane::node::detail {

void wipe_bytes(std::span<std::uint8_t> bytes) {
  // An empty span may carry a null pointer, which explicit_bzero must never see.
  if (bytes.empty()) return;
  // Not optimised away even though the bytes are dead afterwards.
  explicit_bzero(bytes.data(), bytes.size());
}

void wipe_string(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace orvane::node::detail
