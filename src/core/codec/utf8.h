// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::core {

struct Utf8Error {
  std::size_t valid_up_to;               // offset of the first byte of the bad sequence
  std::optional<std::size_t> error_len;  // its length; absent when the input ends inside it
};

// nullopt when `bytes` is valid UTF-8, else where and how the first bad sequence fails.
std::optional<Utf8Error> check_utf8(std::string_view bytes);

// Decodes one code point at `pos` of text already known to be valid or not; on a bad sequence
// returns nullopt and leaves `pos` unchanged.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

// Every invalid sequence becomes U+FFFD, one for each maximal invalid part. ASCII bytes never
// belong to an invalid part, so line breaks keep their places relative to each other.
std::string lossy_utf8(std::string_view bytes);

}  // namespace orvane::core
