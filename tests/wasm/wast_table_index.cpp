// Copies a conformance script, writing out the table index 0 after table.get, table.set,
// table.size, table.grow and table.fill where the script leaves it out:
//   wast_table_index <in.wast> <out.wast>
// The wast2json of this platform (wabt 1.0.32) cannot parse those instructions without their
// index, which several scripts omit. An omitted index means table 0, so the copy is the same
// script. Names ($table.get), strings ("table.get") and written-out indices are left alone.

#include <cctype>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$';
}

std::string add_table_indices(const std::string& text) {
  static constexpr std::string_view kOps[] = {"table.get", "table.set", "table.size", "table.grow",
                                              "table.fill"};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool rewritten = false;
    if (text[i] == 't' && (i == 0 || !is_name_char(text[i - 1]))) {
      for (std::string_view op : kOps) {
        if (text.compare(i, op.size(), op) != 0) continue;
        size_t next = i + op.size();
        if (next < text.size() && is_name_char(text[next])) break;  // a longer word
        size_t k = next;
        while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
        // A parenthesis or the next instruction follows: the index is missing.
        const bool missing = k == text.size() || text[k] == '(' || text[k] == ')' ||
                             (k > next && std::islower(static_cast<unsigned char>(text[k])));
        out.append(op);
        if (missing) out.append(" 0");
        i = next;
        rewritten = true;
        break;
      }
    }
    if (!rewritten) out.push_back(text[i++]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: wast_table_index <in.wast> <out.wast>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot open " << argv[1] << "\n";
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream out(argv[2], std::ios::binary);
  out << add_table_indices(text);
  return out.good() ? 0 : 1;
}
