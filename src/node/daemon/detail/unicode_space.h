// The white space an operator's pasted text may carry: the characters of Unicode's White_Space
// property, recognised in UTF-8 bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane::node::detail {

// The byte length of the white-space character that starts at `pos`, or 0 when none does.
std::size_t space_length_at(std::string_view text, std::size_t pos);

// The text without the white space at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace orvane::node::detail
