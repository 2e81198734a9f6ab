// Reading the one HTTP request of a connection and taking the JSON-RPC body out of it. The
// parser is deliberately small and lenient: it knows four header fields and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::rpc {

inline constexpr std::size_t kReadPiece = 4096;
// Bounds both the declared Content-Length and the bytes received, header included.
inline constexpr std::uint64_t kMaxRequestBytes = 16 * 1024 * 1024;

inline constexpr std::string_view kPayloadTooLarge = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The two directions of a connection as the reader needs them.
class RpcStream {
 public:
  virtual ~RpcStream() = default;
  // Up to `buffer.size()` bytes; 0 when the peer closed, on any error and once the stream's
  // time is up.
  virtual std::size_t receive(std::span<char> buffer) = 0;
  // The whole of `bytes`, or false.
  virtual bool send_all(std::string_view bytes) = 0;
};

struct ReceivedRequest {
  std::string bytes;                // everything read, header and body, in order
  std::uint64_t content_length = 0; // last Content-Length line; 0 when absent or not a number
  bool chunked = false;             // some Transfer-Encoding line names chunked, in any case
  std::optional<std::string> authorization;  // last Authorization value, trimmed
};

// Reads until the header and the body it announces are complete, or until the stream gives no
// more. nullopt means the request was too large and the 413 answer has already been written:
// the caller only closes the connection.
std::optional<ReceivedRequest> read_rpc_request(RpcStream& stream);

// The JSON-RPC body of `request_text` (the received bytes as text): what follows the first
// blank line, chunk-decoded or cut at `content_length` (never inside a character).
std::string extract_rpc_body(std::string_view request_text, bool chunked, std::uint64_t content_length);

// Lenient chunked decoding of valid UTF-8 text: stops quietly at the first unusable size line,
// at a zero size or at the end of the text, keeping what was decoded.
std::string decode_chunked_body(std::string_view body_text);

}  // namespace orvane::rpc
