/*
 * Moves values between linear memory and the frame's 64-bit slots, with or without an operation on
 * the way. A handler forms `ea` in 64 bits from a 32-bit address and a constant offset, checks it
 * against msize, copies the bytes, then steps pc over the instruction's own words before NEXT. The
 * slot numbers sit in pc[1] and the longer forms keep constants in the words after it, so the step
 * has to match the words the form reads. The check comes before the copy, so an access that traps
 * changes no byte of memory.
 */
#pragma once
// Interpreter handlers of the memory accesses: loads and stores in their plain forms and with
// the address computation or a constant value folded in (code.h: ORVANE_WASM_LOADS,
// ORVANE_WASM_STORES), a store of the operation just computed (ORVANE_WASM_STORED_RESULTS), an
// operation taking a loaded operand (ORVANE_WASM_LOADED_OPERANDS) and an update in place
// (ORVANE_WASM_UPDATES_IN_PLACE). Expanded inside the
// interpreter's loop, whose names (fp, pc, mbase, msize, S, NEXT, TRAP, apply) they use. The
// access's bounds trap is each instruction's only effect.

#include <cstdint>
#include <cstring>

// One bounds check per access: `ea` is at most 2^33, so the sum cannot wrap.
#define ORVANE_ACCESS(T, ea) \
  if ((ea) + sizeof(T) > msize) TRAP(Trap::MemoryOutOfBounds)
// T is the type in memory and R the one it widens to before it fills the slot: a byte 0xFF read as
// int8_t with an unsigned 32-bit R leaves 0xFFFFFFFF in the slot, with a 64-bit R all 64 bits set.
// The copy goes through memcpy because `ea` may have any alignment. A 4-byte load at msize - 4
// passes the check, one at msize - 3 traps before the slot is written. The argument `ea` is
// expanded more than once, so it should be a plain variable.
#define ORVANE_LOAD_AT(T, R, ea, dst)         \
  do {                                        \
    ORVANE_ACCESS(T, ea);                     \
    T v;                                      \
    std::memcpy(&v, mbase + (ea), sizeof(T)); \
    fp[dst] = static_cast<R>(v);              \
  } while (0)
// The folded address addition wraps at 32 bits, as i32.add does, while the offset is added in 64
// bits and does not: base 0xFFFFFFFC plus a folded 8 gives address 4, but the same base with
// offset 8 gives 0x100000004 and fails the check. In the three-word forms pc[2].w.lo is the offset
// and pc[2].w.hi the folded addend. The `_set` form also keeps the address in slot c. It writes it
// before the load, so it stays set if the load traps, and the loaded value wins when a and c are
// the same slot.
#define ORVANE_LOAD_HANDLERS(id, T, R)                                                  \
  L_##id : {                                                                            \
    const uint64_t ea = uint64_t{static_cast<uint32_t>(fp[pc[1].si.b])} + pc[1].si.imm; \
    ORVANE_LOAD_AT(T, R, ea, pc[1].si.a);                                               \
    pc += 2;                                                                            \
    NEXT();                                                                             \
  }                                                                                     \
  L_##id##_add : {                                                                      \
    const uint32_t address = static_cast<uint32_t>(S(b)) + static_cast<uint32_t>(S(c)); \
    const uint64_t ea = uint64_t{address} + pc[2].w.lo;                                 \
    ORVANE_LOAD_AT(T, R, ea, pc[1].s.a);                                                \
    pc += 3;                                                                            \
    NEXT();                                                                             \
  }                                                                                     \
  L_##id##_add_imm : {                                                                  \
    const uint32_t address = static_cast<uint32_t>(S(b)) + pc[2].w.hi;                  \
    const uint64_t ea = uint64_t{address} + pc[2].w.lo;                                 \
    ORVANE_LOAD_AT(T, R, ea, pc[1].s.a);                                                \
    pc += 3;                                                                            \
    NEXT();                                                                             \
  }                                                                                     \
  L_##id##_add_imm_set : {                                                              \
    const uint32_t address = static_cast<uint32_t>(S(b)) + pc[2].w.hi;                  \
    S(c) = address;                                                                     \
    const uint64_t ea = uint64_t{address} + pc[2].w.lo;                                 \
    ORVANE_LOAD_AT(T, R, ea, pc[1].s.a);                                                \
    pc += 3;                                                                            \
    NEXT();                                                                             \
  }
