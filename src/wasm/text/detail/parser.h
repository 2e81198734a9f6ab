#pragma once
// The text parser's internals, shared by the module-field and the instruction halves.
//
// Parsing runs in two passes over the token list. The first walks the module fields only far
// enough to number every function, table, memory, global, element and data segment, bind their
// ids and read the explicit type definitions, so that later fields may refer to earlier and later
// ones alike. The second parses every field in full, in order, appending each implicit type
// definition (an inline type use that matches no existing type) as it is met. Nothing recurses:
// nested instructions are handled with an explicit stack, so deep nesting costs heap, not stack.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/try.h"
#include "wasm/detail/opcodes.h"
#include "wasm/text/lexer.h"
#include "wasm/text/detail/text_module.h"

namespace orvane::wasm::text::detail {

// An index space with its bound ids.
struct Space {
  explicit Space(const char* name) : what(name) {}
  const char* what;  // for messages: "function", "table", ...
  uint32_t count = 0;
  std::map<std::string_view, uint32_t> ids;
};

// An inline or explicit type use: `(type x)? (param ...)* (result ...)*`.
struct TypeUse {
  std::optional<uint32_t> index;
  bool has_inline = false;
  FuncType signature;
  std::vector<std::string_view> param_ids;  // one per parameter, empty where unnamed
};

class Parser {
 public:
  Parser(std::string_view source, std::vector<Token> tokens);
  Result<std::vector<uint8_t>> run();

 private:
  enum class FieldKind : uint8_t {
    Type,
    Import,
    Func,
    Table,
    Memory,
    Global,
    Export,
    Start,
    Elem,
    Data
  };
  struct Field {
    FieldKind kind;
    size_t begin;  // token index of the opening parenthesis
  };

  // Tokens.
  const Token* peek(size_t ahead = 0) const;
  std::string_view text(const Token& t) const;
  bool at_atom(std::string_view word, size_t ahead = 0) const;
  bool at_open(std::string_view keyword) const;  // `(` followed by that keyword
  bool at_close() const;
  bool at_id() const;
  bool at_index() const;
  std::unexpected<Error> error(std::string_view message) const;  // at the current token
  std::unexpected<Error> error_at(size_t token, std::string_view message) const;
  std::unexpected<Error> unexpected() const;
  Result<void> expect_open(std::string_view keyword);
  Result<void> expect_close();
  Result<std::string> take_string();
  Result<std::string> take_name();  // a string that must be valid UTF-8
  std::optional<std::string_view> take_id();
  size_t skip_group(size_t open) const;  // index past the `)` matching the `(` at `open`

  // First pass.
  Result<void> scan_fields(size_t end);
  Result<void> bind(Space& space, std::optional<std::string_view> id, size_t token);
  Result<void> scan_type_field();

  // Second pass: module fields.
  Result<void> parse_import_field();
  Result<void> parse_func_field();
  Result<void> parse_table_field();
  Result<void> parse_memory_field();
  Result<void> parse_global_field();
  Result<void> parse_export_field();
  Result<void> parse_start_field();
  Result<void> parse_elem_field();
  Result<void> parse_data_field();
  Result<void> parse_inline_exports(ExternKind kind, uint32_t index);
  Result<bool> parse_inline_import(Import& import);  // true when an `(import ...)` was there
  Result<void> parse_import_type(ExternKind kind,
                                 Import& import);  // what follows the import's names
  Result<void> finish_inline_import(ExternKind kind, Import& import);
  size_t& next_index(ExternKind kind);  // second-pass numbering of each index space

  // Types.
  Result<ValType> parse_value_type();
  Result<ValType> parse_ref_type();
  Result<FuncType> parse_func_type_body(std::vector<std::string_view>* param_ids);
  Result<TypeUse> parse_type_use(bool allow_param_ids);
  Result<uint32_t> resolve_type_use(const TypeUse& use, size_t token);
  Result<uint32_t> parse_type_use_index(bool allow_param_ids);
  uint32_t add_type(FuncType type);  // appends, remembering the first index of each signature
  Result<Limits> parse_limits();
  Result<TableType> parse_table_type();
  Result<GlobalType> parse_global_type();

  // Indices.
  Result<uint32_t> parse_index(Space& space);
  Result<uint32_t> parse_label_index();

  // Instructions (instructions.cpp).
  Result<Code> parse_expression();         // instr* up to the closing parenthesis, plus `end`
  Result<Code> parse_folded_expression();  // exactly one folded instruction, plus `end`
  Result<void> parse_instructions(Code& out, bool single_folded);
  Result<void> parse_plain(Code& out);
  Result<void> parse_block_type(Code& out);
  Result<void> parse_mem_arg(Code& out, std::string_view op);
  Result<void> refuse_memory_index();
  Result<void> parse_elem_list(TextElement& e, bool allow_bare_indices);
  Result<Code> parse_offset();
  Result<Code> parse_elem_item();

  std::string_view source_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;
  size_t limit_ = 0;  // end of the module's fields

  TextModule module_;
  size_t next_func_ = 0, next_table_ = 0, next_memory_ = 0, next_global_ = 0;
  std::vector<Field> fields_;
  Space types_{"type"}, funcs_{"function"}, tables_{"table"}, memories_{"memory"},
      globals_{"global"}, elems_{"elem segment"}, datas_{"data segment"};
  std::map<std::string, uint32_t> first_type_with_signature_;  // keyed by signature_key()
  // Per function.
  Space locals_{"local"};
  std::vector<std::string_view> labels_;  // innermost last; empty view for an unnamed label
  std::map<std::string_view, std::vector<uint32_t>> label_depths_;  // positions in labels_ per id
  void push_label(std::string_view id);
  void pop_label();
};

}  // namespace orvane::wasm::text::detail
