/*
 * Turns the bytes of a binary module into a Module, stopping at the first malformed part or
 * feature that is switched off. After the header, the input is cut into sections, and each gets a
 * reader bounded to its own bytes, so a section can neither read into the next nor leave bytes
 * over. The section readers append to one shared Module and rely on the order enforced between
 * them: function bodies are matched to functions declared earlier, and some instructions need a
 * data count already seen. Totals that a missing section would leave unequal are compared at the
 * end. Indices are stored as read, without a check that they name something.
 */
#include "wasm/decoder.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wasm/binary_reader.h"
#include "wasm/detail/instruction_reader.h"

namespace orvane::wasm {
namespace {

// Error text for readers bounded to a section or function body, to tell an overrun there from the
// end of the whole input.
constexpr const char* kSectionEnd = "unexpected end of section or function";
constexpr std::array<uint8_t, 4> kMagic = {0x00, 0x61, 0x73, 0x6D};
constexpr std::array<uint8_t, 4> kVersion = {0x01, 0x00, 0x00, 0x00};

enum SectionId : uint8_t {
  kCustom = 0,
  kType = 1,
  kImport = 2,
  kFunction = 3,
  kTable = 4,
  kMemory = 5,
  kGlobal = 6,
  kExport = 7,
  kStart = 8,
  kElement = 9,
  kCode = 10,
  kData = 11,
  kDataCount = 12,
  // Known only so that run() can refuse it with its own message; it has no rank.
  kTag = 13,
};

// Position of each known section in the required order; the data count section sits between
// the element and code sections although its id is larger.
int section_rank(uint8_t id) {
  switch (id) {
    case kType: return 1;
    case kImport: return 2;
    case kFunction: return 3;
    case kTable: return 4;
    case kMemory: return 5;
    case kGlobal: return 6;
    case kExport: return 7;
    case kStart: return 8;
    case kElement: return 9;
    case kDataCount: return 10;
    case kCode: return 11;
    case kData: return 12;
    // Real ranks start at 1, so 0 is free to mean an unknown id.
    default: return 0;
  }
}

// Names must be well-formed UTF-8: shortest-form sequences of scalar values (no surrogates, at
// most U+10FFFF).
bool is_valid_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    uint32_t code = 0;
    // The smallest code point that needs this length. It exposes overlong forms: C0 80 decodes to
    // 0, below the 0x80 a two-byte sequence must reach.
    uint32_t min = 0;
    if ((b & 0xE0) == 0xC0) {
      length = 2, code = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3, code = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4, code = b & 0x07, min = 0x10000;
    } else {
      // A stray continuation byte (80 to BF) or a lead byte from F8 up.
      return false;
    }
    // A sequence cut off by the end of the name. `i` is below the size here, so the subtraction
    // cannot wrap.
    if (s.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const uint8_t c = s[i + k];
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. E2 82 AC starts with 2, becomes 0x82, then 0x20AC.
      code = (code << 6) | (c & 0x3F);
    }
    // The range tests need the finished value: ED A0 80 gives 0xD800, a surrogate, and F4 90 80 80
    // gives 0x110000, just above the limit.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// read_count() has already held the length to the bytes left, and the bytes are checked before
// they are copied. An empty name is accepted.
Result<std::string> read_name(BinaryReader& r) {
  ORVANE_TRY_ASSIGN(length, r.read_count());
  ORVANE_TRY_ASSIGN(bytes, r.read_bytes(length));
  if (!is_valid_utf8(bytes)) return fail("malformed UTF-8 encoding");
  return std::string(bytes.begin(), bytes.end());
}

// Reads a flags byte, the minimum and, if announced, the maximum: 01 01 02 gives min 1 and max 2.
// The two are not compared with each other here.
Result<Limits> read_limits(BinaryReader& r) {
  ORVANE_TRY_ASSIGN(flags, r.read_u8());
  switch (flags) {
    case 0x00:
    case 0x01: break;
    case 0x02:
    case 0x03: return fail("shared memories (threads) are not enabled");
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07: return fail("64-bit memories are not enabled");
    default: return fail("malformed limits flags");
  }
  Limits limits;
  ORVANE_TRY_ASSIGN(min, r.read_u32());
  limits.min = min;
  // With flags 0x00 no maximum follows, and `limits.max` keeps its default.
  if (flags == 0x01) {
    ORVANE_TRY_ASSIGN(max, r.read_u32());
    limits.max = max;
  }
  return limits;
}

Result<TableType> read_table_type(BinaryReader& r) {
  TableType t;
  ORVANE_TRY_ASSIGN(element, read_reference_type(r));
  t.element = element;
  ORVANE_TRY_ASSIGN(limits, read_limits(r));
  t.limits = limits;
  return t;
}

Result<GlobalType> read_global_type(BinaryReader& r) {
  GlobalType t;
  ORVANE_TRY_ASSIGN(type, read_value_type(r));
  t.type = type;
  ORVANE_TRY_ASSIGN(mutability, r.read_u8());
  // Only 0 and 1 are encodings of mutability; another byte is malformed rather than true.
  if (mutability > 1) return fail("malformed mutability");
  t.is_mutable = mutability == 1;
  return t;
}

// The kind of constant expression an instruction starts, if it is one that may stand there.
std::optional<ConstExpr::Kind> constant_kind(const Instruction& ins) {
  switch (static_cast<Op>(ins.opcode)) {
    case Op::i32_const: return ConstExpr::Kind::I32Const;
    case Op::i64_const: return ConstExpr::Kind::I64Const;
    case Op::f32_const: return ConstExpr::Kind::F32Const;
    case Op::f64_const: return ConstExpr::Kind::F64Const;
    case Op::ref_null: return ConstExpr::Kind::RefNull;
    case Op::ref_func: return ConstExpr::Kind::RefFunc;
    case Op::global_get: return ConstExpr::Kind::GlobalGet;
    default: return std::nullopt;
  }
}

// Arithmetic that the extended constant expressions proposal allows. It is recognised only so that
// read_const_expr() can name the feature that is off.
bool is_extended_constant_instruction(const Instruction& ins) {
  return ins.is(Op::i32_add) || ins.is(Op::i32_sub) || ins.is(Op::i32_mul) || ins.is(Op::i64_add) ||
         ins.is(Op::i64_sub) || ins.is(Op::i64_mul);
}

// A constant expression is exactly one constant instruction and `end`. Anything longer is
// refused here, with the reason a type checker would give.
Result<ConstExpr> read_const_expr(BinaryReader& r) {
  Instruction ins;
  ORVANE_TRY(read_instruction(r, ins));
  if (ins.is(Op::end)) return fail("type mismatch");  // produces no value
  ConstExpr e;
  const std::optional<ConstExpr::Kind> kind = constant_kind(ins);
  bool constant = kind.has_value();
  bool extended = is_extended_constant_instruction(ins);
  if (kind) {
    e.kind = *kind;
    // Only the low 32 bits are kept, so an i32 of -1 is stored as 0xFFFFFFFF without sign bits
    // above it.
    if (ins.immediate == Immediate::I32) e.bits = static_cast<uint32_t>(ins.bits);
    if (ins.immediate == Immediate::I64 || ins.immediate == Immediate::F32 ||
        ins.immediate == Immediate::F64)
      e.bits = ins.bits;
    if (ins.immediate == Immediate::FuncIdx || ins.immediate == Immediate::GlobalIdx)
      e.index = ins.index;
    if (ins.immediate == Immediate::RefType) e.ref_type = ins.type;
  }
  // The first instruction is already counted. `e` describes that one alone, which is enough
  // because a count other than 1 is refused below.
  uint32_t count = 1;
  // Reads on to `end` even when the outcome is settled, so that a malformed instruction is
  // reported first and the flags cover the whole expression.
  for (;;) {
    ORVANE_TRY(read_instruction(r, ins));
    if (ins.is(Op::end)) break;
    ++count;
    constant = constant && constant_kind(ins).has_value();
    extended = extended || is_extended_constant_instruction(ins);
  }
  // The order picks the message. Two i32.const and an i32.add report the disabled feature, a lone
  // local.get is not constant, and two i32.const without an operator are a type mismatch.
  if (extended) return fail("extended constant expressions are not enabled");
  if (!constant) return fail("constant expression required");
  if (count != 1) return fail("type mismatch");
  return e;
}

// Good for one run: the module is built up in a member and moved out at the end.
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> bytes) : reader_(bytes) {}

