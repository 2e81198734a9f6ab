#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rpc/detail/request_decode.h"

namespace orvane::rpc::detail {
namespace {

constexpr std::array<std::string_view, 4> kFields = {"jsonrpc", "method", "params", "id"};
// Digits that always fit in 64 bits; a longer number is left to the tree decoder.
constexpr std::size_t kMostPlainDigits = 19;

// Reads the small shape left to right; every step fails on anything it does not expect, and the
// caller then gives up on the shape altogether.
class SmallReader {
 public:
  explicit SmallReader(std::string_view text) : text_(text) {}

  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool take(char c) {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool peek(char c) {
    skip_space();
    return at_ < text_.size() && text_[at_] == c;
  }
  bool at_end() {
    skip_space();
    return at_ == text_.size();
  }

  // A string of printable ASCII without quotes or escapes: its text is its bytes, and it is
  // written back as those bytes between quotes.
  std::optional<std::string_view> plain_string() {
    if (!take('"')) return std::nullopt;
    const std::size_t start = at_;
    for (; at_ < text_.size(); ++at_) {
      const unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') return text_.substr(start, at_++ - start);
      if (c < 0x20 || c > 0x7E || c == '\\') return std::nullopt;
    }
    return std::nullopt;
  }

  // Digits without a leading zero (0 itself excepted), not followed by a fraction or exponent.
  std::optional<std::uint64_t> plain_unsigned() {
    skip_space();
    const std::size_t start = at_;
    std::uint64_t value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(text_[at_] - '0');
      ++at_;
    }
    const std::size_t digits = at_ - start;
    if (digits == 0 || digits > kMostPlainDigits || (digits > 1 && text_[start] == '0'))
      return std::nullopt;
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E'))
      return std::nullopt;
    return value;
  }

  bool literal(std::string_view word) {
    skip_space();
    if (!text_.substr(at_).starts_with(word)) return false;
    at_ += word.size();
    return true;
  }

  bool starts_digit() {
    skip_space();
    return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9';
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

bool read_param(SmallReader& reader, std::vector<nlohmann::json>& params) {
  if (reader.peek('"')) {
    const auto text = reader.plain_string();
    if (!text) return false;
    params.emplace_back(std::string(*text));
  } else if (reader.starts_digit()) {
    const auto number = reader.plain_unsigned();
    if (!number) return false;
    params.emplace_back(*number);
  } else if (reader.literal("true")) {
    params.emplace_back(true);
  } else if (reader.literal("false")) {
    params.emplace_back(false);
  } else if (reader.literal("null")) {
    params.emplace_back(nullptr);
  } else {
    return false;
  }
  return true;
}

bool read_params(SmallReader& reader, std::vector<nlohmann::json>& params) {
  if (!reader.take('[')) return false;
  if (reader.take(']')) return true;
  do {
    // Held values stay within the bound while they are read, not only once the body ends.
    if (params.size() >= kMaxRequestJsonValues) return false;
    if (!read_param(reader, params)) return false;
  } while (reader.take(','));
  return reader.take(']');
}

bool read_id(SmallReader& reader, RpcRequest& request) {
  if (reader.peek('"')) {
    const auto text = reader.plain_string();
    if (!text) return false;
    request.id_json.reserve(text->size() + 2);
    request.id_json += '"';
    request.id_json += *text;
    request.id_json += '"';
    return true;
  }
  if (reader.literal("null")) {
    request.id_json = "null";
    return true;
  }
  const auto number = reader.plain_unsigned();
  if (!number) return false;
  request.id = *number;
  return true;
}

}  // namespace

std::optional<RpcRequest> decode_small_request(std::string_view body) {
  SmallReader reader(body);
  RpcRequest request;
  if (!reader.take('{')) return std::nullopt;
  std::array<bool, kFields.size()> seen{};
  if (!reader.take('}')) {
    do {
      const auto key = reader.plain_string();
      if (!key || !reader.take(':')) return std::nullopt;
      std::size_t field = 0;
      while (field < kFields.size() && kFields[field] != *key) ++field;
      if (field == kFields.size() || seen[field]) return std::nullopt;
      seen[field] = true;
      bool read = false;
      switch (field) {
        case 0:
        case 1:
          if (const auto text = reader.plain_string()) {
            (field == 0 ? request.jsonrpc : request.method) = std::string(*text);
            read = true;
          }
          break;
        case 2: read = read_params(reader, request.params); break;
        default: read = read_id(reader, request); break;
      }
      if (!read) return std::nullopt;
    } while (reader.take(','));
    if (!reader.take('}')) return std::nullopt;
  }
  if (!reader.at_end()) return std::nullopt;
  // The envelope, each field's value and each parameter are values of the request; past the
  // bound the tree decoder gives the refusal.
  std::size_t values = 1 + request.params.size();
  for (const bool field : seen) values += field ? 1 : 0;
  if (values > kMaxRequestJsonValues) return std::nullopt;
  return request;
}

}  // namespace orvane::rpc::detail
