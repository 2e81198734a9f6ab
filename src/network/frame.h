// Frames on a peer stream: a u32 big-endian body length, then the body (an encoded WireMessage,
// or its encrypted form once a session is installed).
//
// FrameReader is the per-connection reader state. It is fed whatever bytes the socket delivered
// and hands out whole messages, so a read interrupted by a timeout or by a write loses nothing:
// a half-read frame simply waits in the reader for the rest of its bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/base/bytes.h"
#include "network/error.h"
#include "network/frame_budget.h"
#include "network/frame_limits.h"
#include "network/session_cipher.h"
#include "network/wire_message.h"

namespace orvane::network {

// The largest body a reader accepts unless told a smaller bound (64 MiB, inclusive).
inline constexpr std::uint32_t kMaxFrameBody = 64u * 1024 * 1024;
// Undecodable frames skipped in a row on a plain stream before the stream is given up.
inline constexpr std::uint32_t kMaxResyncFrames = 512;

// The 4-byte big-endian length before a body; the length is truncated to 32 bits.
std::array<std::uint8_t, 4> frame_length_prefix(std::size_t body_length);
// Length prefix and body in one byte string.
core::Bytes encode_frame(core::ByteSpan body);

class FrameReader {
 public:
  explicit FrameReader(std::uint32_t max_body = kMaxFrameBody) : max_body_(max_body) {}

  void set_max_body(std::uint32_t max_body) { max_body_ = max_body; }
  // From now on a body's buffer is taken from `room` as it grows, and a body that finds no room
  // there is the end of the stream.
  void set_room(std::unique_ptr<FrameRoom> room) { room_ = std::move(room); }
  // From now on every body is decrypted, and a body that fails is the end of the stream.
  void install_cipher(ReceiveCipher cipher) { cipher_.emplace(std::move(cipher)); }
  bool encrypted() const { return cipher_.has_value(); }

  // Appends bytes read from the stream.
  void feed(core::ByteSpan bytes);

  // The next message of the bytes fed so far, a stream error, or nothing when more bytes are
  // needed. After an error the reader is spent and keeps returning that error.
  std::optional<NetResult<WireMessage>> next();

  // The error for a stream that failed or ended with `what` while this reader waited for bytes:
  // "read len: {}", "read data: {}" or "read resync: {}" after the part being read.
  NetError stream_failed(std::string_view what) const;

  // True when no frame is partly read (a stream that ends here ends cleanly).
  bool between_frames() const;

 private:
  enum class Phase { Length, Body, ResyncByte };

  std::optional<NetResult<WireMessage>> finish_body();
  std::size_t take(std::uint8_t* out, std::size_t wanted);
  // Capacity in the body for `size` bytes, taken from the room; false when it has none.
  bool make_room(std::size_t size);

  std::uint32_t max_body_;
  std::unique_ptr<FrameRoom> room_;
  std::optional<ReceiveCipher> cipher_;
  Phase phase_ = Phase::Length;
  std::array<std::uint8_t, 4> length_{};
  std::size_t length_have_ = 0;
  // What a body's buffer starts with; it doubles from there as bytes come.
  static constexpr std::size_t kBodyFirstReserve = std::size_t{64} * 1024;

  core::Bytes body_;
  std::size_t body_length_ = 0;  // announced by the prefix; body_ holds what has arrived
  std::uint32_t skipped_ = 0;
  core::Bytes pending_;
  std::size_t pending_pos_ = 0;
  std::optional<NetError> failed_;
};

}  // namespace orvane::network