// The cast keeps the low bytes of the slot's bits: 0x1234 stored through a uint8_t writes 0x34.
// That holds for an integer T only; a floating-point T would convert the bits as if they were a
// number, so float stores need the integer type of their width. `bits` is expanded after the
// check, so an operation passed in its place does not run when the access traps.
#define ORVANE_STORE_AT(T, ea, bits)          \
  do {                                        \
    ORVANE_ACCESS(T, ea);                     \
    const T v = static_cast<T>(bits);         \
    std::memcpy(mbase + (ea), &v, sizeof(T)); \
  } while (0)
// In the `si` word a store has its address in slot a and its value in slot b, whereas a load has
// the result in a and the address in b. The constants move between the folded forms: in `_add_imm`
// pc[2].w.lo is the offset and w.hi the addend, but in `_add_imm_const` the offset stays in
// pc[1].si.imm and pc[2].w.lo is the addend. A constant value takes a whole 64-bit word of its
// own, hence the steps of 3 and 4.
#define ORVANE_STORE_HANDLERS(id, T)                                                    \
  L_##id : {                                                                            \
    const uint64_t ea = uint64_t{static_cast<uint32_t>(fp[pc[1].si.a])} + pc[1].si.imm; \
    ORVANE_STORE_AT(T, ea, fp[pc[1].si.b]);                                             \
    pc += 2;                                                                            \
    NEXT();                                                                             \
  }                                                                                     \
  L_##id##_const : {                                                                    \
    const uint64_t ea = uint64_t{static_cast<uint32_t>(fp[pc[1].si.a])} + pc[1].si.imm; \
    ORVANE_STORE_AT(T, ea, pc[2].u64);                                                  \
    pc += 3;                                                                            \
    NEXT();                                                                             \
  }                                                                                     \
  L_##id##_add_imm : {                                                                  \
    const uint32_t address = static_cast<uint32_t>(S(a)) + pc[2].w.hi;                  \
    const uint64_t ea = uint64_t{address} + pc[2].w.lo;                                 \
    ORVANE_STORE_AT(T, ea, S(b));                                                       \
    pc += 3;                                                                            \
    NEXT();                                                                             \
  }                                                                                     \
  L_##id##_add_imm_const : {                                                            \
    const uint32_t address = static_cast<uint32_t>(fp[pc[1].si.a]) + pc[2].w.lo;        \
    const uint64_t ea = uint64_t{address} + pc[1].si.imm;                               \
    ORVANE_STORE_AT(T, ea, pc[3].u64);                                                  \
    pc += 4;                                                                            \
    NEXT();                                                                             \
  }
// Slot a holds the address, b and c the operands. The result goes straight to memory and to no
// slot, so the fold fits only where nothing reads that result later. No numeric trap is tested
// here, unlike in the handlers built on `binary`, so `op` has to be an operation that cannot trap.
#define ORVANE_STORED_RESULT_HANDLER(store, T, op)                          \
  L_##store##_##op : {                                                      \
    const uint64_t ea = uint64_t{static_cast<uint32_t>(S(a))} + pc[2].w.lo; \
    ORVANE_STORE_AT(T, ea, apply(&numeric::op, S(b), S(c)));                \
    pc += 3;                                                                \
    NEXT();                                                                 \
  }
// With the offset in the low half of pc[2], 32 bits are left for the constant operand. Sign
// extension makes 0xFFFFFFFF mean -1 for a 64-bit operation too, so a 64-bit constant fits only
// between -2^31 and 2^31 - 1.
#define ORVANE_STORED_IMM_RESULT_HANDLER(store, T, op)                            \
  L_##store##_##op##_imm : {                                                      \
    const uint64_t ea = uint64_t{static_cast<uint32_t>(S(a))} + pc[2].w.lo;       \
    ORVANE_STORE_AT(T, ea, apply(&numeric::op, S(b), sign_extended(pc[2].w.hi))); \
    pc += 3;                                                                      \
    NEXT();                                                                       \
  }
// The loaded value is the second operand and slot b the first, which matters where the order does:
// with 10 in the slot and 3 in memory, a subtraction gives 7. The result slot is written last,
// after the address and the first operand have been read, so it may be the same slot as either.
#define ORVANE_LOADED_AT(outer, T, R, ea)                            \
  do {                                                               \
    ORVANE_ACCESS(T, ea);                                            \
    T v;                                                             \
    std::memcpy(&v, mbase + (ea), sizeof(T));                        \
    fp[pc[1].s.a] = apply(&numeric::outer, S(b), static_cast<R>(v)); \
  } while (0)
