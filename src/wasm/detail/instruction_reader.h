#pragma once
// Reads one instruction, with its immediates, from function-body or constant-expression bytes.
// The opcode table (opcodes.h) decides what is accepted; opcodes of switched-off proposals are
// refused with a message that names the proposal. The decoder, the validator and the translator
// all read instructions through here.

#include <cstdint>
#include <vector>

#include "wasm/binary_reader.h"
#include "wasm/error.h"
#include "wasm/module.h"
#include "wasm/detail/opcodes.h"

namespace orvane::wasm {

struct BlockType {
  enum class Kind : uint8_t { Empty, Value, TypeIndex };
  Kind kind = Kind::Empty;
  ValType value = ValType::I32;  // Kind::Value
  uint32_t type_index = 0;       // Kind::TypeIndex
};

struct Instruction {
  uint8_t opcode = 0;          // the first byte; kPrefixFC for prefixed instructions
  uint32_t prefixed_code = 0;  // the number after kPrefixFC
  Immediate immediate = Immediate::None;
  Signature signature = Signature::Special;
  BlockType block_type;
  // Index immediates in encoding order: label, function, type (call_indirect), local, global,
  // table, data, element (table.init) or destination table (table.copy) ...
  uint32_t index = 0;
  // ... and the second: table of call_indirect and table.init, source table of table.copy.
  uint32_t second_index = 0;
  uint32_t align = 0;            // MemArg: alignment exponent
  uint32_t offset = 0;           // MemArg
  uint64_t bits = 0;             // constants: sign-extended integers, IEEE bit patterns of floats
  ValType type = ValType::I32;   // select with a type, ref.null
  std::vector<uint32_t> labels;  // br_table targets; the default target is in `index`

  bool is(Op op) const { return opcode == static_cast<uint8_t>(op); }
  bool is(PrefixedOp op) const {
    return opcode == kPrefixFC && prefixed_code == static_cast<uint32_t>(op);
  }
};

// Reads the next instruction into `out` (reusing its label storage).
Result<void> read_instruction(BinaryReader& reader, Instruction& out);

// Reads a value type byte, refusing the types of switched-off proposals.
Result<ValType> read_value_type(BinaryReader& reader);

// Reads a reference type byte (funcref or externref).
Result<ValType> read_reference_type(BinaryReader& reader);

// The access width in bytes of a load or store opcode; 0 for other opcodes.
uint32_t natural_alignment_bytes(uint8_t opcode);

}  // namespace orvane::wasm
