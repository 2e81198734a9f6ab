/*
 * Builds the lines of a text box, measuring in displayed columns because its border characters
 * take several bytes each.
 */
#include "node/daemon/detail/box_text.h"

namespace orvane::node::detail {

namespace {

std::string frame(std::string_view left, std::string_view right, std::size_t columns) {
  std::string line(left);
  // Counting starts at 2 for the two corners: 10 columns give 8 bars.
  for (std::size_t i = 2; i < columns; ++i) line += "═";
  line += right;
  return line;
}

}  // namespace

std::size_t display_columns(std::string_view text) {
  std::size_t columns = 0;
  for (const char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each code point counts
    // as one column.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++columns;
  }
  return columns;
}

std::string box_top(std::size_t columns) { return frame("╔", "╗", columns); }
std::string box_separator(std::size_t columns) { return frame("╠", "╣", columns); }
std::string box_bottom(std::size_t columns) { return frame("╚", "╝", columns); }

std::string box_title(std::string_view text, std::size_t columns) {
  std::string line = "║";
  line += text;
  // Stops one column short for the right border; longer text pushes that border out.
  for (std::size_t used = 1 + display_columns(text); used + 1 < columns; ++used) line += ' ';
  line += "║";
  return line;
}

std::string box_row(std::string_view label, std::string_view value, std::size_t value_columns) {
  std::string line(label);
  // Padding before the value aligns it right.
  for (std::size_t width = display_columns(value); width < value_columns; ++width) line += ' ';
  line += value;
  line += " ║";
  return line;
}

}  // namespace orvane::node::detail
