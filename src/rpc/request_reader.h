// Reading the one HTTP request of a connection and taking the JSON-RPC body out of it. The
// parser is deliberately small and lenient: it knows four header fields and nothing else.
#pragma once

#include <atomic>
#include <chrono>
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
inline constexpr std::string_view kRequestsBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 5\r\n\r\n";

// What all requests being read or answered may hold together: four of the largest at once.
inline constexpr std::uint64_t kRequestBytesBudget = 4 * kMaxRequestBytes;

// The bytes held by every request in flight. A request that announces its length takes all of it
// when its header is read, and one that does not (chunked) takes its bytes as they arrive; one
// that would take the total past the limit is answered 503. So many large requests trickling in at
// once cannot take the node's memory, whatever the connection cap, and requests arriving together
// cannot each take a share and all be refused: those that fit are admitted whole.
class RequestByteBudget {
 public:
  explicit RequestByteBudget(std::uint64_t limit = kRequestBytesBudget) : limit_(limit) {}
  bool take(std::uint64_t bytes) {
    std::uint64_t held = held_.load();
    do {
      if (bytes > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return true;
  }
  void give_back(std::uint64_t bytes) { held_.fetch_sub(bytes); }
  std::uint64_t held() const { return held_.load(); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
};

// Bytes taken from a budget, given back with the request that holds them.
class ByteLease {
 public:
  ByteLease() = default;
  explicit ByteLease(RequestByteBudget* budget) : budget_(budget) {}
  ByteLease(ByteLease&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.bytes_ = 0; }
  ByteLease& operator=(ByteLease&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = other.budget_;
      bytes_ = other.bytes_;
      other.bytes_ = 0;
    }
    return *this;
  }
  ~ByteLease() { release(); }

  // Always true without a budget.
  bool take(std::uint64_t bytes) {
    if (budget_ == nullptr) return true;
    if (!budget_->take(bytes)) return false;
    bytes_ += bytes;
    return true;
  }
  // Holds at least `total` bytes in all, taking only what is not held yet.
  bool cover(std::uint64_t total) { return total <= bytes_ || take(total - bytes_); }

 private:
  void release() {
    if (budget_ != nullptr && bytes_ != 0) budget_->give_back(bytes_);
    bytes_ = 0;
  }
  RequestByteBudget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
};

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

struct ReceivedRequest {
  std::string bytes;                // everything read, header and body, in order
  std::uint64_t content_length = 0; // last Content-Length line; 0 when absent or not a number
  bool chunked = false;             // some Transfer-Encoding line names chunked, in any case
  std::optional<std::string> authorization;  // last Authorization value, trimmed
  ByteLease held;                   // the bytes above, counted against the budget
};

// Reads until the header and the body it announces are complete, or until the stream gives no
// more. nullopt means the request was refused and its answer already written (413 when too
// large, 503 when `budget` has no room for it): the caller only closes the connection.
std::optional<ReceivedRequest> read_rpc_request(RpcStream& stream, RequestByteBudget* budget = nullptr);

// The JSON-RPC body of `request_text` (the received bytes as text): what follows the first
// blank line, chunk-decoded or cut at `content_length` (never inside a character).
std::string extract_rpc_body(std::string_view request_text, bool chunked, std::uint64_t content_length);

// The same without chunk decoding, as a view into `request_text`: the body of a request is
// never copied on its way to the parser. Empty when the header has no end.
std::string_view rpc_body_view(std::string_view request_text, std::uint64_t content_length = 0);

// Lenient chunked decoding of valid UTF-8 text: stops quietly at the first unusable size line,
// at a zero size or at the end of the text, keeping what was decoded.
std::string decode_chunked_body(std::string_view body_text);

}  // namespace orvane::rpc