  Result<Module> run() {
    ORVANE_TRY(read_header());
    int last_rank = 0;
    while (!reader_.at_end()) {
      ORVANE_TRY_ASSIGN(id, reader_.read_u8());
      ORVANE_TRY_ASSIGN(size, reader_.read_u32());
      // Tested before sub_reader() so that an oversized section is reported as a bad length, not
      // as an unexpected end.
      if (size > reader_.remaining()) return fail("length out of bounds");
      ORVANE_TRY_ASSIGN(section, reader_.sub_reader(size, kSectionEnd));
      if (id == kTag) return fail("exception handling is not enabled: tag section");
      // Custom sections may stand anywhere and repeat, so they neither undergo the order check nor
      // change `last_rank`.
      if (id != kCustom) {
        const int rank = section_rank(id);
        if (rank == 0) return fail("malformed section id");
        // Equal ranks catch only a repeat with no other ranked section between. Type, import, type
        // falls to the next test, since rank 1 is below 2.
        if (rank == last_rank) return fail("multiple sections with id " + std::to_string(id));
        if (rank < last_rank) return fail("unexpected content after last section");
        last_rank = rank;
      }
      ORVANE_TRY(read_section(id, section));
      // The section's contents ended before its declared size did.
      if (!section.at_end()) return fail("section size mismatch");
    }
    // read_code() compares these too, but it never runs when the code section is absent. Then
    // `code_entries_` is still 0, and declared functions without bodies fail here.
    if (declared_functions_ != code_entries_)
      return fail("function and code section have inconsistent lengths");
    // Has to wait for the end, because the data section may be absent and then counts as 0
    // segments. A module without a data count passes.
    if (module_.data_count && *module_.data_count != module_.data.size())
      return fail("data count and data section have inconsistent lengths");
    // A member is not moved implicitly on return, so without std::move the whole module would be
    // copied.
    return std::move(module_);
  }

