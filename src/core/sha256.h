// One-shot SHA-256.
#pragma once

#include "core/bytes.h"
#include "core/hash.h"

namespace orvane::core {

Hash sha256(ByteSpan data);

}  // namespace orvane::core
