#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/codec/utf8.h"

namespace orvane::core {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

struct Utf8Case {
  const char* name;
  std::string input;
  std::optional<std::size_t> valid_up_to;  // absent: the whole input is valid
  std::optional<std::size_t> error_len;
  std::string lossy;
};

// Each maximal invalid part is one replacement: a lead byte with the continuation bytes that
// could still belong to it, or a lone byte that can start nothing.
TEST(Utf8, FirstBadSequenceAndLossyTextAgree) {
  const std::string r = kReplacement;
  const Utf8Case cases[] = {
      {"empty", "", std::nullopt, std::nullopt, ""},
      {"ascii", "line\none", std::nullopt, std::nullopt, "line\none"},
      {"two and four byte forms", "\xC3\xA9\xF0\x9F\x98\x80", std::nullopt, std::nullopt,
       "\xC3\xA9\xF0\x9F\x98\x80"},
      {"lone continuation",
       "a\x80"
       "b",
       1, 1, "a" + r + "b"},
      {"never a lead byte", "\xFF", 0, 1, r},
      {"cut off at the end", "ab\xE2\x82", 2, std::nullopt, "ab" + r},
      {"cut off before ascii", "ab\xE2\x82X", 2, 2, "ab" + r + "X"},
      {"overlong", "\xC0\xAF", 0, 1, r + r},
      {"surrogate", "\xED\xA0\x80", 0, 1, r + r + r},
      {"above the last code point", "\xF4\x90\x80\x80", 0, 1, r + r + r + r},
      {"four byte form cut off", "\xF0\x9F\x98", 0, std::nullopt, r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bad = check_utf8(c.input);
    ASSERT_EQ(bad.has_value(), c.valid_up_to.has_value());
    if (bad) {
      EXPECT_EQ(bad->valid_up_to, *c.valid_up_to);
      EXPECT_EQ(bad->error_len, c.error_len);
    }
    EXPECT_EQ(lossy_utf8(c.input), c.lossy);
  }
}

}  // namespace
}  // namespace orvane::core
