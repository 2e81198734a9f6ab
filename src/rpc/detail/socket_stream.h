// A connected socket as the request reader sees it: receives end at one deadline for the whole
// request, or when no byte has come for a stall period, and each answer must be taken by the
// client within a patience period.
#pragma once

#include <chrono>

#include "rpc/request_reader.h"

namespace orvane::rpc::detail {

class SocketStream final : public RpcStream {
 public:
  // `fd` stays owned by the caller. Reading ends `read_budget` after construction, or once a
  // receive has waited `stall` for a byte. With `stall_is_receive_timeout`, the socket is
  // blocking and its own receive timeout is `stall` (an accepted socket takes it from its
  // listener), so a receive that may wait the whole stall simply waits in the kernel.
  SocketStream(int fd, std::chrono::milliseconds read_budget,
               std::chrono::milliseconds write_patience,
               std::chrono::milliseconds stall = std::chrono::milliseconds::max(),
               bool stall_is_receive_timeout = false);

  std::size_t receive(std::span<char> buffer) override;
  bool send_all(std::string_view bytes) override;
  void drain_after_refusal(std::chrono::milliseconds patience) override;

 private:
  // False when `until` passed before the socket became ready or polling failed.
  bool wait_ready(short events, std::chrono::steady_clock::time_point until) const;

  int fd_;
  std::chrono::steady_clock::time_point read_deadline_;
  std::chrono::milliseconds write_patience_;
  std::chrono::milliseconds stall_;
  bool stall_is_receive_timeout_;
};

}  // namespace orvane::rpc::detail
