// A peer stream fed to the frame reader, plain and encrypted, in pieces whose sizes the input
// chooses. Whatever the bytes, the reader must yield messages or one error and never crash or
// allocate past the frame limit; and the same stream read in one piece must give the same
// messages and the same error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "network/frame.h"
#include "network/session_cipher.h"

using namespace orvane;
using namespace orvane::network;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Outcome {
  std::vector<WireMessage> messages;
  std::optional<std::string> error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Key32 session_key() {
  Key32 key{};
  key.fill(0x5A);
  return key;
}

// The input as bodies (each a length byte, then up to that many bytes) sealed under the reader's
// key and framed, so that the message decoder behind the tag sees the fuzzer's bytes too.
core::Bytes sealed_stream(core::ByteSpan input) {
  SendCipher cipher(session_key());
  core::Bytes out;
  while (!input.empty()) {
    const std::size_t n = std::min<std::size_t>(input[0], input.size() - 1);
    const core::Bytes frame = encode_frame(cipher.encrypt(input.subspan(1, n)));
    out.insert(out.end(), frame.begin(), frame.end());
    input = input.subspan(1 + n);
  }
  return out;
}

Outcome read(core::ByteSpan stream, core::ByteSpan pieces, bool encrypted, std::uint32_t limit) {
  FrameReader reader(limit);
  if (encrypted) reader.install_cipher(ReceiveCipher(session_key()));
  Outcome out;
  std::size_t at = 0;
  std::size_t piece_index = 0;
  while (at < stream.size() && !out.error) {
    std::size_t n = pieces.empty() ? stream.size() : pieces[piece_index++ % pieces.size()] + 1;
    if (n > stream.size() - at) n = stream.size() - at;
    reader.feed(stream.subspan(at, n));
    at += n;
    while (auto next = reader.next()) {
      if (!*next) {
        out.error = next->error().text;
        break;
      }
      out.messages.push_back(std::move(**next));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  // Byte 0 picks the mode (plain, encrypted as given, or encrypted with the rest sealed into
  // frames) and the frame limit, the next bytes up to the first zero give the read sizes, the
  // rest is the stream.
  const bool encrypted = bytes[0] & 1;
  const std::uint32_t limit = (bytes[0] & 2) ? kMaxPreHandshakeFrameBody : 1u << 16;
  std::size_t split = 1;
  while (split < size && bytes[split] != 0 && split < 17) ++split;
  const core::ByteSpan pieces(bytes + 1, split - 1);
  const core::ByteSpan rest(bytes + std::min(split + 1, size), size - std::min(split + 1, size));
  const core::Bytes sealed = encrypted && (bytes[0] & 4) ? sealed_stream(rest) : core::Bytes();
  const core::ByteSpan stream = sealed.empty() ? rest : core::ByteSpan(sealed);

  const Outcome pieced = read(stream, pieces, encrypted, limit);
  const Outcome whole = read(stream, {}, encrypted, limit);
  check(pieced == whole);
  return 0;
}