 private:
  Result<void> read_header() {
    // A failed read is treated like wrong bytes, so input of three bytes reports a missing magic
    // header.
    auto magic = reader_.read_bytes(4);
    if (!magic || !std::equal(magic->begin(), magic->end(), kMagic.begin()))
      return fail("magic header not detected");
    auto version = reader_.read_bytes(4);
    if (!version || !std::equal(version->begin(), version->end(), kVersion.begin()))
      return fail("unknown binary version");
    return {};
  }

  Result<void> read_section(uint8_t id, BinaryReader& r) {
    switch (id) {
      case kCustom: return read_custom(r);
      case kType: return read_types(r);
      case kImport: return read_imports(r);
      case kFunction: return read_functions(r);
      case kTable: return read_tables(r);
      case kMemory: return read_memories(r);
      case kGlobal: return read_globals(r);
      case kExport: return read_exports(r);
      case kStart: return read_start(r);
      case kElement: return read_elements(r);
      case kDataCount: return read_data_count(r);
      case kCode: return read_code(r);
      case kData: return read_data(r);
      // run() has already turned away ids without a rank, so this only completes the switch.
      default: return fail("malformed section id");
    }
  }

  Result<void> read_custom(BinaryReader& r) {
    CustomSection custom;
    ORVANE_TRY_ASSIGN(name, read_name(r));
    custom.name = std::move(name);
    // What follows the name is opaque payload. Taking all of it leaves the section reader at its
    // end, as run() requires.
    ORVANE_TRY_ASSIGN(bytes, r.read_bytes(r.remaining()));
    custom.bytes.assign(bytes.begin(), bytes.end());
    module_.custom_sections.push_back(std::move(custom));
    return {};
  }

