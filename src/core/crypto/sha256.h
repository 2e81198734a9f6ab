// One-shot SHA-256.
#pragma once

#include "core/base/bytes.h"
#include "core/crypto/hash.h"

namespace orvane::core {

Hash sha256(ByteSpan data);

}  // namespace orvane::core
