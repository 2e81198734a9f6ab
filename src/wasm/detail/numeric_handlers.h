/*
 * Picks a handler for a row of the opcode table by pasting the row's immediate and signature into
 * a macro name. Rows without an immediate and with one or two numeric operands become handlers;
 * the others expand to nothing. A handler steps pc only after its operation succeeds, so at
 * `trapped` pc still points at the instruction that failed.
 */
#pragma once
// Interpreter handlers of the numeric instructions, generated from the opcode table by their
// signature (opcodes.h): one operand or two, in slots, and the `_imm` forms of the binary ones
// whose second operand is a constant (code.h: ORVANE_WASM_IMM_BINARY_OPS). Expanded inside the
// interpreter's loop, whose names (fp, pc, trap, NEXT, unary, binary, binary_imm) they use; a
// numeric trap (a division by zero, a truncation out of range) leaves through `trapped`.

#define ORVANE_UNARY(id)                                     \
  L_##id : {                                                 \
    if (!unary(&numeric::id, fp, pc[1], trap)) goto trapped; \
    pc += 2;                                                 \
    NEXT();                                                  \
  }
// The word pc[1] names the operand slots and the result slot together, so two operands take no
// more words than one and the step is 2 here as well.
#define ORVANE_BINARY(id)                                     \
  L_##id : {                                                  \
    if (!binary(&numeric::id, fp, pc[1], trap)) goto trapped; \
    pc += 2;                                                  \
    NEXT();                                                   \
  }
// An empty macro is still needed for a row that gets no handler here: without it the pasted name
// would stay in the interpreter's loop as an unknown identifier. A new pair of immediate and
// signature in the table therefore needs its line in this list.
#define ORVANE_H_None_Special(id)
#define ORVANE_H_None_f32_f32(id) ORVANE_UNARY(id)
#define ORVANE_H_None_f32_f64(id) ORVANE_UNARY(id)
#define ORVANE_H_None_f32_i32(id) ORVANE_UNARY(id)
#define ORVANE_H_None_f32_i64(id) ORVANE_UNARY(id)
#define ORVANE_H_None_f64_f32(id) ORVANE_UNARY(id)
#define ORVANE_H_None_f64_f64(id) ORVANE_UNARY(id)
#define ORVANE_H_None_f64_i32(id) ORVANE_UNARY(id)
#define ORVANE_H_None_f64_i64(id) ORVANE_UNARY(id)
#define ORVANE_H_None_i32_f32(id) ORVANE_UNARY(id)
#define ORVANE_H_None_i32_f64(id) ORVANE_UNARY(id)
#define ORVANE_H_None_i32_i32(id) ORVANE_UNARY(id)
#define ORVANE_H_None_i32_i64(id) ORVANE_UNARY(id)
#define ORVANE_H_None_i64_f32(id) ORVANE_UNARY(id)
#define ORVANE_H_None_i64_f64(id) ORVANE_UNARY(id)
#define ORVANE_H_None_i64_i32(id) ORVANE_UNARY(id)
#define ORVANE_H_None_i64_i64(id) ORVANE_UNARY(id)
#define ORVANE_H_None_f32f32_f32(id) ORVANE_BINARY(id)
#define ORVANE_H_None_f32f32_i32(id) ORVANE_BINARY(id)
#define ORVANE_H_None_f64f64_f64(id) ORVANE_BINARY(id)
#define ORVANE_H_None_f64f64_i32(id) ORVANE_BINARY(id)
#define ORVANE_H_None_i32i32_i32(id) ORVANE_BINARY(id)
#define ORVANE_H_None_i64i64_i32(id) ORVANE_BINARY(id)
#define ORVANE_H_None_i64i64_i64(id) ORVANE_BINARY(id)
#define ORVANE_H_BlockType_Special(id)
#define ORVANE_H_LabelIdx_Special(id)
#define ORVANE_H_BrTable_Special(id)
#define ORVANE_H_FuncIdx_Special(id)
#define ORVANE_H_CallIndirect_Special(id)
#define ORVANE_H_LocalIdx_Special(id)
#define ORVANE_H_GlobalIdx_Special(id)
#define ORVANE_H_TableIdx_Special(id)
// Loads and stores stay empty because their `L_` labels come from memory_handlers.h, and a label
// may be defined only once in a function.
#define ORVANE_H_MemArg_i32_i32(id)
#define ORVANE_H_MemArg_i32_i64(id)
#define ORVANE_H_MemArg_i32_f32(id)
#define ORVANE_H_MemArg_i32_f64(id)
#define ORVANE_H_MemArg_i32i32_none(id)
#define ORVANE_H_MemArg_i32i64_none(id)
#define ORVANE_H_MemArg_i32f32_none(id)
#define ORVANE_H_MemArg_i32f64_none(id)
#define ORVANE_H_MemIdx_none_i32(id)
#define ORVANE_H_MemIdx_i32_i32(id)
#define ORVANE_H_MemIdx_Special(id)
#define ORVANE_H_I32_none_i32(id)
#define ORVANE_H_I64_none_i64(id)
#define ORVANE_H_F32_none_f32(id)
#define ORVANE_H_F64_none_f64(id)
#define ORVANE_H_SelectT_Special(id)
#define ORVANE_H_RefType_Special(id)
#define ORVANE_H_MemoryInit_Special(id)
#define ORVANE_H_DataIdx_Special(id)
#define ORVANE_H_MemoryCopy_Special(id)
#define ORVANE_H_TableInit_Special(id)
#define ORVANE_H_ElemIdx_Special(id)
#define ORVANE_H_TableCopy_Special(id)
// The row of i32_add, with None and i32i32_i32, becomes ORVANE_H_None_i32i32_i32(i32_add), then
// ORVANE_BINARY(i32_add), which defines L_i32_add.
#define ORVANE_NUMERIC_HANDLER(id, text, code, imm, sig) ORVANE_H_##imm##_##sig(id)

// Takes pc itself rather than pc[1], as the constant lies beyond the slot word; that extra word
// makes the step 3.
#define ORVANE_IMM_HANDLER(id)                                 \
  L_##id##_imm : {                                             \
    if (!binary_imm(&numeric::id, fp, pc, trap)) goto trapped; \
    pc += 3;                                                   \
    NEXT();                                                    \
  }
