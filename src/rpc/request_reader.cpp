#include "rpc/request_reader.h"

#include <algorithm>
#include <array>

#include <openssl/crypto.h>

#include "core/codec/utf8.h"
#include "rpc/detail/text.h"

namespace orvane::rpc {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kLastChunkBareLf = "0\r\n\n";

struct HeaderFields {
  std::uint64_t content_length = 0;
  bool chunked = false;
  bool expect_continue = false;
  std::optional<std::string> authorization;
};

std::string_view after_first_colon(std::string_view line) {
  const auto colon = line.find(':');
  return line.substr(colon + 1);
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` with its ASCII letters lowered begins with / contains `lower` (lower-case
// ASCII), without making the lowered copy.
bool starts_with_lowered(std::string_view text, std::string_view lower) {
  if (text.size() < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (lower_ascii(text[i]) != lower[i]) return false;
  }
  return true;
}

bool contains_lowered(std::string_view text, std::string_view lower) {
  for (std::size_t at = 0; at + lower.size() <= text.size(); ++at) {
    if (starts_with_lowered(text.substr(at), lower)) return true;
  }
  return false;
}

// The header lines before the blank line; the request line matches none of the rules.
HeaderFields parse_header_fields(std::string_view header_text) {
  HeaderFields fields;
  bool request_line = true;
  while (!header_text.empty() || request_line) {
    const auto newline = header_text.find('\n');
    std::string_view line = header_text.substr(0, newline);
    header_text =
        newline == std::string_view::npos ? std::string_view() : header_text.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (request_line) {
      request_line = false;
      continue;
    }
    if (starts_with_lowered(line, "content-length:")) {
      fields.content_length =
          detail::parse_unsigned(detail::trim_white_space(after_first_colon(line)), 10).value_or(0);
    } else if (starts_with_lowered(line, "expect:") && contains_lowered(line, "100-continue")) {
      fields.expect_continue = true;
    } else if (starts_with_lowered(line, "transfer-encoding:") &&
               contains_lowered(line, "chunked")) {
      fields.chunked = true;
    } else if (starts_with_lowered(line, "authorization:")) {
      fields.authorization = std::string(detail::trim_white_space(after_first_colon(line)));
    }
  }
  return fields;
}

std::size_t skip_line_breaks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) ++pos;
  return pos;
}

}  // namespace

bool bearer_token_matches(const std::optional<std::string>& authorization, std::string_view token) {
  if (!authorization) return false;
  const std::string expected = "Bearer " + std::string(token);
  // Only the length can be learnt from the timing, never how much of the token matched.
  return authorization->size() == expected.size() &&
         CRYPTO_memcmp(authorization->data(), expected.data(), expected.size()) == 0;
}

std::optional<ReceivedRequest> read_rpc_request(RpcStream& stream, const RequestIntake& intake) {
  ReceivedRequest request;
  request.held = ByteLease(intake.budget, intake.source);
  std::string& buffer = request.bytes;
  std::optional<std::size_t> header_end;  // byte offset of the first "\r\n\r\n"
  // Each search starts where a match could first involve bytes it has not seen, so a request
  // that trickles in costs one pass over its bytes, not one per receive.
  std::size_t header_scan_from = 0;
  std::size_t marker_scan_from = 0;
  std::array<char, kReadPiece> piece;
  const auto busy = [&] {
    stream.send_all(kRequestsBusy);
    return std::nullopt;
  };

  for (;;) {
    if (!header_end) {
      const auto found = std::string_view(buffer).find(kHeaderEnd, header_scan_from);
      if (found != std::string_view::npos) {
        header_end = found;
        marker_scan_from = found + kHeaderEnd.size();
        // The rules match ASCII only, but the lines are read as text like the rest of the request;
        // only a header with broken sequences is copied to be repaired.
        const std::string_view header = std::string_view(buffer).substr(0, found);
        HeaderFields fields = core::check_utf8(header)
                                  ? parse_header_fields(core::lossy_utf8(header))
                                  : parse_header_fields(header);
        request.content_length = fields.content_length;
        request.chunked = fields.chunked;
        request.authorization = std::move(fields.authorization);
        // A stranger is turned away on its header, before its body costs anything.
        if (intake.token) {
          if (!bearer_token_matches(request.authorization, *intake.token)) {
            stream.send_all(kUnauthorized);
            return std::nullopt;
          }
          if (!request.held.authenticate()) return busy();
        }
        if (request.content_length > kMaxRequestBytes) {
          stream.send_all(kPayloadTooLarge);
          return std::nullopt;
        }
        // The header's own piece is now counted where it belongs.
        if (!request.held.cover(buffer.size())) return busy();
        // A failed interim answer changes nothing: the client may have sent the body anyway.
        if (fields.expect_continue) stream.send_all(kContinue);
      } else {
        header_scan_from =
            buffer.size() >= kHeaderEnd.size() - 1 ? buffer.size() - (kHeaderEnd.size() - 1) : 0;
      }
    }
    if (header_end) {
      if (request.chunked) {
        const std::string_view fresh = std::string_view(buffer).substr(marker_scan_from);
        if (fresh.find(kLastChunk) != std::string_view::npos ||
            fresh.find(kLastChunkBareLf) != std::string_view::npos) {
          return request;
        }
        const std::size_t overlap = kLastChunk.size() - 1;
        marker_scan_from =
            std::max(marker_scan_from, buffer.size() >= overlap ? buffer.size() - overlap : 0);
      } else if (request.content_length == 0 ||
                 buffer.size() - (*header_end + kHeaderEnd.size()) >= request.content_length) {
        return request;
      }
    }
    const std::size_t got = stream.receive(piece);
    if (got == 0) {
      if (!request.held.cover(buffer.size())) return busy();
      return request;
    }
    // A request too large is its own fault, whatever room is left.
    if (buffer.size() + got > kMaxRequestBytes) {
      stream.send_all(kPayloadTooLarge);
      return std::nullopt;
    }
    // Until its header says which share a request belongs to, its first piece is not counted:
    // the connection cap bounds those pieces, and a token holder's header comes in one.
    const bool first_piece = !header_end && buffer.size() + got <= kReadPiece;
    if (!first_piece && !request.held.cover(buffer.size() + got)) return busy();
    buffer.append(piece.data(), got);
  }
}

std::string_view rpc_body_view(std::string_view request_text, std::uint64_t content_length) {
  const auto header_end = request_text.find(kHeaderEnd);
  if (header_end == std::string_view::npos) return {};
  std::string_view body = request_text.substr(header_end + kHeaderEnd.size());
  if (content_length > 0 && body.size() > content_length) {
    auto cut = static_cast<std::size_t>(content_length);
    // A cut inside a character keeps the whole characters before it.
    while (!detail::is_char_boundary(body, cut)) --cut;
    body = body.substr(0, cut);
  }
  return body;
}

std::string extract_rpc_body(std::string_view request_text, bool chunked,
                             std::uint64_t content_length) {
  if (chunked) return decode_chunked_body(rpc_body_view(request_text));
  return std::string(rpc_body_view(request_text, content_length));
}

std::string decode_chunked_body(std::string_view body) {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    if (!detail::is_char_boundary(body, pos)) break;
    const auto line_end = body.find_first_of("\r\n", pos);
    if (line_end == std::string_view::npos) break;
    std::string_view size_line = body.substr(pos, line_end - pos);
    size_line = size_line.substr(0, size_line.find(';'));
    const auto size = detail::parse_unsigned(detail::trim_white_space(size_line), 16);
    if (!size || *size == 0) break;
    const std::size_t data_start = skip_line_breaks(body, line_end);
    const std::size_t left = body.size() - data_start;
    const bool reaches_end = *size >= left;
    const std::size_t data_end =
        reaches_end ? body.size() : data_start + static_cast<std::size_t>(*size);
    if (detail::is_char_boundary(body, data_start) && detail::is_char_boundary(body, data_end)) {
      out.append(body.substr(data_start, data_end - data_start));
    }
    if (reaches_end) break;
    pos = skip_line_breaks(body, data_end);
  }
  return out;
}

}  // namespace orvane::rpc
