#pragma once
// The decoded form of a WebAssembly module: what the binary decoder produces, the validator
// checks and the translator compiles. Function bodies stay as their instruction bytes; the
// translator turns validated bytes into the interpreter's internal code.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::wasm {

enum class ValType : uint8_t {
  I32 = 0x7F,
  I64 = 0x7E,
  F32 = 0x7D,
  F64 = 0x7C,
  FuncRef = 0x70,
  ExternRef = 0x6F,
};

inline bool is_reference(ValType t) { return t == ValType::FuncRef || t == ValType::ExternRef; }

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const FuncType&) const = default;
};

struct Limits {
  uint32_t min = 0;
  std::optional<uint32_t> max;
  bool operator==(const Limits&) const = default;
};

struct TableType {
  ValType element = ValType::FuncRef;
  Limits limits;
  bool operator==(const TableType&) const = default;
};

struct MemoryType {
  Limits limits;  // in 64 KiB pages
  bool operator==(const MemoryType&) const = default;
};

struct GlobalType {
  ValType type = ValType::I32;
  bool is_mutable = false;
  bool operator==(const GlobalType&) const = default;
};

enum class ExternKind : uint8_t { Func = 0, Table = 1, Memory = 2, Global = 3 };

struct Import {
  std::string module;
  std::string name;
  ExternKind kind = ExternKind::Func;
  uint32_t func_type = 0;  // kind Func: index into Module::types
  TableType table;         // kind Table
  MemoryType memory;       // kind Memory
  GlobalType global;       // kind Global
  bool operator==(const Import&) const = default;
};

struct Export {
  std::string name;
  ExternKind kind = ExternKind::Func;
  uint32_t index = 0;
  bool operator==(const Export&) const = default;
};

// A constant expression. Extended constant expressions are off, so each is exactly one
// instruction followed by `end`.
struct ConstExpr {
  enum class Kind : uint8_t { I32Const, I64Const, F32Const, F64Const, RefNull, RefFunc, GlobalGet };
  Kind kind = Kind::I32Const;
  uint64_t bits = 0;                    // constant bits (floats as their IEEE bit pattern)
  uint32_t index = 0;                   // RefFunc: function index; GlobalGet: global index
  ValType ref_type = ValType::FuncRef;  // RefNull
  bool operator==(const ConstExpr&) const = default;
};

struct Global {
  GlobalType type;
  ConstExpr init;
  bool operator==(const Global&) const = default;
};

struct Function {
  uint32_t type_index = 0;
  std::vector<ValType> locals;  // declared locals, expanded, parameters not included
  std::vector<uint8_t> body;    // instruction bytes, ending with the final `end` (0x0B)
  // Filled by the validator: the highest operand-stack depth the body can reach.
  uint32_t max_stack_height = 0;
  bool operator==(const Function&) const = default;
};

struct ElementSegment {
  enum class Mode : uint8_t { Passive, Active, Declarative };
  Mode mode = Mode::Passive;
  uint32_t table = 0;  // Active
  ConstExpr offset;    // Active
  ValType type = ValType::FuncRef;
  std::vector<ConstExpr> items;  // each a RefFunc, RefNull or GlobalGet expression
  bool operator==(const ElementSegment&) const = default;
};

struct DataSegment {
  enum class Mode : uint8_t { Passive, Active };
  Mode mode = Mode::Passive;
  uint32_t memory = 0;  // Active
  ConstExpr offset;     // Active
  std::vector<uint8_t> bytes;
  bool operator==(const DataSegment&) const = default;
};

struct CustomSection {
  std::string name;
  std::vector<uint8_t> bytes;
  bool operator==(const CustomSection&) const = default;
};

// Index spaces put imports first: function index i < imported_functions() names an import.
struct Module {
  std::vector<FuncType> types;
  std::vector<Import> imports;
  std::vector<Function> functions;   // defined functions only
  std::vector<TableType> tables;     // defined tables only
  std::vector<MemoryType> memories;  // defined memories only
  std::vector<Global> globals;       // defined globals only
  std::vector<Export> exports;
  std::optional<uint32_t> start;
  std::vector<ElementSegment> elements;
  std::vector<DataSegment> data;
  std::optional<uint32_t> data_count;
  std::vector<CustomSection> custom_sections;

  uint32_t imported_functions() const { return count_imports(ExternKind::Func); }
  uint32_t imported_tables() const { return count_imports(ExternKind::Table); }
  uint32_t imported_memories() const { return count_imports(ExternKind::Memory); }
  uint32_t imported_globals() const { return count_imports(ExternKind::Global); }

  bool operator==(const Module&) const = default;

 private:
  uint32_t count_imports(ExternKind kind) const {
    uint32_t n = 0;
    for (const Import& i : imports) n += i.kind == kind ? 1 : 0;
    return n;
  }
};

}  // namespace orvane::wasm
