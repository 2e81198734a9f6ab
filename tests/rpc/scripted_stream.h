// A stream that hands the reader prepared pieces, one receive at a time, and keeps what the
// reader writes back, so the reading rules can be checked without sockets.
#pragma once

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "rpc/request_reader.h"

namespace orvane::rpc::testing {

class ScriptedStream final : public RpcStream {
 public:
  explicit ScriptedStream(std::vector<std::string> pieces)
      : pieces_(pieces.begin(), pieces.end()) {}

  // A receive takes at most one piece (or the part of it that fits); an empty queue reads as
  // the peer having closed.
  std::size_t receive(std::span<char> buffer) override {
    if (pieces_.empty()) return 0;
    const std::string& front = pieces_.front();
    const std::size_t n = std::min(front.size() - taken_, buffer.size());
    std::copy_n(front.begin() + static_cast<std::ptrdiff_t>(taken_), n, buffer.begin());
    taken_ += n;
    if (taken_ == front.size()) {
      pieces_.pop_front();
      taken_ = 0;
    }
    ++receives_;
    return n;
  }
  bool send_all(std::string_view bytes) override {
    sent_ += bytes;
    return true;
  }

  const std::string& sent() const { return sent_; }
  std::size_t unread_pieces() const { return pieces_.size(); }
  std::size_t receives() const { return receives_; }

 private:
  std::deque<std::string> pieces_;
  std::size_t taken_ = 0;  // bytes of the front piece already received
  std::string sent_;
  std::size_t receives_ = 0;
};

// `text` cut into pieces of `size` bytes.
inline std::vector<std::string> cut(const std::string& text, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
  return pieces;
}

}  // namespace orvane::rpc::testing
