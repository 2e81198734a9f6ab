// Case folding for matching typed names against fixed ASCII words.
#pragma once

#include <string>
#include <string_view>

namespace orvane::node::detail {

// The text lower-cased as full Unicode lower-casing would, as far as that can decide a match
// with an ASCII word: ASCII letters fold, and so does KELVIN SIGN (U+212A), the one other
// character whose lower-case form is an ASCII letter ('k'). Every other byte stays, so a text
// holding any other non-ASCII character matches no ASCII word, exactly as with full folding.
std::string fold_for_match(std::string_view text);

}  // namespace orvane::node::detail
