// A hash for the node's in-memory hash tables whose keys come from outside (an output's recipient
// is any address a sender writes): SipHash under a key drawn at random once per process, so that
// no one can pick keys that fall into one bucket and turn each look-up into a walk. Its values
// differ from run to run: nothing stored, sent, hashed into the chain or iterated into an
// observable order may depend on them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/base/bytes.h"
#include "core/records/address.h"

namespace orvane::core {

std::uint64_t keyed_hash(ByteSpan bytes);

struct AddressKeyedHash {
  std::size_t operator()(const Address& address) const noexcept {
    return static_cast<std::size_t>(keyed_hash(address.bytes));
  }
};

}  // namespace orvane::core