// The suffix after the load's name belongs to the address, not to `outer`: `_add_imm` adds a
// constant to slot c, and `_add` adds slot d to it. With 0x100 in slot c, 0x10 in pc[2].w.hi and
// an offset of 4, the bytes are read at 0x114. The sums wrap at 32 bits just as in the plain
// loads, so that folding does not change which address is reached.
#define ORVANE_LOADED_OPERAND_HANDLERS(outer, load, T, R)                               \
  L_##outer##_##load : {                                                                \
    const uint64_t ea = uint64_t{static_cast<uint32_t>(S(c))} + pc[2].w.lo;             \
    ORVANE_LOADED_AT(outer, T, R, ea);                                                  \
    pc += 3;                                                                            \
    NEXT();                                                                             \
  }                                                                                     \
  L_##outer##_##load##_add_imm : {                                                      \
    const uint32_t address = static_cast<uint32_t>(S(c)) + pc[2].w.hi;                  \
    const uint64_t ea = uint64_t{address} + pc[2].w.lo;                                 \
    ORVANE_LOADED_AT(outer, T, R, ea);                                                  \
    pc += 3;                                                                            \
    NEXT();                                                                             \
  }                                                                                     \
  L_##outer##_##load##_add : {                                                          \
    const uint32_t address = static_cast<uint32_t>(S(c)) + static_cast<uint32_t>(S(d)); \
    const uint64_t ea = uint64_t{address} + pc[2].w.lo;                                 \
    ORVANE_LOADED_AT(outer, T, R, ea);                                                  \
    pc += 3;                                                                            \
    NEXT();                                                                             \
  }

// The update in place: the load's bounds check, which also clears the store, then the operation
// on the bytes read and the store of its result at the same place. Its cut form is the check
// alone, for a run a short budget cuts right after the load (the interpreter's kCutForms).
#define ORVANE_UPDATE_AT(T, op, operand)                                     \
  do {                                                                       \
    const uint64_t ea = uint64_t{static_cast<uint32_t>(S(a))} + pc[2].w.lo;  \
    ORVANE_ACCESS(T, ea);                                                    \
    T v;                                                                     \
    std::memcpy(&v, mbase + ea, sizeof(T));                                  \
    const T r = static_cast<T>(apply(&numeric::op, uint64_t{v}, (operand))); \
    std::memcpy(mbase + ea, &r, sizeof(T));                                  \
    pc += 3;                                                                 \
    NEXT();                                                                  \
  } while (0)
// The slot form and the `_imm` form share one `_cut` label, which works because both take the
// address from slot a and the offset from pc[2].w.lo. The cut form writes neither memory nor a
// slot, yet still raises the load's trap. T must be unsigned, as `uint64_t{v}` in the update would
// be a narrowing conversion from a signed type. The update leaves neither the loaded value nor the
// result in a slot.
#define ORVANE_UPDATE_HANDLERS(load, store, T, op)                                    \
  L_##load##_##op##_##store : ORVANE_UPDATE_AT(T, op, S(b));                          \
  L_##load##_##op##_imm_##store : ORVANE_UPDATE_AT(T, op, sign_extended(pc[2].w.hi)); \
  L_##load##_##op##_##store##_cut : {                                                 \
    const uint64_t ea = uint64_t{static_cast<uint32_t>(S(a))} + pc[2].w.lo;           \
    ORVANE_ACCESS(T, ea);                                                             \
    pc += 3;                                                                          \
    NEXT();                                                                           \
  }
// Pairs the address of a full handler with that of its cut form, the same cut for both operand
// forms. `&&` takes a label's address (a GNU extension) and works only in the function that holds
// the label, so the table built from these pairs belongs in the interpreter's own function. The
// trailing comma lets expansions follow one another in an initializer.
#define ORVANE_UPDATE_CUTS(load, store, T, op)                      \
  {&&L_##load##_##op##_##store, &&L_##load##_##op##_##store##_cut}, \
      {&&L_##load##_##op##_imm_##store, &&L_##load##_##op##_##store##_cut},
