// The network's one error type: a text composed where the failure is detected, worded as the
// node logs and reports it ("read len: ...", "auth response mismatch").
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace orvane::network {

struct NetError {
  std::string text;
  // Set when the peer refused for its request limit and asked to be left alone this long.
  std::optional<std::chrono::seconds> retry_after = std::nullopt;

  friend bool operator==(const NetError&, const NetError&) = default;
};

template <class T>
using NetResult = std::expected<T, NetError>;

inline std::unexpected<NetError> net_fail(std::string text) {
  return std::unexpected(NetError{std::move(text)});
}

}  // namespace orvane::network
