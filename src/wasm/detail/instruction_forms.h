#pragma once
// Which internal instruction a WebAssembly instruction, or a short run of them, becomes: the
// translator's table of forms and fusions, apart from the bookkeeping that applies them.

#include <cstdint>
#include <optional>

#include "wasm/detail/code.h"
#include "wasm/detail/instruction_reader.h"
#include "wasm/detail/opcodes.h"

namespace orvane::wasm {

// The internal instruction of a plain WebAssembly instruction.
IOp to_iop(const Instruction& ins);

// Operand and result counts of the fixed signatures.
int signature_params(Signature s);

// Numeric operations that can trap (divisions, remainders, float-to-integer truncations).
bool can_trap_numeric(IOp op);

// The `_imm` form of a binary operation, if it has one.
std::optional<IOp> immediate_form(IOp op);

// The conditional branch that a comparison becomes when it only feeds that branch.
std::optional<IOp> fused_branch(IOp compare, bool branch_if);

// The instruction an add (`i32_add`, `i64_add` or their `_imm` forms) and the fused
// compare-and-branch right after it become together, if there is one.
std::optional<IOp> stepped_branch(IOp add, IOp branch);

// The instruction an add of slots and the stepped branch by a constant right after it become
// together (ORVANE_WASM_ACCUMULATED_STEPS), if there is one.
std::optional<IOp> accumulated_step(IOp acc, IOp stepped);

// The instruction two `i32_add_imm` and the i32 stepped branch by a constant right after them
// become together (ORVANE_WASM_SIDE_STEPPED), if there is one.
std::optional<IOp> side_stepped(IOp stepped);

// The scan form of a side-stepped loop end (`side_steps_scan_...`), if `side_steps` is one.
std::optional<IOp> side_stepped_scan(IOp side_steps);

// Whether a side-stepped loop end, in either form, compares its counter with a slot rather than
// a constant.
bool side_stepped_bound_is_slot(IOp side_steps);

// Whether the loaded value's slot, the two side steps' slots, the counter's and the bound's,
// when it is a slot, are distinct: what the scan form of a side-stepped loop end keeps in
// registers is then written by nothing else in its rounds.
bool scan_slots_apart(uint16_t loaded, uint16_t first, uint16_t second, uint16_t counter,
                      bool bound_is_slot, uint16_t bound);

// The `br_if_<compare>` of slots that branches on the same outcome with its operands swapped
// (`a < b` as `b > a`), if there is one.
std::optional<IOp> swapped_branch(IOp branch);

// The form a back edge (`br`, `i32_add_imm_br` or `i64_add_imm_br`) takes when the run it goes to
// opens with the compare-and-branch `head` (ORVANE_WASM_HEAD_TESTED_BRANCHES), if there is one.
std::optional<IOp> head_tested_back_edge(IOp back_edge, IOp head);

// The instruction a binary operation becomes when its second operand is the result of the
// `_imm` operation just emitted, if there is one.
std::optional<IOp> operand_fold(IOp outer, IOp inner);

// The instruction a binary operation becomes when its second operand is the value the load just
// emitted (plain, `_add_imm` or `_add`) put in a temporary, if there is one.
std::optional<IOp> loaded_operand(IOp outer, IOp load);

// Operations whose i32 result is 0 or 1: their slot already holds that value as an i64.
bool yields_boolean(IOp op);

// The instruction a store becomes when its value is the result of the binary operation (of two
// slots, or `_imm` of a slot and a constant) just emitted, if there is one.
std::optional<IOp> stored_result(IOp store, IOp op);

// The update in place (ORVANE_WASM_UPDATES_IN_PLACE) that a plain load, the binary operation
// right after it (of two slots, or `_imm` of a slot and a constant) and a store of its result
// become, if there is one: its form, whether the operation takes a constant, and whether it
// commutes (so the loaded value may be either operand of the slot form).
struct UpdateForm {
  IOp form;
  bool imm;
  bool commutes;
};
std::optional<UpdateForm> updated_in_place(IOp load, IOp op, IOp store);

// Whether a constant's bits survive being kept in 32 bits: any i32 does; an i64 must be a
// sign-extended 32-bit value.
bool fits_in_32(uint64_t bits, bool wide);

// The forms of a memory access that fold the address computation or a constant value in.
struct AccessForms {
  IOp add = IOp::count;       // loads: address = slot + slot
  IOp add_imm = IOp::count;   // address = slot + constant
  IOp constant = IOp::count;  // stores: constant value
  IOp add_imm_constant = IOp::count;
  IOp add_imm_set = IOp::count;  // loads: address = local + constant, kept in that local
};

// The folded forms of one memory access; IOp::count where it has none.
AccessForms access_forms(IOp op);

// Instructions that write a local besides their result slot.
bool writes_a_local_too(IOp op);

}  // namespace orvane::wasm
