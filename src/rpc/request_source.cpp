#include "rpc/request_source.h"

#include <utility>

#include <fmt/format.h>

namespace orvane::rpc {
namespace {

thread_local std::optional<std::string> current_source;

}  // namespace

std::string request_source_key(const boost::asio::ip::address& client) {
  if (client.is_v4()) return client.to_v4().to_string();
  const boost::asio::ip::address_v6 v6 = client.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  const auto bytes = v6.to_bytes();
  std::string key;
  for (std::size_t i = 0; i < 8; i += 2) {
    key += fmt::format("{:02x}{:02x}:", bytes[i], bytes[i + 1]);
  }
  return key + ":/64";
}

RequestSourceScope::RequestSourceScope(std::optional<std::string> source)
    : previous_(std::exchange(current_source, std::move(source))) {}

RequestSourceScope::~RequestSourceScope() { current_source = std::move(previous_); }

std::optional<std::string> current_request_source() { return current_source; }

}  // namespace orvane::rpc
