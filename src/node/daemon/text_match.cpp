/*
 * Folds text byte by byte for matching: ASCII capitals and the Kelvin sign become lower case, and
 * other bytes pass unchanged.
 */
#include "node/daemon/detail/text_match.h"

namespace orvane::node::detail {

std::string fold_for_match(std::string_view text) {
  constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
  std::string folded;
  folded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, kKelvinSign.size()) == kKelvinSign) {
      folded.push_back('k');
      // The loop's ++i skips the sign's third byte.
      i += kKelvinSign.size() - 1;
      continue;
    }
    const char c = text[i];
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return folded;
}

}  // namespace orvane::node::detail
