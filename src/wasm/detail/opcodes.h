/*
 * Lists the instructions as rows of two X-macro tables, one for single-byte opcodes and one for
 * those behind the 0xFC prefix, and derives an enum from each. A user passes its own macro as X
 * and takes the columns it needs, so a row added here reaches all the expansions at once. The
 * immediate and signature columns are written as bare names that must match enumerators of
 * Immediate and Signature, and other code pastes them into macro names (numeric_handlers.h), so
 * renaming one means renaming it there too.
 */
#pragma once
// Every instruction the engine accepts, with its encoding, text name, immediate shape and, for the
// instructions whose operand types are fixed, their signature. One table serves the binary
// decoder, the validator, the text parser and the translator, so the four cannot disagree.
//
// Vector (0xFD), atomic (0xFE), tail-call, exception and GC instructions are deliberately absent:
// those proposals are switched off and any such opcode is refused as unknown.

#include <cstdint>

namespace orvane::wasm {

// Shape of the immediates that follow an opcode in the binary format.
enum class Immediate : uint8_t {
  // The next byte is already the next opcode. Rows with None can still be Special, as `end` and
  // `drop` are, so this alone does not mark an instruction as numeric.
  None,
  // Reading it as a signed number tells the cases apart: the one-byte forms come out negative
  // (0x40 as -64, 0x7F for i32 as -1) and a type index is zero or more. The 33rd bit leaves room
  // for the sign beside a full u32 index.
  BlockType,     // block type: 0x40, a value type, or a type index (s33)
  // Counts outwards from the branch: 0 is the innermost enclosing block.
  LabelIdx,      // u32 label depth
  // The default is not part of the vector's count, so a count of 0 still leaves one label to read,
  // and an operand equal to the count or above it selects the default.
  BrTable,       // vec(u32) labels, then the default u32 label
  FuncIdx,       // u32 function index
  // The type comes first in the binary, while the text format writes the table before the type, so
  // the two readers meet them in opposite order.
  CallIndirect,  // u32 type index, u32 table index
  LocalIdx,      // u32
  GlobalIdx,     // u32
  TableIdx,      // u32
  // An exponent of 2 means 4 bytes. It is a hint about alignment and does not change which address
  // is accessed; the offset does, and is added without wrapping at 32 bits.
  MemArg,        // u32 alignment exponent, u32 offset
  // Shared by memory.size, memory.grow and memory.fill; the first two have a fixed signature, the
  // last is Special.
  MemIdx,        // one 0x00 byte (the only memory)
  // A variable-length signed number: -1 is the single byte 0x7F, and reading it as unsigned would
  // give 127.
  I32,           // s32
  I64,           // s64
  // Fixed width and little-endian, not a variable-length number, so that a NaN keeps its exact
  // bits.
  F32,           // 4 raw bytes
  F64,           // 8 raw bytes
  // The explicit type is what allows reference operands; the plain `select` has no immediate and
  // is limited to numeric ones.
  SelectT,       // vec(valtype), length 1
  RefType,       // one reference type byte
  MemoryInit,    // u32 data index, then a 0x00 byte
  DataIdx,       // u32
  MemoryCopy,    // two 0x00 bytes
  // As with call_indirect, the text format has the other order, with the table before the element
  // segment.
  TableInit,     // u32 element index, u32 table index
  ElemIdx,       // u32
  TableCopy,     // u32 destination table, u32 source table
};

// Fixed operand signatures, written params_results (`none` where a side is empty).
// `Special` covers instructions whose typing depends on context (control, locals, select, ...).
enum class Signature : uint8_t {
  // Also marks instructions whose operands are fixed but fit no enumerator below, such as
  // memory.fill with its three i32 operands. Code that works from the signature alone has to treat
  // these rows one by one.
  Special,
  none_f32,
  none_f64,
  // Covers both i32.const and memory.size, which only the immediate tells apart.
  none_i32,
  none_i64,
  f32_f32,
  f32_f64,
  f32_i32,
  f32_i64,
  f32f32_f32,
  // The float comparisons: the result is an i32 of 0 or 1, whatever the operand type.
  f32f32_i32,
  f64_f32,
  f64_f64,
  // Holds the truncations that trap out of range as well as the saturating ones behind the prefix,
  // so the signature does not say whether an instruction can trap.
  f64_i32,
  f64_i64,
  f64f64_f64,
  f64f64_i32,
  i32_f32,
  i32_f64,
  // Has three kinds of rows: numeric ones with None, loads with MemArg, where the parameter is an
  // address, and memory.grow with MemIdx. The immediate has to be looked at too before a row is
  // taken as a numeric operation.
  i32_i32,
  i32_i64,
  i32f32_none,
  i32f64_none,
  // For the stores the first parameter is the address and the second the value, which is therefore
  // on top of the stack.
  i32i32_none,
  i32i32_i32,
  // Serves the narrow stores as well: i64.store8 takes a whole i64 and writes its low byte.
  i32i64_none,
  i64_f32,
  i64_f64,
  i64_i32,
  i64_i64,
  i64i64_i32,
  // Includes the shifts and rotations, whose count is an i64 too, not an i32.
  i64i64_i64,
};

// X(identifier, text name, opcode byte, immediate, signature)
// clang-format off
#define ORVANE_WASM_OPCODES(X) \
  X(unreachable, "unreachable", 0x00, None, Special) \
  X(nop, "nop", 0x01, None, Special) \
  X(block, "block", 0x02, BlockType, Special) \
  X(loop, "loop", 0x03, BlockType, Special) \
  X(if_, "if", 0x04, BlockType, Special) \
  X(else_, "else", 0x05, None, Special) \
  X(end, "end", 0x0B, None, Special) \
  X(br, "br", 0x0C, LabelIdx, Special) \
  X(br_if, "br_if", 0x0D, LabelIdx, Special) \
  X(br_table, "br_table", 0x0E, BrTable, Special) \
  X(return_, "return", 0x0F, None, Special) \
  X(call, "call", 0x10, FuncIdx, Special) \
  X(call_indirect, "call_indirect", 0x11, CallIndirect, Special) \
  X(drop, "drop", 0x1A, None, Special) \
  X(select, "select", 0x1B, None, Special) \
  X(select_t, "select", 0x1C, SelectT, Special) \
  X(local_get, "local.get", 0x20, LocalIdx, Special) \
  X(local_set, "local.set", 0x21, LocalIdx, Special) \
  X(local_tee, "local.tee", 0x22, LocalIdx, Special) \
  X(global_get, "global.get", 0x23, GlobalIdx, Special) \
  X(global_set, "global.set", 0x24, GlobalIdx, Special) \
  X(table_get, "table.get", 0x25, TableIdx, Special) \
  X(table_set, "table.set", 0x26, TableIdx, Special) \
  X(i32_load, "i32.load", 0x28, MemArg, i32_i32) \
  X(i64_load, "i64.load", 0x29, MemArg, i32_i64) \
  X(f32_load, "f32.load", 0x2A, MemArg, i32_f32) \
  X(f64_load, "f64.load", 0x2B, MemArg, i32_f64) \
  X(i32_load8_s, "i32.load8_s", 0x2C, MemArg, i32_i32) \
  X(i32_load8_u, "i32.load8_u", 0x2D, MemArg, i32_i32) \
  X(i32_load16_s, "i32.load16_s", 0x2E, MemArg, i32_i32) \
  X(i32_load16_u, "i32.load16_u", 0x2F, MemArg, i32_i32) \
  X(i64_load8_s, "i64.load8_s", 0x30, MemArg, i32_i64) \
  X(i64_load8_u, "i64.load8_u", 0x31, MemArg, i32_i64) \
  X(i64_load16_s, "i64.load16_s", 0x32, MemArg, i32_i64) \
  X(i64_load16_u, "i64.load16_u", 0x33, MemArg, i32_i64) \
  X(i64_load32_s, "i64.load32_s", 0x34, MemArg, i32_i64) \
  X(i64_load32_u, "i64.load32_u", 0x35, MemArg, i32_i64) \
  X(i32_store, "i32.store", 0x36, MemArg, i32i32_none) \
  X(i64_store, "i64.store", 0x37, MemArg, i32i64_none) \
  X(f32_store, "f32.store", 0x38, MemArg, i32f32_none) \
  X(f64_store, "f64.store", 0x39, MemArg, i32f64_none) \
  X(i32_store8, "i32.store8", 0x3A, MemArg, i32i32_none) \
  X(i32_store16, "i32.store16", 0x3B, MemArg, i32i32_none) \
  X(i64_store8, "i64.store8", 0x3C, MemArg, i32i64_none) \
  X(i64_store16, "i64.store16", 0x3D, MemArg, i32i64_none) \
  X(i64_store32, "i64.store32", 0x3E, MemArg, i32i64_none) \
  X(memory_size, "memory.size", 0x3F, MemIdx, none_i32) \
  X(memory_grow, "memory.grow", 0x40, MemIdx, i32_i32) \
  X(i32_const, "i32.const", 0x41, I32, none_i32) \
  X(i64_const, "i64.const", 0x42, I64, none_i64) \
  X(f32_const, "f32.const", 0x43, F32, none_f32) \
  X(f64_const, "f64.const", 0x44, F64, none_f64) \
  X(i32_eqz, "i32.eqz", 0x45, None, i32_i32) \
  X(i32_eq, "i32.eq", 0x46, None, i32i32_i32) \
  X(i32_ne, "i32.ne", 0x47, None, i32i32_i32) \
  X(i32_lt_s, "i32.lt_s", 0x48, None, i32i32_i32) \
  X(i32_lt_u, "i32.lt_u", 0x49, None, i32i32_i32) \
  X(i32_gt_s, "i32.gt_s", 0x4A, None, i32i32_i32) \
  X(i32_gt_u, "i32.gt_u", 0x4B, None, i32i32_i32) \
  X(i32_le_s, "i32.le_s", 0x4C, None, i32i32_i32) \
  X(i32_le_u, "i32.le_u", 0x4D, None, i32i32_i32) \
  X(i32_ge_s, "i32.ge_s", 0x4E, None, i32i32_i32) \
  X(i32_ge_u, "i32.ge_u", 0x4F, None, i32i32_i32) \
  X(i64_eqz, "i64.eqz", 0x50, None, i64_i32) \
  X(i64_eq, "i64.eq", 0x51, None, i64i64_i32) \
  X(i64_ne, "i64.ne", 0x52, None, i64i64_i32) \
  X(i64_lt_s, "i64.lt_s", 0x53, None, i64i64_i32) \
  X(i64_lt_u, "i64.lt_u", 0x54, None, i64i64_i32) \
  X(i64_gt_s, "i64.gt_s", 0x55, None, i64i64_i32) \
  X(i64_gt_u, "i64.gt_u", 0x56, None, i64i64_i32) \
  X(i64_le_s, "i64.le_s", 0x57, None, i64i64_i32) \
  X(i64_le_u, "i64.le_u", 0x58, None, i64i64_i32) \
  X(i64_ge_s, "i64.ge_s", 0x59, None, i64i64_i32) \
  X(i64_ge_u, "i64.ge_u", 0x5A, None, i64i64_i32) \
  X(f32_eq, "f32.eq", 0x5B, None, f32f32_i32) \
  X(f32_ne, "f32.ne", 0x5C, None, f32f32_i32) \
  X(f32_lt, "f32.lt", 0x5D, None, f32f32_i32) \
  X(f32_gt, "f32.gt", 0x5E, None, f32f32_i32) \
  X(f32_le, "f32.le", 0x5F, None, f32f32_i32) \
  X(f32_ge, "f32.ge", 0x60, None, f32f32_i32) \
  X(f64_eq, "f64.eq", 0x61, None, f64f64_i32) \
  X(f64_ne, "f64.ne", 0x62, None, f64f64_i32) \
  X(f64_lt, "f64.lt", 0x63, None, f64f64_i32) \
  X(f64_gt, "f64.gt", 0x64, None, f64f64_i32) \
  X(f64_le, "f64.le", 0x65, None, f64f64_i32) \
  X(f64_ge, "f64.ge", 0x66, None, f64f64_i32) \
  X(i32_clz, "i32.clz", 0x67, None, i32_i32) \
  X(i32_ctz, "i32.ctz", 0x68, None, i32_i32) \
  X(i32_popcnt, "i32.popcnt", 0x69, None, i32_i32) \
  X(i32_add, "i32.add", 0x6A, None, i32i32_i32) \
  X(i32_sub, "i32.sub", 0x6B, None, i32i32_i32) \
  X(i32_mul, "i32.mul", 0x6C, None, i32i32_i32) \
  X(i32_div_s, "i32.div_s", 0x6D, None, i32i32_i32) \
  X(i32_div_u, "i32.div_u", 0x6E, None, i32i32_i32) \
  X(i32_rem_s, "i32.rem_s", 0x6F, None, i32i32_i32) \
  X(i32_rem_u, "i32.rem_u", 0x70, None, i32i32_i32) \
  X(i32_and, "i32.and", 0x71, None, i32i32_i32) \
  X(i32_or, "i32.or", 0x72, None, i32i32_i32) \
  X(i32_xor, "i32.xor", 0x73, None, i32i32_i32) \
  X(i32_shl, "i32.shl", 0x74, None, i32i32_i32) \
  X(i32_shr_s, "i32.shr_s", 0x75, None, i32i32_i32) \
  X(i32_shr_u, "i32.shr_u", 0x76, None, i32i32_i32) \
  X(i32_rotl, "i32.rotl", 0x77, None, i32i32_i32) \
  X(i32_rotr, "i32.rotr", 0x78, None, i32i32_i32) \
  X(i64_clz, "i64.clz", 0x79, None, i64_i64) \
  X(i64_ctz, "i64.ctz", 0x7A, None, i64_i64) \
  X(i64_popcnt, "i64.popcnt", 0x7B, None, i64_i64) \
  X(i64_add, "i64.add", 0x7C, None, i64i64_i64) \
  X(i64_sub, "i64.sub", 0x7D, None, i64i64_i64) \
  X(i64_mul, "i64.mul", 0x7E, None, i64i64_i64) \
  X(i64_div_s, "i64.div_s", 0x7F, None, i64i64_i64) \
  X(i64_div_u, "i64.div_u", 0x80, None, i64i64_i64) \
  X(i64_rem_s, "i64.rem_s", 0x81, None, i64i64_i64) \
  X(i64_rem_u, "i64.rem_u", 0x82, None, i64i64_i64) \
  X(i64_and, "i64.and", 0x83, None, i64i64_i64) \
  X(i64_or, "i64.or", 0x84, None, i64i64_i64) \
  X(i64_xor, "i64.xor", 0x85, None, i64i64_i64) \
  X(i64_shl, "i64.shl", 0x86, None, i64i64_i64) \
  X(i64_shr_s, "i64.shr_s", 0x87, None, i64i64_i64) \
  X(i64_shr_u, "i64.shr_u", 0x88, None, i64i64_i64) \
  X(i64_rotl, "i64.rotl", 0x89, None, i64i64_i64) \
  X(i64_rotr, "i64.rotr", 0x8A, None, i64i64_i64) \
  X(f32_abs, "f32.abs", 0x8B, None, f32_f32) \
  X(f32_neg, "f32.neg", 0x8C, None, f32_f32) \
  X(f32_ceil, "f32.ceil", 0x8D, None, f32_f32) \
  X(f32_floor, "f32.floor", 0x8E, None, f32_f32) \
  X(f32_trunc, "f32.trunc", 0x8F, None, f32_f32) \
  X(f32_nearest, "f32.nearest", 0x90, None, f32_f32) \
  X(f32_sqrt, "f32.sqrt", 0x91, None, f32_f32) \
  X(f32_add, "f32.add", 0x92, None, f32f32_f32) \
  X(f32_sub, "f32.sub", 0x93, None, f32f32_f32) \
  X(f32_mul, "f32.mul", 0x94, None, f32f32_f32) \
  X(f32_div, "f32.div", 0x95, None, f32f32_f32) \
  X(f32_min, "f32.min", 0x96, None, f32f32_f32) \
  X(f32_max, "f32.max", 0x97, None, f32f32_f32) \
  X(f32_copysign, "f32.copysign", 0x98, None, f32f32_f32) \
  X(f64_abs, "f64.abs", 0x99, None, f64_f64) \
  X(f64_neg, "f64.neg", 0x9A, None, f64_f64) \
  X(f64_ceil, "f64.ceil", 0x9B, None, f64_f64) \
  X(f64_floor, "f64.floor", 0x9C, None, f64_f64) \
  X(f64_trunc, "f64.trunc", 0x9D, None, f64_f64) \
  X(f64_nearest, "f64.nearest", 0x9E, None, f64_f64) \
  X(f64_sqrt, "f64.sqrt", 0x9F, None, f64_f64) \
  X(f64_add, "f64.add", 0xA0, None, f64f64_f64) \
  X(f64_sub, "f64.sub", 0xA1, None, f64f64_f64) \
  X(f64_mul, "f64.mul", 0xA2, None, f64f64_f64) \
  X(f64_div, "f64.div", 0xA3, None, f64f64_f64) \
  X(f64_min, "f64.min", 0xA4, None, f64f64_f64) \
  X(f64_max, "f64.max", 0xA5, None, f64f64_f64) \
  X(f64_copysign, "f64.copysign", 0xA6, None, f64f64_f64) \
  X(i32_wrap_i64, "i32.wrap_i64", 0xA7, None, i64_i32) \
  X(i32_trunc_f32_s, "i32.trunc_f32_s", 0xA8, None, f32_i32) \
  X(i32_trunc_f32_u, "i32.trunc_f32_u", 0xA9, None, f32_i32) \
  X(i32_trunc_f64_s, "i32.trunc_f64_s", 0xAA, None, f64_i32) \
  X(i32_trunc_f64_u, "i32.trunc_f64_u", 0xAB, None, f64_i32) \
  X(i64_extend_i32_s, "i64.extend_i32_s", 0xAC, None, i32_i64) \
  X(i64_extend_i32_u, "i64.extend_i32_u", 0xAD, None, i32_i64) \
  X(i64_trunc_f32_s, "i64.trunc_f32_s", 0xAE, None, f32_i64) \
  X(i64_trunc_f32_u, "i64.trunc_f32_u", 0xAF, None, f32_i64) \
  X(i64_trunc_f64_s, "i64.trunc_f64_s", 0xB0, None, f64_i64) \
  X(i64_trunc_f64_u, "i64.trunc_f64_u", 0xB1, None, f64_i64) \
  X(f32_convert_i32_s, "f32.convert_i32_s", 0xB2, None, i32_f32) \
  X(f32_convert_i32_u, "f32.convert_i32_u", 0xB3, None, i32_f32) \
  X(f32_convert_i64_s, "f32.convert_i64_s", 0xB4, None, i64_f32) \
  X(f32_convert_i64_u, "f32.convert_i64_u", 0xB5, None, i64_f32) \
  X(f32_demote_f64, "f32.demote_f64", 0xB6, None, f64_f32) \
  X(f64_convert_i32_s, "f64.convert_i32_s", 0xB7, None, i32_f64) \
  X(f64_convert_i32_u, "f64.convert_i32_u", 0xB8, None, i32_f64) \
  X(f64_convert_i64_s, "f64.convert_i64_s", 0xB9, None, i64_f64) \
  X(f64_convert_i64_u, "f64.convert_i64_u", 0xBA, None, i64_f64) \
  X(f64_promote_f32, "f64.promote_f32", 0xBB, None, f32_f64) \
  X(i32_reinterpret_f32, "i32.reinterpret_f32", 0xBC, None, f32_i32) \
  X(i64_reinterpret_f64, "i64.reinterpret_f64", 0xBD, None, f64_i64) \
  X(f32_reinterpret_i32, "f32.reinterpret_i32", 0xBE, None, i32_f32) \
  X(f64_reinterpret_i64, "f64.reinterpret_i64", 0xBF, None, i64_f64) \
  X(i32_extend8_s, "i32.extend8_s", 0xC0, None, i32_i32) \
  X(i32_extend16_s, "i32.extend16_s", 0xC1, None, i32_i32) \
  X(i64_extend8_s, "i64.extend8_s", 0xC2, None, i64_i64) \
  X(i64_extend16_s, "i64.extend16_s", 0xC3, None, i64_i64) \
  X(i64_extend32_s, "i64.extend32_s", 0xC4, None, i64_i64) \
  X(ref_null, "ref.null", 0xD0, RefType, Special) \
  X(ref_is_null, "ref.is_null", 0xD1, None, Special) \
  X(ref_func, "ref.func", 0xD2, FuncIdx, Special)
// clang-format on

// Instructions behind the 0xFC prefix; the second number is the u32 that follows the prefix.
// clang-format off
#define ORVANE_WASM_PREFIXED_OPCODES(X) \
  X(i32_trunc_sat_f32_s, "i32.trunc_sat_f32_s", 0, None, f32_i32) \
  X(i32_trunc_sat_f32_u, "i32.trunc_sat_f32_u", 1, None, f32_i32) \
  X(i32_trunc_sat_f64_s, "i32.trunc_sat_f64_s", 2, None, f64_i32) \
  X(i32_trunc_sat_f64_u, "i32.trunc_sat_f64_u", 3, None, f64_i32) \
  X(i64_trunc_sat_f32_s, "i64.trunc_sat_f32_s", 4, None, f32_i64) \
  X(i64_trunc_sat_f32_u, "i64.trunc_sat_f32_u", 5, None, f32_i64) \
  X(i64_trunc_sat_f64_s, "i64.trunc_sat_f64_s", 6, None, f64_i64) \
  X(i64_trunc_sat_f64_u, "i64.trunc_sat_f64_u", 7, None, f64_i64) \
  X(memory_init, "memory.init", 8, MemoryInit, Special) \
  X(data_drop, "data.drop", 9, DataIdx, Special) \
  X(memory_copy, "memory.copy", 10, MemoryCopy, Special) \
  X(memory_fill, "memory.fill", 11, MemIdx, Special) \
  X(table_init, "table.init", 12, TableInit, Special) \
  X(elem_drop, "elem.drop", 13, ElemIdx, Special) \
  X(table_copy, "table.copy", 14, TableCopy, Special) \
  X(table_grow, "table.grow", 15, TableIdx, Special) \
  X(table_size, "table.size", 16, TableIdx, Special) \
  X(table_fill, "table.fill", 17, TableIdx, Special)
// clang-format on

inline constexpr uint8_t kPrefixFC = 0xFC;

// The value of an enumerator is its opcode byte, so a byte read from a module can be cast to Op
// directly. The cast is valid for any byte, but the table has gaps (0x06 to 0x0A, for instance,
// and 0xFC), so a decoder must still check that the value is listed. Two rows with the same byte
// would compile here without complaint; a switch over them would not. Names such as `if_`, `else_`
// and `return_` end in an underscore because the bare words are C++ keywords.
enum class Op : uint8_t {
// Takes all five columns though it uses two, since the table calls X with the full row; the name
// is dropped again after use so that the next enum can define it anew.
#define ORVANE_X(id, text, code, imm, sig) id = code,
  // Yields entries like `i32_add = 0x6A,`; an enum accepts the comma after the last one.
  ORVANE_WASM_OPCODES(ORVANE_X)
#undef ORVANE_X
};

// Kept apart from Op because the numbers start again at 0: memory.copy is 10 here, written as 0xFC
// 0x0A, and as a plain opcode 0 would be `unreachable`. The type is 32 bits wide because the
// number after the prefix is a u32, and cutting it to a byte would turn 256 into a valid 0. The
// values run from 0 to 17 without a gap.
enum class PrefixedOp : uint32_t {
#define ORVANE_X(id, text, code, imm, sig) id = code,
  ORVANE_WASM_PREFIXED_OPCODES(ORVANE_X)
#undef ORVANE_X
};

}  // namespace orvane::wasm
