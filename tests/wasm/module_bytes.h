#pragma once
// Hand-assembled module bytes for decoder and validator tests: LEB128 numbers, sections and a
// one-function module, so each test states only the bytes it is about.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "fixtures/bytes.h"

namespace orvane::wasm::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes leb(uint32_t v) {
  Bytes out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
  return out;
}

using fixtures::cat;

inline Bytes section(uint8_t id, const Bytes& content) {
  return cat({{id}, leb(content.size()), content});
}

inline Bytes module_of(std::initializer_list<Bytes> sections) {
  Bytes out = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  for (const Bytes& s : sections) out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Type section with the single type [] -> [results...].
inline Bytes type_section(const Bytes& results = {}, const Bytes& params = {}) {
  return section(1, cat({{0x01, 0x60}, leb(params.size()), params, leb(results.size()), results}));
}

// One defined function of type 0: locals as (count, type) groups, then `code`, to which the
// final `end` is added. Sections listed in `before_code` sit between the function and code
// sections; `after_code` follow the code section.
inline Bytes function_module(const Bytes& results, const Bytes& locals, const Bytes& code,
                             std::initializer_list<Bytes> before_code = {},
                             std::initializer_list<Bytes> after_code = {}) {
  Bytes out = module_of({type_section(results), section(3, {0x01, 0x00})});
  for (const Bytes& s : before_code) out.insert(out.end(), s.begin(), s.end());
  const Bytes body = cat({locals, code, {0x0B}});
  const Bytes entry = cat({leb(body.size()), body});
  const Bytes code_section = section(10, cat({{0x01}, entry}));
  out.insert(out.end(), code_section.begin(), code_section.end());
  for (const Bytes& s : after_code) out.insert(out.end(), s.begin(), s.end());
  return out;
}

}  // namespace orvane::wasm::testing
