// Readable failure messages for expectations on RpcError.
#pragma once

#include <ostream>

#include "rpc/json_rpc.h"

namespace orvane::rpc {

inline void PrintTo(const RpcError& error, std::ostream* out) {
  *out << error.code << " " << error.message;
}

}  // namespace orvane::rpc
