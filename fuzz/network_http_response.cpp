// A sync peer's raw HTTP answer: the response splitter, the header-line reader and the JSON-RPC
// result reader must return a value or a failure for any bytes. What the splitter returns keeps
// the body byte for byte, and every header name it returns is already lower-case and trimmed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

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
  return 0;
}
