// A sync peer's raw HTTP answer: the response splitter, the header-line reader, the head and
// length reader of the client, the JSON-RPC result readers and the rate-limit refusal reader must
// return a value or a failure for any bytes, and the two result readers must agree. What the
// splitter returns keeps the body byte for byte, and every header name it returns is already
// lower-case and trimmed.
#include <algorithm>
#include <span>
#include <string>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/codec/json_text.h"
#include "core/codec/utf8.h"
#include "network/detail/http_exchange.h"
#include "network/http_client.h"
#include "network/rpc_call.h"
#include "network/rpc_result_scan.h"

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
  // The result found in place agrees with the one read through a whole tree: both accept the same
  // answers, and what the span holds parses (or, for a string, unescapes) to the tree's result.
  // The tree's parser alone takes a NUL byte between values for the end of the text.
  const auto tree = rpc_result_of(raw);
  const auto located = locate_rpc_result(raw);
  const std::string_view body =
      terminator == std::string_view::npos ? text : text.substr(terminator + 4);
  check(!located || tree);
  if (body.find('\0') == std::string_view::npos) check(located.has_value() == tree.has_value());
  if (located && tree) {
    const std::string span(text.substr(located->begin, located->size));
    switch (located->kind) {
      case RpcResultSpan::Kind::absent: check(tree->is_null()); break;
      case RpcResultSpan::Kind::string: {
        std::string content = span;
        content.resize(unescape_in_place(std::span<std::uint8_t>(
            reinterpret_cast<std::uint8_t*>(content.data()), content.size())));
        check(tree->is_string() &&
              tree->get_ref<const std::string&>() == core::lossy_utf8(content));
        break;
      }
      case RpcResultSpan::Kind::other: {
        const auto value = core::parse_json_text(core::lossy_utf8(span));
        check(value.has_value() && *value == *tree);
        break;
      }
    }
  }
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
