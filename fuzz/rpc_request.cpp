// Feeds arbitrary bytes to the RPC server's request reader, in pieces whose sizes the input
// chooses, then takes the body out and answers it as a JSON-RPC call. The reader must keep within
// the size limit and return a prefix of what it was given; the body must be valid UTF-8; the
// answer must be a 200 whose JSON text agrees with the decoded call, and the quick readings and
// writings of small calls must agree with the JSON library's. Nothing may crash or hang.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/codec/utf8.h"
#include "rpc/detail/request_decode.h"
#include "rpc/detail/text.h"
#include "rpc/json_rpc.h"
#include "rpc/request_reader.h"

namespace {

using namespace orvane::rpc;

// Hands out the input in pieces of 1 to 256 bytes, the sizes taken from a cycling key.
class PieceStream final : public RpcStream {
 public:
  PieceStream(std::string_view key, std::string_view data) : key_(key), data_(data) {}
  std::size_t receive(std::span<char> buffer) override {
    if (data_.empty()) return 0;
    std::size_t want =
        key_.empty() ? buffer.size() : static_cast<unsigned char>(key_[turn_++ % key_.size()]) + 1;
    want = std::min({want, buffer.size(), data_.size()});
    std::copy_n(data_.data(), want, buffer.data());
    data_.remove_prefix(want);
    return want;
  }
  bool send_all(std::string_view bytes) override {
    sent_ += bytes.size();
    return true;
  }

 private:
  std::string_view key_;
  std::string_view data_;
  std::size_t turn_ = 0;
  std::size_t sent_ = 0;
};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t key_length =
      input.empty()
          ? 0
          : std::min<std::size_t>(static_cast<unsigned char>(input[0]) % 8, input.size() - 1);
  const std::string_view key = input.substr(input.empty() ? 0 : 1, key_length);
  const std::string_view request_bytes = input.substr(std::min(input.size(), 1 + key_length));

  PieceStream stream(key, request_bytes);
  // A small budget, so that the input can also run into it: whatever the outcome, every byte
  // taken from it is back once the request is gone. An odd key length asks for a token, which
  // the request may or may not carry.
  RequestByteBudget budget({64 << 10, 32 << 10, 16 << 10});
  const bool needs_token = key_length % 2 == 1;
  auto request = read_rpc_request(
      stream,
      {&budget, "192.0.2.1", needs_token ? std::optional<std::string>("t0k") : std::nullopt});
  if (!request) {
    check(budget.held() == 0);
    return 0;
  }
  // A request returned holds, in its lease, exactly the bytes it was read with (nothing for what
  // it only announced), in the authenticated share once it showed the token and otherwise in its
  // address's part of the open share.
  const std::uint64_t read = request->bytes.size();
  check(request->held.bytes() == read);
  check(budget.held() == read);
  const bool authenticated = needs_token && bearer_token_matches(request->authorization, "t0k");
  check(budget.held_authenticated() == (authenticated ? read : 0));
  check(budget.held_by("192.0.2.1") == (authenticated ? 0 : read));
  check(read <= kMaxRequestBytes);
  check(request_bytes.starts_with(request->bytes));

  const std::string text = orvane::core::lossy_utf8(request->bytes);
  check(!orvane::core::check_utf8(text));
  const std::string body = extract_rpc_body(text, request->chunked, request->content_length);
  check(!orvane::core::check_utf8(body));
  check(body.size() <= text.size());

  const auto decoded = RpcRequest::from_json(body);
  // A body read in the small shape gives the call the parser's tree gives.
  if (const auto small = detail::decode_small_request(body)) {
    const auto tree = detail::decode_request_tree(body);
    check(tree && tree->jsonrpc == small->jsonrpc && tree->method == small->method &&
          tree->params == small->params && tree->id == small->id &&
          tree->id_json == small->id_json);
  }
  bool dispatched = false;
  const RpcDispatch dispatch = [&](const RpcRequest& call) {
    dispatched = true;
    check(decoded && call.method == decoded->method && call.id == decoded->id);
    // Written as the tree is walked, the parameters read back as the library writes them.
    check(write_json(nlohmann::json(call.params)) == nlohmann::json(call.params).dump());
    return RpcResponse::success(call.id, nlohmann::json(call.params));
  };
  const std::string answer = answer_json_rpc(dispatch, body);
  check(dispatched == decoded.has_value());
  constexpr std::string_view kStatus = "HTTP/1.1 200 OK\r\n";
  check(answer.starts_with(kStatus));
  const auto json_start = answer.find("\r\n\r\n");
  check(json_start != std::string::npos);
  const auto tree = nlohmann::json::parse(answer.substr(json_start + 4), nullptr, false);
  check(!tree.is_discarded() && tree.is_object());
  check(tree.at("jsonrpc") == "2.0");
  // The id comes back as the caller wrote it: a string or null as such, else the number.
  const std::string& id_json = decoded ? decoded->id_json : decoded.error().id_json;
  const std::uint64_t id = decoded ? decoded->id : decoded.error().id;
  check(id_json.empty() ? tree.at("id") == id : tree.at("id") == nlohmann::json::parse(id_json));
  check(tree.at("error").is_null() == decoded.has_value());
  request.reset();
  check(budget.held() == 0 && budget.held_by("192.0.2.1") == 0);
  return 0;
}
