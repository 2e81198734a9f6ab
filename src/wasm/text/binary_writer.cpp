/*
 * Encodes a parsed text module as a WebAssembly binary. write_binary emits the preamble and then
 * the sections in the order the format demands, each built in a buffer of its own because its byte
 * length must precede it. Counts, indexes and lengths go through the variable-length integer
 * writers. Instruction sequences, such as bodies, offsets and initializers, arrive already encoded
 * and are copied unchanged, so indexes must be resolved beforehand.
 */
#include "wasm/text/detail/binary_writer.h"

namespace orvane::wasm::text {

namespace {

using Bytes = std::vector<uint8_t>;

void write_byte(Bytes& out, uint8_t b) { out.push_back(b); }

void write_bytes(Bytes& out, const Bytes& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_name(Bytes& out, const std::string& name) {
  // The length counts bytes, not characters, as the format requires.
  write_u32(out, static_cast<uint32_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
}

void write_type(Bytes& out, ValType t) { write_byte(out, static_cast<uint8_t>(t)); }

void write_limits(Bytes& out, const Limits& limits) {
  // The flag tells a reader whether a maximum follows: minimum 1 and maximum 2 give 01 01 02,
  // minimum 1 alone gives 00 01.
  write_byte(out, limits.max ? 0x01 : 0x00);
  write_u32(out, limits.min);
  if (limits.max) write_u32(out, *limits.max);
}

void write_table_type(Bytes& out, const TableType& t) {
  write_type(out, t.element);
  write_limits(out, t.limits);
}

void write_global_type(Bytes& out, const GlobalType& t) {
  write_type(out, t.type);
  write_byte(out, t.is_mutable ? 0x01 : 0x00);
}

void write_section(Bytes& out, uint8_t id, const Bytes& content) {
  write_byte(out, id);
  write_u32(out, static_cast<uint32_t>(content.size()));
  write_bytes(out, content);
}

// A vector section: count, then each entry; left out when empty.
template <class T, class F>
void write_vector_section(Bytes& out, uint8_t id, const std::vector<T>& entries, F write_entry) {
  if (entries.empty()) return;
  Bytes content;
  write_u32(content, static_cast<uint32_t>(entries.size()));
  for (const T& e : entries) write_entry(content, e);
  write_section(out, id, content);
}

// The flags select the layout. Bit 2 means items are expressions and not function indexes; bit 0
// means not active; bit 1 means an explicit table when active, or declarative when bit 0 is set.
void write_element(Bytes& out, const TextElement& e) {
  using Mode = ElementSegment::Mode;
  const bool indices = e.function_indices && e.type == ValType::FuncRef;
  uint8_t flags = indices ? 0 : 4;
  // The short active form implies table 0 and funcref, so another element type needs the long form
  // even for table 0. An active externref segment there gets flags 4 | 2 = 6.
  const bool explicit_table =
      e.mode == Mode::Active && (e.table != 0 || e.type != ValType::FuncRef);
  if (e.mode == Mode::Passive) flags |= 1;
  if (e.mode == Mode::Declarative) flags |= 3;
  if (explicit_table) flags |= 2;
  write_byte(out, flags);
  if (explicit_table) write_u32(out, e.table);
  if (e.mode == Mode::Active) write_bytes(out, e.offset);
  // The short active forms, flags 0 and 4, carry no kind or type byte.
  if (e.mode != Mode::Active || explicit_table) {
    if (indices) {
      write_byte(out, 0x00);  // element kind: function references
    } else {
      write_type(out, e.type);
    }
  }
  if (indices) {
    write_u32(out, static_cast<uint32_t>(e.functions.size()));
    for (uint32_t f : e.functions) write_u32(out, f);
  } else {
    write_u32(out, static_cast<uint32_t>(e.items.size()));
    for (const Code& item : e.items) write_bytes(out, item);
  }
}

void write_function_body(Bytes& out, const TextFunction& f) {
  Bytes body;
  // Locals as runs of equal types.
  uint32_t runs = 0;
  // The run count comes before the runs, so it is found in a first pass. Locals i32, i32, i64 make
  // two runs, written as 2 of i32 and 1 of i64.
  for (size_t i = 0; i < f.locals.size(); ++i)
    runs += (i == 0 || f.locals[i] != f.locals[i - 1]) ? 1 : 0;
  write_u32(body, runs);
  for (size_t i = 0; i < f.locals.size();) {
    size_t j = i;
    while (j < f.locals.size() && f.locals[j] == f.locals[i]) ++j;
    write_u32(body, static_cast<uint32_t>(j - i));
    write_type(body, f.locals[i]);
    i = j;
  }
  write_bytes(body, f.body);
  // Each body carries its own size, locals included, so a reader can skip it.
  write_u32(out, static_cast<uint32_t>(body.size()));
  write_bytes(out, body);
}

}  // namespace

// Unsigned LEB128: seven bits per byte, lowest first, with the high bit set while more follow. 300
// becomes AC 02; the do-while makes 0 a single 00 byte.
void write_u32(Bytes& out, uint32_t value) {
  do {
    uint8_t b = value & 0x7F;
    value >>= 7;
    if (value != 0) b |= 0x80;
    out.push_back(b);
  } while (value != 0);
}

void write_s64(Bytes& out, int64_t value) {
  while (true) {
    const uint8_t b = value & 0x7F;
    value >>= 7;  // arithmetic shift keeps the sign
    // Stops once the remaining bits merely repeat bit 6, which the reader extends as the sign. -64
    // fits in 40, but 64 has bit 6 set and needs a second byte: C0 00.
    const bool done = (value == 0 && (b & 0x40) == 0) || (value == -1 && (b & 0x40) != 0);
    out.push_back(done ? b : (b | 0x80));
    if (done) return;
  }
}

// Widening keeps the value, and the encoding depends only on the value, so this never takes more
// than five bytes.
void write_s32(Bytes& out, int32_t value) { write_s64(out, value); }

Bytes write_binary(const TextModule& m) {
  Bytes out = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  write_vector_section(out, 1, m.types, [](Bytes& o, const FuncType& t) {
    write_byte(o, 0x60);
    write_u32(o, static_cast<uint32_t>(t.params.size()));
    for (ValType v : t.params) write_type(o, v);
    write_u32(o, static_cast<uint32_t>(t.results.size()));
    for (ValType v : t.results) write_type(o, v);
  });
  write_vector_section(out, 2, m.imports, [](Bytes& o, const Import& i) {
    write_name(o, i.module);
    write_name(o, i.name);
    write_byte(o, static_cast<uint8_t>(i.kind));
    switch (i.kind) {
      case ExternKind::Func: write_u32(o, i.func_type); break;
      case ExternKind::Table: write_table_type(o, i.table); break;
      case ExternKind::Memory: write_limits(o, i.memory.limits); break;
      case ExternKind::Global: write_global_type(o, i.global); break;
    }
  });
  // Signatures here and bodies in section 10 both come from m.functions, so their counts and order
  // match.
  write_vector_section(out, 3, m.functions,
                       [](Bytes& o, const TextFunction& f) { write_u32(o, f.type_index); });
  write_vector_section(out, 4, m.tables, write_table_type);
  write_vector_section(out, 5, m.memories,
                       [](Bytes& o, const MemoryType& t) { write_limits(o, t.limits); });
  write_vector_section(out, 6, m.globals, [](Bytes& o, const TextGlobal& g) {
    write_global_type(o, g.type);
    write_bytes(o, g.init);
  });
  write_vector_section(out, 7, m.exports, [](Bytes& o, const Export& e) {
    write_name(o, e.name);
    write_byte(o, static_cast<uint8_t>(e.kind));
    write_u32(o, e.index);
  });
  if (m.start) {
    Bytes content;
    write_u32(content, *m.start);
    write_section(out, 8, content);
  }
  write_vector_section(out, 9, m.elements, write_element);
  // Written even with no data segments. Section 12 must stand before the code so that instructions
  // naming a data segment can be validated in one pass.
  if (m.needs_data_count) {
    Bytes content;
    write_u32(content, static_cast<uint32_t>(m.data.size()));
    write_section(out, 12, content);
  }
  write_vector_section(out, 10, m.functions, write_function_body);
  write_vector_section(out, 11, m.data, [](Bytes& o, const TextData& d) {
    // Memory 0 is implied by flag 0, and another memory needs flag 2 and its index. Passive
    // segments have no offset.
    const bool explicit_memory = d.mode == DataSegment::Mode::Active && d.memory != 0;
    write_byte(o, d.mode == DataSegment::Mode::Passive ? 0x01 : explicit_memory ? 0x02 : 0x00);
    if (explicit_memory) write_u32(o, d.memory);
    if (d.mode == DataSegment::Mode::Active) write_bytes(o, d.offset);
    write_u32(o, static_cast<uint32_t>(d.bytes.size()));
    o.insert(o.end(), d.bytes.begin(), d.bytes.end());
  });
  return out;
}

}  // namespace orvane::wasm::text
