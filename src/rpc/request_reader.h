// Reading the one HTTP request of a connection and taking the JSON-RPC body out of it. The
// parser is deliberately small and lenient: it knows four header fields and nothing else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rpc/request_budget.h"

namespace orvane::rpc {

inline constexpr std::size_t kReadPiece = 4096;

inline constexpr std::string_view kPayloadTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
inline constexpr std::string_view kRequestsBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 5\r\n\r\n";
inline constexpr std::string_view kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nContent-Length: 0\r\n\r\n";

// The two directions of a connection as the reader needs them.
class RpcStream {
 public:
  virtual ~RpcStream() = default;
  // Up to `buffer.size()` bytes; 0 when the peer closed, on any error and once the stream's
  // time is up.
  virtual std::size_t receive(std::span<char> buffer) = 0;
  // The whole of `bytes`, or false.
  virtual bool send_all(std::string_view bytes) = 0;
  // After a refusal written while the client may still be sending: ends the sending direction
  // and reads and drops what comes for at most `patience`, so that closing with unread bytes
  // does not reset the connection before the client has read the answer.
  virtual void drain_after_refusal(std::chrono::milliseconds patience) { (void)patience; }
};

// What the reader needs to admit a request besides its bytes.
struct RequestIntake {
  RequestByteBudget* budget = nullptr;  // nullptr: no bound
  std::string source;                   // the client's address; empty when unknown
  std::optional<std::string> token;     // the token a request must carry; nullopt: none
};

struct ReceivedRequest {
  std::string bytes;                 // everything read, header and body, in order
  std::uint64_t content_length = 0;  // last Content-Length line; 0 when absent or not a number
  bool chunked = false;              // some Transfer-Encoding line names chunked, in any case
  std::optional<std::string> authorization;  // last Authorization value, trimmed
  ByteLease held;                            // the bytes above, counted against the budget
};

// Whether the Authorization value is exactly "Bearer " and the token, compared in constant time.
bool bearer_token_matches(const std::optional<std::string>& authorization, std::string_view token);

// Reads until the header and the body it announces are complete, or until the stream gives no
// more. Once the header is in, a request without the intake's token is answered 401 before any
// more is read; the bytes of one with it go to the authenticated share. Bytes are taken from the
// budget as they arrive (those of a header within the first piece once the header tells which
// share they belong to), never for what is only announced. nullopt means the request was refused
// and its answer already written (401; 413 when too large; 503 when its share has no room for the
// bytes it sent): the caller only closes the connection. A request that never shows a whole
// header is returned as read; the caller refuses it when a token is needed.
std::optional<ReceivedRequest> read_rpc_request(RpcStream& stream,
                                                const RequestIntake& intake = {});

// The JSON-RPC body of `request_text` (the received bytes as text): what follows the first
// blank line, chunk-decoded or cut at `content_length` (never inside a character).
std::string extract_rpc_body(std::string_view request_text, bool chunked,
                             std::uint64_t content_length);

// The same without chunk decoding, as a view into `request_text`: the body of a request is
// never copied on its way to the parser. Empty when the header has no end.
std::string_view rpc_body_view(std::string_view request_text, std::uint64_t content_length = 0);

// Lenient chunked decoding of valid UTF-8 text: stops quietly at the first unusable size line,
// at a zero size or at the end of the text, keeping what was decoded.
std::string decode_chunked_body(std::string_view body_text);

}  // namespace orvane::rpc
