/*
 * Turns a client's address into the text key it is counted under, and holds the key of the request
 * being answered in a thread-local slot. A scope object fills the slot and restores it on
 * destruction, so code on that thread can ask for the client without being passed it.
 */
#include "rpc/request_source.h"

#include <utility>

#include <fmt/format.h>

namespace orvane::rpc {
namespace {

thread_local std::optional<std::string> current_source;

}  // namespace

std::string ipv4_text(const boost::asio::ip::address_v4& address) {
  const auto bytes = address.to_bytes();
  std::string text;
  text.reserve(15);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += '.';
    const unsigned value = bytes[i];
    if (value >= 100) text += static_cast<char>('0' + value / 100);
    // Tested against the whole value, so an inner zero stays: 105 gives 1, then 10 % 10 = 0, then
    // 5.
    if (value >= 10) text += static_cast<char>('0' + value / 10 % 10);
    text += static_cast<char>('0' + value % 10);
  }
  return text;
}

std::string request_source_key(const boost::asio::ip::address& client) {
  if (client.is_v4()) return ipv4_text(client.to_v4());
  const boost::asio::ip::address_v6 v6 = client.to_v6();
  if (v6.is_v4_mapped()) {
    return ipv4_text(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  }
  const auto bytes = v6.to_bytes();
  std::string key;
  for (std::size_t i = 0; i < 8; i += 2) {
    key += fmt::format("{:02x}{:02x}:", bytes[i], bytes[i + 1]);
  }
  // The loop leaves a trailing colon, so this completes the double one: 2001:db8:0:1::5 becomes
  // 2001:0db8:0000:0001::/64.
  return key + ":/64";
}

// Keeping the replaced value lets scopes nest, provided they end in reverse order on the thread
// that opened them.
RequestSourceScope::RequestSourceScope(std::optional<std::string> source)
    : previous_(std::exchange(current_source, std::move(source))) {}

RequestSourceScope::~RequestSourceScope() { current_source = std::move(previous_); }

std::optional<std::string> current_request_source() { return current_source; }

}  // namespace orvane::rpc
