// The framed boxes of the informational printouts: a frame of "═" between corners, rows of a
// label and a right-aligned value closed by " ║". Widths are in display columns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::node::detail {

// One column per code point: every character the boxes use is one column wide.
std::size_t display_columns(std::string_view text);

std::string box_top(std::size_t columns);        // ╔═…═╗
std::string box_separator(std::size_t columns);  // ╠═…═╣
std::string box_bottom(std::size_t columns);     // ╚═…═╝
// "║" + text padded with spaces to columns - 1, then "║".
std::string box_title(std::string_view text, std::size_t columns);
// label, the value right-aligned in `value_columns` (a longer value is kept whole and widens the
// row), then " ║".
std::string box_row(std::string_view label, std::string_view value, std::size_t value_columns);

}  // namespace orvane::node::detail