  // Shared by parameters and results; `what` is the noun for the message. The limit is tested
  // before the reserve, so an excessive count allocates nothing for types.
  Result<std::vector<ValType>> read_value_types(BinaryReader& r, uint32_t limit, const char* what) {
    ORVANE_TRY_ASSIGN(count, r.read_count());
    if (count > limit)
      return fail("function type with " + std::to_string(count) + " " + what +
                  " exceeds the limit of " + std::to_string(limit));
    std::vector<ValType> types;
    types.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      ORVANE_TRY_ASSIGN(t, read_value_type(r));
      types.push_back(t);
    }
    return types;
  }

  Result<void> read_types(BinaryReader& r) {
    ORVANE_TRY_ASSIGN(count, r.read_count());
    module_.types.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      ORVANE_TRY_ASSIGN(form, r.read_u8());
      // These forms belong to the garbage collection proposal. They are refused like other bytes,
      // only with a message that names the feature.
      if (form == 0x5E || form == 0x5F || form == 0x50 || form == 0x4F || form == 0x4E)
        return fail("garbage collection is not enabled: only function types are allowed");
      if (form != 0x60) return fail("malformed function type");
      FuncType type;
      ORVANE_TRY_ASSIGN(params, read_value_types(r, kMaxFunctionParams, "parameters"));
      ORVANE_TRY_ASSIGN(results, read_value_types(r, kMaxFunctionResults, "results"));
      type.params = std::move(params);
      type.results = std::move(results);
      module_.types.push_back(std::move(type));
    }
    return {};
  }

  Result<void> read_imports(BinaryReader& r) {
    // An import takes at least four bytes: two empty names, the kind and one byte of description.
    // This bounds the reserve below by the section's size.
    ORVANE_TRY_ASSIGN(count, r.read_count(4));
    module_.imports.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      Import import;
      ORVANE_TRY_ASSIGN(module_name, read_name(r));
      ORVANE_TRY_ASSIGN(field_name, read_name(r));
      import.module = std::move(module_name);
      import.name = std::move(field_name);
      ORVANE_TRY_ASSIGN(kind, r.read_u8());
      switch (kind) {
        case 0x00: {
          import.kind = ExternKind::Func;
          ORVANE_TRY_ASSIGN(type_index, r.read_u32());
          import.func_type = type_index;
          break;
        }
        case 0x01: {
          import.kind = ExternKind::Table;
          ORVANE_TRY_ASSIGN(table, read_table_type(r));
          import.table = table;
          break;
        }
        case 0x02: {
          import.kind = ExternKind::Memory;
          ORVANE_TRY_ASSIGN(limits, read_limits(r));
          import.memory.limits = limits;
          // Imported memories use the same counter as defined ones, so an import followed by a
          // memory section with one entry is refused.
          ORVANE_TRY(count_memory());
          break;
        }
        case 0x03: {
          import.kind = ExternKind::Global;
          ORVANE_TRY_ASSIGN(global, read_global_type(r));
          import.global = global;
          break;
        }
        case 0x04: return fail("exception handling is not enabled: tag import");
        default: return fail("malformed import kind");
      }
      module_.imports.push_back(std::move(import));
    }
    return {};
  }

  // Only one memory may exist, imported or defined: multiple memories are switched off.
  Result<void> count_memory() {
    if (++memories_ > 1) return fail("multiple memories are not enabled");
    return {};
  }

  Result<void> read_functions(BinaryReader& r) {
    ORVANE_TRY_ASSIGN(count, r.read_count());
    // Creates the functions with only a type; read_code() fills in locals and bodies by the same
    // position later.
    module_.functions.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      ORVANE_TRY_ASSIGN(type_index, r.read_u32());
      module_.functions[i].type_index = type_index;
    }
    declared_functions_ = count;
    return {};
  }

  Result<void> read_tables(BinaryReader& r) {
    // A table takes at least three bytes: element type, limits flags and minimum.
    ORVANE_TRY_ASSIGN(count, r.read_count(3));
    module_.tables.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      ORVANE_TRY_ASSIGN(table, read_table_type(r));
      module_.tables.push_back(table);
    }
    return {};
  }

  Result<void> read_memories(BinaryReader& r) {
    ORVANE_TRY_ASSIGN(count, r.read_count(2));
    for (uint32_t i = 0; i < count; ++i) {
      ORVANE_TRY_ASSIGN(limits, read_limits(r));
      ORVANE_TRY(count_memory());
      module_.memories.push_back(MemoryType{limits});
    }
    return {};
  }

  Result<void> read_globals(BinaryReader& r) {
    // Three bytes are a lower bound: value type, mutability and at least one byte of initialiser.
    ORVANE_TRY_ASSIGN(count, r.read_count(3));
    module_.globals.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      Global global;
      ORVANE_TRY_ASSIGN(type, read_global_type(r));
      ORVANE_TRY_ASSIGN(init, read_const_expr(r));
      global.type = type;
      global.init = init;
      module_.globals.push_back(global);
    }
    return {};
  }

  Result<void> read_exports(BinaryReader& r) {
    ORVANE_TRY_ASSIGN(count, r.read_count(3));
    module_.exports.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      Export e;
      ORVANE_TRY_ASSIGN(name, read_name(r));
      e.name = std::move(name);
      ORVANE_TRY_ASSIGN(kind, r.read_u8());
      if (kind == 0x04) return fail("exception handling is not enabled: tag export");
      if (kind > 0x03) return fail("malformed export kind");
      // Relies on ExternKind having the values 0 to 3 in the order of the encoding. The imports
      // above map each kind by name instead.
      e.kind = static_cast<ExternKind>(kind);
      ORVANE_TRY_ASSIGN(index, r.read_u32());
      e.index = index;
      module_.exports.push_back(std::move(e));
    }
    return {};
  }

  Result<void> read_start(BinaryReader& r) {
    ORVANE_TRY_ASSIGN(index, r.read_u32());
    module_.start = index;
    return {};
  }

  Result<void> read_elements(BinaryReader& r) {
    // Even the shortest segment has a flags byte and an item count.
    ORVANE_TRY_ASSIGN(count, r.read_count(2));
    module_.elements.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      ORVANE_TRY_ASSIGN(flags, r.read_u32());
      if (flags > 7) return fail("malformed elements segment kind");
      ElementSegment seg;
      // Bit 0: not active (bit 1 then tells declarative from passive); bit 1 of an active
      // segment: explicit table index; bit 2: items are expressions rather than indices.
      const bool uses_expressions = flags & 4;
      // Flags 5 (binary 101) are a passive segment of expressions. Flags 2 (binary 010) are an
      // active one with a table index, an offset and plain function indices.
      if (flags & 1) {
        seg.mode = (flags & 2) ? ElementSegment::Mode::Declarative : ElementSegment::Mode::Passive;
      } else {
        seg.mode = ElementSegment::Mode::Active;
        if (flags & 2) {
          ORVANE_TRY_ASSIGN(table, r.read_u32());
          seg.table = table;
        }
        ORVANE_TRY_ASSIGN(offset, read_const_expr(r));
        seg.offset = offset;
      }
      // Flags 0 and 4 carry no type or kind, so `seg.type` keeps its default. The other six values
      // carry a reference type with expressions or a kind byte with indices.
      if (flags & 3) {
        if (uses_expressions) {
          ORVANE_TRY_ASSIGN(type, read_reference_type(r));
          seg.type = type;
        } else {
          ORVANE_TRY_ASSIGN(kind, r.read_u8());
          if (kind != 0x00) return fail("malformed element kind");
        }
      }
      ORVANE_TRY_ASSIGN(item_count, r.read_count());
      seg.items.reserve(item_count);
      for (uint32_t j = 0; j < item_count; ++j) {
        if (uses_expressions) {
          ORVANE_TRY_ASSIGN(item, read_const_expr(r));
          seg.items.push_back(item);
        } else {
          ORVANE_TRY_ASSIGN(function, r.read_u32());
          // A bare index is rewritten as the equal `ref.func` expression, so users of the segment
          // see a single form of item.
          ConstExpr item;
          item.kind = ConstExpr::Kind::RefFunc;
          item.index = function;
          seg.items.push_back(item);
        }
      }
      module_.elements.push_back(std::move(seg));
    }
    return {};
  }

  // Comes before the code section in the required order, so scan_body() can tell whether a count
  // was given. Its value is compared only at the end of run().
  Result<void> read_data_count(BinaryReader& r) {
    ORVANE_TRY_ASSIGN(count, r.read_u32());
    module_.data_count = count;
    return {};
  }

  Result<void> read_code(BinaryReader& r) {
    ORVANE_TRY_ASSIGN(count, r.read_count());
    // Must precede the loop, which uses `i` to index functions sized by the function section.
    if (count != declared_functions_)
      return fail("function and code section have inconsistent lengths");
    for (uint32_t i = 0; i < count; ++i) {
      ORVANE_TRY_ASSIGN(size, r.read_u32());
      if (size > r.remaining()) return fail("length out of bounds");
      // Each body gets its own bounds, so a bad one cannot run into the next entry.
      ORVANE_TRY_ASSIGN(body, r.sub_reader(size, kSectionEnd));
      ORVANE_TRY(read_code_entry(body, module_.functions[i]));
    }
    code_entries_ = count;
    return {};
  }

  Result<void> read_code_entry(BinaryReader& r, Function& function) {
    // A group of locals takes at least two bytes, a repeat count and a type.
    ORVANE_TRY_ASSIGN(groups, r.read_count(2));
    std::vector<std::pair<uint32_t, ValType>> declared;
    declared.reserve(groups);
    uint64_t total = 0;
    for (uint32_t i = 0; i < groups; ++i) {
      ORVANE_TRY_ASSIGN(n, r.read_u32());
      ORVANE_TRY_ASSIGN(type, read_value_type(r));
      total += n;
      // Tested after each addition, so the 64-bit total stays far from wrapping. Six bytes can
      // declare 2^32 - 1 locals, which is why the groups stay packed until both limits have been
      // checked.
      if (total > kMaxFunctionLocals) return fail("too many locals");
      declared.emplace_back(n, type);
    }
    // Summed over all functions, since many bodies that each keep to their own limit could still
    // add up to a huge allocation.
    module_locals_ += total;
    if (module_locals_ > kMaxModuleLocals) return fail("too many locals in module");
    function.locals.reserve(total);
    // Expands the groups in order, because locals are addressed by position: (2, i32), (1, i64)
    // becomes i32, i32, i64.
    for (const auto& [n, type] : declared) function.locals.insert(function.locals.end(), n, type);

    // Taken before the scan, which moves `r` to the end. The stored body includes its closing
    // `end`.
    const std::span<const uint8_t> body = r.rest();
    ORVANE_TRY(scan_body(r));
    function.body.assign(body.begin(), body.end());
    return {};
  }

  // Walks the instructions so that malformed encodings are caught here, and finds the `end`
  // that closes the body, which must be its last byte.
  Result<void> scan_body(BinaryReader& r) {
    Instruction ins;
    // Starts at 1 for the body itself, which has an `end` of its own. For block, end, end the
    // depth goes 2, 1, 0. An `else` leaves it unchanged.
    uint64_t depth = 1;
    while (depth > 0) {
      // Gives running out of instructions its own message, ahead of the general one
      // read_instruction() would hit.
      if (r.at_end()) return fail("END opcode expected");
      ORVANE_TRY(read_instruction(r, ins));
      if (ins.is(Op::block) || ins.is(Op::loop) || ins.is(Op::if_)) {
        ++depth;
      } else if (ins.is(Op::end)) {
        --depth;
      } else if ((ins.is(PrefixedOp::memory_init) || ins.is(PrefixedOp::data_drop)) &&
                 !module_.data_count) {
        // The data section comes after the code, so only the count ahead of it can tell how many
        // segments these instructions may name.
        return fail("data count section required");
      }
    }
    // Bytes after the closing `end` would otherwise be stored as part of the body.
    if (!r.at_end()) return fail("section size mismatch");
    return {};
  }

  Result<void> read_data(BinaryReader& r) {
    ORVANE_TRY_ASSIGN(count, r.read_count(2));
    module_.data.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      ORVANE_TRY_ASSIGN(flags, r.read_u32());
      DataSegment seg;
      switch (flags) {
        case 0: seg.mode = DataSegment::Mode::Active; break;
        case 1: seg.mode = DataSegment::Mode::Passive; break;
        // Flags 2 differ from 0 only in the explicit memory index; for 0, `seg.memory` keeps its
        // default.
        case 2: {
          seg.mode = DataSegment::Mode::Active;
          ORVANE_TRY_ASSIGN(memory, r.read_u32());
          seg.memory = memory;
          break;
        }
        default: return fail("malformed data segment kind");
      }
      // Passive segments have no offset, so their length follows the flags directly.
      if (seg.mode == DataSegment::Mode::Active) {
        ORVANE_TRY_ASSIGN(offset, read_const_expr(r));
        seg.offset = offset;
      }
      // The count is already limited to the bytes left, so the read after it stays within the
      // section.
      ORVANE_TRY_ASSIGN(length, r.read_count());
      ORVANE_TRY_ASSIGN(bytes, r.read_bytes(length));
      seg.bytes.assign(bytes.begin(), bytes.end());
      module_.data.push_back(std::move(seg));
    }
    return {};
  }

  // Advances over the header and whole sections only; their contents are read through separate
  // sub-readers.
  BinaryReader reader_;
  Module module_;
  // This and `code_entries_` stay 0 when their section is absent, which lets run() compare them
  // without knowing which sections came.
  uint32_t declared_functions_ = 0;
  uint32_t code_entries_ = 0;
  uint32_t memories_ = 0;
  uint64_t module_locals_ = 0;
};

}  // namespace

// The input need only live for this call: names, bodies and data are copied into the result.
Result<Module> decode_module(std::span<const uint8_t> bytes) { return Decoder(bytes).run(); }

}  // namespace orvane::wasm
