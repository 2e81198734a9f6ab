/*
 * Turns the byte chunks a socket delivers into whole messages, and bodies into length-prefixed
 * frames for sending. feed() queues bytes in pending_; next() runs a phase machine over them,
 * reading a prefix, gathering the body and having finish_body() decrypt or decode it. On a plain
 * stream an undecodable body leads to one discarded byte and a fresh try at a prefix. next() is to
 * be repeated until it returns nothing before more is fed; the first error is kept in failed_ and
 * ends the reader.
 */
#include "network/frame.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "network/detail/log.h"

namespace orvane::network {

std::array<std::uint8_t, 4> frame_length_prefix(std::size_t body_length) {
  const auto l = static_cast<std::uint32_t>(body_length);
  // Most significant byte first: a length of 300 (0x12C) becomes 00 00 01 2C.
  return {static_cast<std::uint8_t>(l >> 24), static_cast<std::uint8_t>(l >> 16),
          static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)};
}

core::Bytes encode_frame(core::ByteSpan body) {
  core::Bytes out(4 + body.size());
  const auto prefix = frame_length_prefix(body.size());
  std::memcpy(out.data(), prefix.data(), prefix.size());
  if (!body.empty()) std::memcpy(out.data() + 4, body.data(), body.size());
  return out;
}

void FrameReader::feed(core::ByteSpan bytes) {
  // Consumed bytes are dropped only once the whole queue is used up. next() leaves it in that
  // state whenever it returns nothing; feeding earlier just lets the queue grow.
  if (pending_pos_ == pending_.size()) {
    pending_.clear();
    pending_pos_ = 0;
  }
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

std::size_t FrameReader::take(std::uint8_t* out, std::size_t wanted) {
  const std::size_t n = std::min(wanted, pending_.size() - pending_pos_);
  if (n > 0) std::memcpy(out, pending_.data() + pending_pos_, n);
  pending_pos_ += n;
  return n;
}

std::optional<NetResult<WireMessage>> FrameReader::next() {
  if (failed_) return std::unexpected(*failed_);
  for (;;) {
    switch (phase_) {
      case Phase::Length: {
        length_have_ += take(length_.data() + length_have_, 4 - length_have_);
        if (length_have_ < 4) return std::nullopt;
        length_have_ = 0;
        const std::uint32_t l = (std::uint32_t{length_[0]} << 24) |
                                (std::uint32_t{length_[1]} << 16) |
                                (std::uint32_t{length_[2]} << 8) | std::uint32_t{length_[3]};
        if (l > max_body_) {
          failed_ = NetError{fmt::format("message too large: {}", l)};
          return std::unexpected(*failed_);
        }
        // The length is the peer's word: memory is taken as the body's bytes arrive, never
        // ahead of them, so a bare prefix costs nothing.
        body_.clear();
        body_length_ = l;
        phase_ = Phase::Body;
        break;
      }
      case Phase::Body: {
        const std::size_t wanted = body_length_ - body_.size();
        const std::size_t available = std::min(wanted, pending_.size() - pending_pos_);
        // Room is secured before the insert, which would otherwise grow the buffer without
        // charging the budget.
        if (!make_room(body_.size() + available)) {
          failed_ =
              NetError{fmt::format("no room for the {}-byte frame in progress", body_length_)};
          return std::unexpected(*failed_);
        }
        body_.insert(body_.end(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_pos_),
                     pending_.begin() + static_cast<std::ptrdiff_t>(pending_pos_ + available));
        pending_pos_ += available;
        if (body_.size() < body_length_) return std::nullopt;
        phase_ = Phase::Length;
        if (auto done = finish_body()) return done;
        phase_ = Phase::ResyncByte;
        break;
      }
      case Phase::ResyncByte: {
        std::uint8_t discarded = 0;
        if (take(&discarded, 1) == 0) return std::nullopt;
        phase_ = Phase::Length;
        break;
      }
    }
  }
}

bool FrameReader::make_room(std::size_t size) {
  if (size <= body_.capacity()) return true;
  // Doubling keeps copies few, and the cap at body_length_ avoids charging for more than the frame
  // needs. For a 100,000-byte body the first bytes reserve 65,536; outgrowing that asks for
  // 131,072 and gets 100,000.
  const std::size_t grown = std::max({size, 2 * body_.capacity(), kBodyFirstReserve});
  const std::size_t capacity = std::min(grown, body_length_);
  if (room_ && !room_->hold(capacity)) return false;
  body_.reserve(capacity);
  return true;
}

// A whole body has arrived: its message, the end of the stream, or nothing when it is a bad
// frame to skip on a plain stream.
std::optional<NetResult<WireMessage>> FrameReader::finish_body() {
  core::Bytes body = std::move(body_);
  // A fresh buffer has no capacity, so the next body starts charging from zero, in step with the
  // room released below.
  body_ = core::Bytes{};
  // The body is decoded and dropped within this call; what comes of it is charged where it waits.
  if (room_) room_->release();
  if (cipher_) {
    auto plaintext = cipher_->decrypt(body);
    // A failed decryption is turned into a decode error, so both end the stream alike; there is no
    // resync once a cipher is installed.
    auto message = plaintext
                       ? WireMessage::decode(*plaintext)
                       : core::DecodeResult<WireMessage>(std::unexpected(core::DecodeError{}));
    if (!message) {
      failed_ = NetError{"encrypted frame failed to decrypt/decode"};
      return std::unexpected(*failed_);
    }
    skipped_ = 0;
    return std::move(*message);
  }
  auto message = WireMessage::decode(body);
  if (message) {
    if (skipped_ > 0) {
      p2p_log()->info("(Network) resynced after {} bytes of bad frame data", skipped_);
    }
    skipped_ = 0;
    return std::move(*message);
  }
  // Counts bad frames in a row, since a good one resets it: 512 are tolerated and the 513th ends
  // the stream.
  ++skipped_;
  if (skipped_ > kMaxResyncFrames) {
    failed_ =
        NetError{fmt::format("corrupt stream, could not resync ({} bytes scanned)", skipped_)};
    return std::unexpected(*failed_);
  }
  return std::nullopt;
}

NetError FrameReader::stream_failed(std::string_view what) const {
  switch (phase_) {
    case Phase::Length: return NetError{fmt::format("read len: {}", what)};
    case Phase::Body: return NetError{fmt::format("read data: {}", what)};
    case Phase::ResyncByte: break;
  }
  return NetError{fmt::format("read resync: {}", what)};
}

bool FrameReader::between_frames() const {
  return phase_ == Phase::Length && length_have_ == 0 && pending_pos_ == pending_.size();
}

}  // namespace orvane::network
