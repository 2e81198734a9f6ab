/*
 * Decodes one instruction at a time from the binary format, together with the value, reference and
 * block types it may carry. Tables built at compile time from the opcode lists give each opcode
 * its immediate kind and signature; read_instruction looks these up, and the immediate kind then
 * decides which fields are read. Reader errors and rejected encodings both come back as failures,
 * by which time the reader may have advanced and the output may be partly filled. Indices are only
 * decoded here, not compared with what a module defines.
 */
#include "wasm/detail/instruction_reader.h"

#include <array>
#include <string>

namespace orvane::wasm {
namespace {

// The flag is needed because the other defaults are also valid descriptions: without it an
// unlisted opcode would look like an instruction with no immediate.
struct OpInfo {
  bool known = false;
  Immediate immediate = Immediate::None;
  Signature signature = Signature::Special;
};

// One entry for each byte value, so an opcode byte can index the table without a range check.
constexpr std::array<OpInfo, 256> make_op_table() {
  std::array<OpInfo, 256> t{};
#define ORVANE_X(id, text, code, imm, sig) t[code] = OpInfo{true, Immediate::imm, Signature::sig};
  ORVANE_WASM_OPCODES(ORVANE_X)
#undef ORVANE_X
  return t;
}

// Each list entry expands to +1, so three entries would give 0 +1 +1 +1 = 3.
constexpr uint32_t kPrefixedCount = 0
#define ORVANE_X(id, text, code, imm, sig) +1
    ORVANE_WASM_PREFIXED_OPCODES(ORVANE_X)
#undef ORVANE_X
    ;

// The table is as long as the list, so the codes must run from 0 without gaps. A code beyond the
// count would write past the end, which stops compilation because the table is a constant.
constexpr std::array<OpInfo, kPrefixedCount> make_prefixed_table() {
  std::array<OpInfo, kPrefixedCount> t{};
#define ORVANE_X(id, text, code, imm, sig) t[code] = OpInfo{true, Immediate::imm, Signature::sig};
  ORVANE_WASM_PREFIXED_OPCODES(ORVANE_X)
#undef ORVANE_X
  return t;
}

constexpr std::array<OpInfo, 256> kOps = make_op_table();
constexpr std::array<OpInfo, kPrefixedCount> kPrefixedOps = make_prefixed_table();

// Opcodes that belong to proposals this engine keeps switched off, so the refusal can say why.
const char* disabled_proposal(uint8_t opcode) {
  switch (opcode) {
    case 0xFD: return "SIMD instructions are not enabled";
    case 0xFE: return "atomic instructions (threads) are not enabled";
    case 0x12:
    case 0x13:
    case 0x15: return "tail calls are not enabled";
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x18:
    case 0x19:
    case 0x1F: return "exception handling is not enabled";
    case 0x14:
    case 0xD3:
    case 0xD4:
    case 0xD6: return "typed function references are not enabled";
    case 0xD5:
    case 0xFB: return "garbage collection is not enabled";
    // Null makes read_instruction report the opcode as illegal, with its hex value.
    default: return nullptr;
  }
}

// Always writes two digits, so 6 gives 0x06.
std::string hex_byte(uint8_t b) {
  constexpr char kDigits[] = "0123456789abcdef";
  return std::string("0x") + kDigits[b >> 4] + kDigits[b & 0xF];
}

// Reads a raw byte, not a variable-length number: a zero padded to 0x80 0x00 is refused at its
// first byte.
Result<void> expect_zero_byte(BinaryReader& reader) {
  auto b = reader.read_u8();
  if (!b) return std::unexpected(b.error());
  if (*b != 0) return fail("zero byte expected");
  return {};
}

// Three encodings share the first byte, so it is only peeked at; the value type and index readers
// below need to consume it themselves.
Result<BlockType> read_block_type(BinaryReader& reader) {
  auto first = reader.peek_u8();
  if (!first) return std::unexpected(first.error());
  // The empty type has to be tested first, since 0x40 also passes the value type mask below.
  if (*first == 0x40) {
    (void)reader.read_u8();  // the byte peeked just above
    return BlockType{};
  }
  // A single byte with the sign bit of a one-byte s33 set is a value type code.
  if ((*first & 0xC0) == 0x40) {
    // For example 0x7F masked with 0xC0 is 0x40, a value type, while 0x05 gives 0 and is read as
    // type index 5.
    auto t = read_value_type(reader);
    if (!t) return std::unexpected(t.error());
    return BlockType{BlockType::Kind::Value, *t, 0};
  }
  // The 33rd bit holds the sign, which leaves room for every unsigned 32-bit index as a
  // non-negative number.
  auto index = reader.read_s33();
  if (!index) return std::unexpected(index.error());
  // One-byte negatives were taken above, so a negative number here was spelled with more bytes
  // than one.
  if (*index < 0) return fail("malformed block type");
  if (*index > 0xFFFFFFFF) return fail("unknown type");
  return BlockType{BlockType::Kind::TypeIndex, ValType::I32, static_cast<uint32_t>(*index)};
}

}  // namespace

// Types of proposals that are switched off get their own message, so that a module using them is
// told apart from a malformed one. The byte is consumed in either case.
Result<ValType> read_value_type(BinaryReader& reader) {
  auto b = reader.read_u8();
  if (!b) return std::unexpected(b.error());
  switch (*b) {
    case 0x7F: return ValType::I32;
    case 0x7E: return ValType::I64;
    case 0x7D: return ValType::F32;
    case 0x7C: return ValType::F64;
    case 0x70: return ValType::FuncRef;
    case 0x6F: return ValType::ExternRef;
    case 0x7B: return fail("SIMD is not enabled: v128 values are not supported");
    case 0x63:
    case 0x64: return fail("typed function references are not enabled");
    case 0x69: return fail("exception handling is not enabled");
    case 0x6A:
    case 0x6B:
    case 0x6C:
    case 0x6D:
    case 0x6E:
    case 0x71:
    case 0x72:
    case 0x73: return fail("garbage collection is not enabled");
    default: return fail("malformed value type");
  }
}

// Stricter than read_value_type: number types are refused too, and any other byte gets the same
// message.
Result<ValType> read_reference_type(BinaryReader& reader) {
  auto b = reader.read_u8();
  if (!b) return std::unexpected(b.error());
  if (*b == 0x70) return ValType::FuncRef;
  if (*b == 0x6F) return ValType::ExternRef;
  return fail("malformed reference type");
}

// The width of the memory access, not of the value: i64_load8_s gives 1 and i64_load32_u gives 4.
// The result is in bytes, whereas the align field of a decoded instruction holds an exponent, 2
// meaning 4 bytes. Zero means the opcode is no plain load or store.
uint32_t natural_alignment_bytes(uint8_t opcode) {
  switch (static_cast<Op>(opcode)) {
    case Op::i32_load8_s:
    case Op::i32_load8_u:
    case Op::i64_load8_s:
    case Op::i64_load8_u:
    case Op::i32_store8:
    case Op::i64_store8: return 1;
    case Op::i32_load16_s:
    case Op::i32_load16_u:
    case Op::i64_load16_s:
    case Op::i64_load16_u:
    case Op::i32_store16:
    case Op::i64_store16: return 2;
    case Op::i32_load:
    case Op::f32_load:
    case Op::i64_load32_s:
    case Op::i64_load32_u:
    case Op::i32_store:
    case Op::f32_store:
    case Op::i64_store32: return 4;
    case Op::i64_load:
    case Op::f64_load:
    case Op::i64_store:
    case Op::f64_store: return 8;
    default: return 0;
  }
}

// The output may be reused between calls. Only the fields that the immediate kind calls for are
// written, so the others can still hold an earlier instruction's values and must be read according
// to out.immediate.
Result<void> read_instruction(BinaryReader& reader, Instruction& out) {
  auto opcode = reader.read_u8();
  if (!opcode) return std::unexpected(opcode.error());
  out.opcode = *opcode;
  // Cleared so that a plain opcode does not keep the code of an earlier prefixed one.
  out.prefixed_code = 0;
  OpInfo info = kOps[*opcode];
  if (*opcode == kPrefixFC) {
    auto code = reader.read_u32();
    if (!code) return std::unexpected(code.error());
    out.prefixed_code = *code;
    // The range test must come first: the code can be any 32-bit number, and the table ends at
    // kPrefixedCount.
    if (*code >= kPrefixedCount || !kPrefixedOps[*code].known)
      return fail("illegal opcode 0xfc " + std::to_string(*code));
    info = kPrefixedOps[*code];
  } else if (!info.known) {
    if (const char* why = disabled_proposal(*opcode)) return fail(why);
    return fail("illegal opcode " + hex_byte(*opcode));
  }
  out.immediate = info.immediate;
  out.signature = info.signature;

  // Stores into the field only when the read succeeds, and passes the reader's error on otherwise.
  auto u32 = [&](uint32_t& field) -> Result<void> {
    auto v = reader.read_u32();
    if (!v) return std::unexpected(v.error());
    field = *v;
    return {};
  };

  switch (info.immediate) {
    case Immediate::None: return {};
    case Immediate::BlockType: {
      auto bt = read_block_type(reader);
      if (!bt) return std::unexpected(bt.error());
      out.block_type = *bt;
      return {};
    }
    case Immediate::LabelIdx:
    case Immediate::FuncIdx:
    case Immediate::LocalIdx:
    case Immediate::GlobalIdx:
    case Immediate::TableIdx:
    case Immediate::DataIdx:
    // All these kinds share one field; out.immediate tells which index space the number belongs
    // to.
    case Immediate::ElemIdx: return u32(out.index);
    case Immediate::BrTable: {
      auto count = reader.read_count();
      if (!count) return std::unexpected(count.error());
      // Labels left from an earlier br_table would otherwise stay in front of the new ones.
      out.labels.clear();
      out.labels.reserve(*count);
      for (uint32_t i = 0; i < *count; ++i) {
        uint32_t label = 0;
        if (auto r = u32(label); !r) return r;
        out.labels.push_back(label);
      }
      // The default label follows the counted ones and is kept apart from them: a count of 2
      // followed by 0, 1, 2 gives labels 0 and 1 and index 2.
      return u32(out.index);
    }
    case Immediate::CallIndirect:
    case Immediate::TableInit:
    case Immediate::TableCopy:
      // The order is that of the binary format: type then table for call_indirect, segment then
      // table for table.init, destination then source for table.copy.
      if (auto r = u32(out.index); !r) return r;
      return u32(out.second_index);
    case Immediate::MemArg:
      if (auto r = u32(out.align); !r) return r;
      // Bit 6 of the alignment field announces an explicit memory index.
      if (out.align >= 64) return fail("multiple memories are not enabled");
      return u32(out.offset);
    // The byte names memory 0, the only one accepted, so nothing is stored.
    case Immediate::MemIdx: return expect_zero_byte(reader);
    case Immediate::MemoryInit:
      if (auto r = u32(out.index); !r) return r;
      return expect_zero_byte(reader);
    case Immediate::MemoryCopy:
      if (auto r = expect_zero_byte(reader); !r) return r;
      return expect_zero_byte(reader);
    case Immediate::I32: {
      auto v = reader.read_s32();
      if (!v) return std::unexpected(v.error());
      // Sign-extended to 64 bits, so an i32 -1 is held as all ones. Code that needs the i32 value
      // takes the low half.
      out.bits = static_cast<uint64_t>(static_cast<int64_t>(*v));
      return {};
    }
    case Immediate::I64: {
      auto v = reader.read_s64();
      if (!v) return std::unexpected(v.error());
      out.bits = static_cast<uint64_t>(*v);
      return {};
    }
    case Immediate::F32: {
      auto v = reader.read_fixed_u32();
      if (!v) return std::unexpected(v.error());
      // The bit pattern is kept as read, without passing through a float, so NaN payloads survive;
      // the upper half is zero.
      out.bits = *v;
      return {};
    }
    case Immediate::F64: {
      auto v = reader.read_fixed_u64();
      if (!v) return std::unexpected(v.error());
      out.bits = *v;
      return {};
    }
    case Immediate::SelectT: {
      auto count = reader.read_u32();
      if (!count) return std::unexpected(count.error());
      // The format allows a list of result types, but exactly one is accepted, which is why a
      // single type field is enough.
      if (*count != 1) return fail("invalid result arity");
      auto t = read_value_type(reader);
      if (!t) return std::unexpected(t.error());
      out.type = *t;
      return {};
    }
    case Immediate::RefType: {
      auto t = read_reference_type(reader);
      if (!t) return std::unexpected(t.error());
      out.type = *t;
      return {};
    }
  }
  // Each case above returns, so this is reached only by an immediate kind that has no case.
  return fail("illegal opcode");
}

}  // namespace orvane::wasm
