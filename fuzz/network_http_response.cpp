// A sync peer's raw HTTP answer: the response splitter, the header-line reader, the head and
// length reader of the client, the JSON-RPC result reader and the rate-limit refusal reader must
// return a value or a failure for any bytes. What the splitter returns keeps
// the body byte for byte, and every header name it returns is already lower-case and trimmed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "network/detail/http_exchange.h"
#include "network/http_client.h"
#include "network/rpc_call.h"

using namespace orvane;
using namespace orvane::network;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const core::ByteSpan raw(bytes, size);
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto response = split_http_response(raw);
  const std::size_t terminator = text.find("\r\n\r\n");
  check(response.has_value() == (terminator != std::string_view::npos));
  if (response) {
    check(response->body.size() == size - terminator - 4);
    check(std::equal(response->body.begin(), response->body.end(), bytes + terminator + 4));
    for (const auto& [name, value] : response->headers) {
      for (char c : name) check(!(c >= 'A' && c <= 'Z'));
      check(name.empty() || (name.front() != ' ' && name.back() != ' '));
      check(value.empty() || (value.front() != ' ' && value.back() != ' '));
    }
  }
  parse_header_line(text);
  (void)rpc_result_of(raw);
  if (const auto wait = rate_limit_refusal(raw)) check(*wait <= kMaxRetryAfter);
  // The head the client reads before the body: found where the splitter finds it, from any
  // starting point of the scan, and its announced length read without failing.
  const auto head = detail::response_head_length(raw, 0);
  check(head.has_value() == (terminator != std::string_view::npos));
  if (head) {
    check(*head == terminator + 4);
    check(detail::response_head_length(raw, size / 2 < terminator ? size / 2 : terminator) == head);
    (void)detail::announced_content_length(raw.first(*head));
  }
  return 0;
}
