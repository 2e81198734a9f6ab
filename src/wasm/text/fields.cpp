// The module fields of the second pass: imports, definitions with their inline imports,
// exports and segments, exports, start, element and data segments.

#include "wasm/text/detail/parser.h"

namespace orvane::wasm::text::detail {

namespace {

// `i32.const 0`, where inline segments of a table or memory start.
Code zero_offset() {
  // The closing `end` is part of the code, as in each Code value, so the result can be stored as a
  // segment's offset without further work.
  return {static_cast<uint8_t>(Op::i32_const), 0x00, static_cast<uint8_t>(Op::end)};
}

}  // namespace

// Accepts zero or more `(export "name")` groups and records them in text order. The caller must
// already have taken the definition's index, because these groups come before the point where an
// inline import can be told from a definition.
Result<void> Parser::parse_inline_exports(ExternKind kind, uint32_t index) {
  while (at_open("export")) {
    pos_ += 2;
    auto name = take_name();
    if (!name) return std::unexpected(name.error());
    ORVANE_TRY(expect_close());
    module_.exports.push_back(Export{std::move(*name), kind, index});
  }
  return {};
}

// Returns false without moving the cursor when there is no `(import "m" "n")`. On true the cursor
// is past its closing parenthesis and only the two names are filled in; finish_inline_import adds
// the kind and type.
Result<bool> Parser::parse_inline_import(Import& import) {
  if (!at_open("import")) return false;
  pos_ += 2;
  auto module = take_name();
  if (!module) return std::unexpected(module.error());
  auto name = take_name();
  if (!name) return std::unexpected(name.error());
  ORVANE_TRY(expect_close());
  import.module = std::move(*module);
  import.name = std::move(*name);
  return true;
}

// Leaves the closing parenthesis to the caller, since an import field has two to consume and an
// inline import only one.
Result<void> Parser::parse_import_type(ExternKind kind, Import& import) {
  import.kind = kind;
  switch (kind) {
    case ExternKind::Func: {
      // Parameter ids are allowed here although an import has no body to use them. An inline
      // signature that matches no known type is appended to the module's types at this point.
      ORVANE_TRY_ASSIGN(type, parse_type_use_index(true));
      import.func_type = type;
      break;
    }
    case ExternKind::Table: {
      ORVANE_TRY_ASSIGN(table, parse_table_type());
      import.table = table;
      break;
    }
    case ExternKind::Memory: {
      ORVANE_TRY_ASSIGN(limits, parse_limits());
      import.memory.limits = limits;
      break;
    }
    case ExternKind::Global: {
      ORVANE_TRY_ASSIGN(global, parse_global_type());
      import.global = global;
      break;
    }
  }
  return {};
}

// Returns a reference so that the caller can advance the counter in place. Global leaves the
// switch by `break` and shares the final return, so the function ends in a return for every kind.
size_t& Parser::next_index(ExternKind kind) {
  switch (kind) {
    case ExternKind::Func: return next_func_;
    case ExternKind::Table: return next_table_;
    case ExternKind::Memory: return next_memory_;
    case ExternKind::Global: break;
  }
  return next_global_;
}

// The rest of a definition that turned out to be an import: its type and the closing parenthesis.
Result<void> Parser::finish_inline_import(ExternKind kind, Import& import) {
  // The type has to be read before the import is moved into the module, because the moved-from
  // object must not be filled in afterwards.
  ORVANE_TRY(parse_import_type(kind, import));
  module_.imports.push_back(std::move(import));
  return expect_close();
}

Result<void> Parser::parse_import_field() {
  ORVANE_TRY(expect_open("import"));
  Import import;
  ORVANE_TRY_ASSIGN(module, take_name());
  ORVANE_TRY_ASSIGN(name, take_name());
  import.module = std::move(module);
  import.name = std::move(name);
  // Tested ahead of the four supported kinds so that a tag gets its own message instead of the
  // general one for an unexpected token.
  if (at_open("tag")) return error("exception handling is not supported");
  std::optional<ExternKind> kind;
  // The cursor stays put during these four tests, so at most one of them can match; an empty
  // `kind` then means none did.
  if (at_open("func")) kind = ExternKind::Func;
  if (at_open("table")) kind = ExternKind::Table;
  if (at_open("memory")) kind = ExternKind::Memory;
  if (at_open("global")) kind = ExternKind::Global;
  if (!kind) return unexpected();
  pos_ += 2;
  // The id was bound in the first pass, so here it is merely stepped over.
  take_id();
  // Imports share the index space with definitions. After one imported function, the next `(func
  // ...)` must take index 1, or its inline exports would name the wrong function.
  ++next_index(*kind);
  ORVANE_TRY(parse_import_type(*kind, import));
  // The first parenthesis ends the description, such as `(func ...)`, and the second ends the
  // import field.
  ORVANE_TRY(expect_close());
  ORVANE_TRY(expect_close());
  module_.imports.push_back(std::move(import));
  return {};
}

Result<void> Parser::parse_func_field() {
  ORVANE_TRY(expect_open("func"));
  take_id();
  // Taken before looking for an inline import, because an imported function uses up an index as
  // well.
  const uint32_t index = static_cast<uint32_t>(next_func_++);
  ORVANE_TRY(parse_inline_exports(ExternKind::Func, index));
  Import import;
  ORVANE_TRY_ASSIGN(imported, parse_inline_import(import));
  if (imported) return finish_inline_import(ExternKind::Func, import);
  // Remembered so that errors about the type use, or about binding its parameters, point to where
  // it starts and not past it.
  const size_t at = pos_;
  ORVANE_TRY_ASSIGN(use, parse_type_use(true));
  ORVANE_TRY_ASSIGN(type, resolve_type_use(use, at));
  // Parameters and locals share one index space, parameters first: in `(func (param i32 i64)
  // (local f32))` the f32 is local 2.
  locals_ = Space{"local"};
  if (use.has_inline) {
    // Unnamed parameters are bound too, without an id, so that each takes its index and later ones
    // are not shifted.
    for (std::string_view id : use.param_ids) {
      ORVANE_TRY(bind(locals_, id.empty() ? std::nullopt : std::optional(id), at));
    }
  } else if (type < module_.types.size()) {
    // A bare `(type x)` gives no parameter ids, but its parameters still occupy the first indices,
    // so the count alone is set. The bounds check guards the lookup, as an index past the end may
    // be kept for the validator.
    locals_.count = static_cast<uint32_t>(module_.types[type].params.size());
  }
  TextFunction f;
  f.type_index = type;
  while (at_open("local")) {
    pos_ += 2;
    const size_t id_token = pos_;
    // With an id the group declares exactly one local, `(local $x i32)`. Without one it may list
    // several, `(local i32 i64)`, or none at all.
    if (const auto id = take_id()) {
      auto t = parse_value_type();
      if (!t) return std::unexpected(t.error());
      ORVANE_TRY(bind(locals_, id, id_token));
      f.locals.push_back(*t);
    } else {
      while (!at_close()) {
        auto t = parse_value_type();
        if (!t) return std::unexpected(t.error());
        ORVANE_TRY(bind(locals_, std::nullopt, id_token));
        f.locals.push_back(*t);
      }
    }
    ORVANE_TRY(expect_close());
  }
  // Branches are resolved against the blocks open in this body, so a function must start with no
  // label left over.
  labels_.clear();
  label_depths_.clear();
  auto body = parse_expression();
  // Emptied before the error check, so on either path no later global initialiser or segment
  // offset can refer to this function's locals.
  locals_ = Space{"local"};
  if (!body) return std::unexpected(body.error());
  f.body = std::move(*body);
  ORVANE_TRY(expect_close());
  module_.functions.push_back(std::move(f));
  return {};
}

Result<void> Parser::parse_table_field() {
  ORVANE_TRY(expect_open("table"));
  take_id();
  const uint32_t index = static_cast<uint32_t>(next_table_++);
  ORVANE_TRY(parse_inline_exports(ExternKind::Table, index));
  Import import;
  ORVANE_TRY_ASSIGN(imported, parse_inline_import(import));
  if (imported) return finish_inline_import(ExternKind::Table, import);
  // An ordinary table type starts with its limits, so a reference type in this place can only
  // announce the inline segment form.
  if (at_atom("funcref") || at_atom("externref")) {
    // (table reftype (elem ...)): a table exactly as large as its inline segment.
    auto element = parse_ref_type();
    if (!element) return std::unexpected(element.error());
    ORVANE_TRY(expect_open("elem"));
    TextElement e;
    e.mode = ElementSegment::Mode::Active;
    e.table = index;
    e.offset = zero_offset();
    e.type = *element;
    // A parenthesis selects expression items, anything else function indices. An empty `(elem)`
    // therefore becomes an empty function list and a table with limits 0 and 0.
    if (peek() && peek()->kind == TokenKind::LParen) {
      while (!at_close()) {
        auto item = parse_elem_item();
        if (!item) return std::unexpected(item.error());
        e.items.push_back(std::move(*item));
      }
    } else {
      while (at_index()) {
        auto f = parse_index(funcs_);
        if (!f) return std::unexpected(f.error());
        e.functions.push_back(*f);
      }
      e.function_indices = true;
      e.type = ValType::FuncRef;  // a function list is a segment of funcref, whatever the table
    }
    ORVANE_TRY(expect_close());
    // Minimum and maximum are both the number of entries: `(table funcref (elem $f $g))` yields 2
    // and 2.
    const auto size =
        static_cast<uint32_t>(e.function_indices ? e.functions.size() : e.items.size());
    module_.tables.push_back(TableType{*element, Limits{size, size}});
    // The inline segment takes the next place among the element segments, in the order of the
    // fields.
    module_.elements.push_back(std::move(e));
    return expect_close();
  }
  auto t = parse_table_type();
  if (!t) return std::unexpected(t.error());
  module_.tables.push_back(*t);
  return expect_close();
}

Result<void> Parser::parse_memory_field() {
  ORVANE_TRY(expect_open("memory"));
  take_id();
  const uint32_t index = static_cast<uint32_t>(next_memory_++);
  ORVANE_TRY(parse_inline_exports(ExternKind::Memory, index));
  Import import;
  ORVANE_TRY_ASSIGN(imported, parse_inline_import(import));
  if (imported) return finish_inline_import(ExternKind::Memory, import);
  if (at_open("data")) {
    // (memory (data ...)): a memory exactly as large as its inline segment, in whole pages.
    pos_ += 2;
    TextData d;
    d.mode = DataSegment::Mode::Active;
    d.memory = index;
    d.offset = zero_offset();
    // Consecutive strings are joined into one segment. With no string at all the segment is empty
    // and the memory has 0 pages.
    while (peek() && peek()->kind == TokenKind::String)
      d.bytes += string_bytes(text(tokens_[pos_++]));
    ORVANE_TRY(expect_close());
    // Rounds up to pages of 65536 bytes: 0 bytes need 0 pages, 1 and 65536 bytes need 1, and 65537
    // bytes need 2.
    const uint64_t pages = (static_cast<uint64_t>(d.bytes.size()) + 65535) / 65536;
    const auto p = static_cast<uint32_t>(pages);
    module_.memories.push_back(MemoryType{Limits{p, p}});
    module_.data.push_back(std::move(d));
    return expect_close();
  }
  auto limits = parse_limits();
  if (!limits) return std::unexpected(limits.error());
  module_.memories.push_back(MemoryType{*limits});
  return expect_close();
}

Result<void> Parser::parse_global_field() {
  ORVANE_TRY(expect_open("global"));
  take_id();
  const uint32_t index = static_cast<uint32_t>(next_global_++);
  ORVANE_TRY(parse_inline_exports(ExternKind::Global, index));
  Import import;
  ORVANE_TRY_ASSIGN(imported, parse_inline_import(import));
  if (imported) return finish_inline_import(ExternKind::Global, import);
  auto type = parse_global_type();
  if (!type) return std::unexpected(type.error());
  // Stops at the field's closing parenthesis. Any instructions are accepted here, since judging
  // whether they form a constant expression is the validator's task.
  auto init = parse_expression();
  if (!init) return std::unexpected(init.error());
  module_.globals.push_back(TextGlobal{*type, std::move(*init)});
  return expect_close();
}

Result<void> Parser::parse_export_field() {
  ORVANE_TRY(expect_open("export"));
  auto name = take_name();
  if (!name) return std::unexpected(name.error());
  Export e;
  e.name = std::move(*name);
  // Stays null unless one of the kinds matches, and so doubles as the test for an unknown kind
  // below.
  Space* space = nullptr;
  if (at_open("func")) e.kind = ExternKind::Func, space = &funcs_;
  if (at_open("table")) e.kind = ExternKind::Table, space = &tables_;
  if (at_open("memory")) e.kind = ExternKind::Memory, space = &memories_;
  if (at_open("global")) e.kind = ExternKind::Global, space = &globals_;
  if (at_open("tag")) return error("exception handling is not supported");
  if (!space) return unexpected();
  pos_ += 2;
  // Ids were bound for the whole module in the first pass, so an export may come before the
  // definition it names.
  auto index = parse_index(*space);
  if (!index) return std::unexpected(index.error());
  e.index = *index;
  ORVANE_TRY(expect_close());
  module_.exports.push_back(std::move(e));
  return expect_close();
}

Result<void> Parser::parse_start_field() {
  const size_t at = pos_;
  ORVANE_TRY(expect_open("start"));
  auto index = parse_index(funcs_);
  if (!index) return std::unexpected(index.error());
  // Reported at the opening of the second start field, whose position was saved before the cursor
  // moved. The index is parsed first, so an error in it takes precedence.
  if (module_.start) return error_at(at, "multiple start sections");
  module_.start = *index;
  return expect_close();
}

// The form `(offset ...)` may hold any sequence of instructions, while the short form is exactly
// one folded instruction. Either way the code returned ends with `end`.
Result<Code> Parser::parse_offset() {
  if (at_open("offset")) {
    pos_ += 2;
    auto code = parse_expression();
    if (!code) return code;
    ORVANE_TRY(expect_close());
    return code;
  }
  return parse_folded_expression();
}

// `(item expr)` or a single folded instruction.
Result<Code> Parser::parse_elem_item() {
  if (!at_open("item")) return parse_folded_expression();
  pos_ += 2;
  auto item = parse_expression();
  // The parenthesis is expected only after a successful parse; otherwise the expression's own
  // error is returned.
  if (item) ORVANE_TRY(expect_close());
  return item;
}

Result<void> Parser::parse_elem_list(TextElement& e, bool allow_bare_indices) {
  const bool func_keyword = at_atom("func");
  // Bare indices are the short form `(elem (i32.const 0) $f $g)`, allowed when no table is named.
  // Even there a reference type switches to expression items.
  if (func_keyword || (allow_bare_indices && !(at_atom("funcref") || at_atom("externref")))) {
    if (func_keyword) ++pos_;
    e.function_indices = true;
    e.type = ValType::FuncRef;
    // Ends at the first token that is not an index. Whatever is left over is refused by the
    // caller, which expects the closing parenthesis next.
    while (at_index()) {
      auto f = parse_index(funcs_);
      if (!f) return std::unexpected(f.error());
      e.functions.push_back(*f);
    }
    return {};
  }
  auto type = parse_ref_type();
  if (!type) return std::unexpected(type.error());
  e.type = *type;
  while (peek() && peek()->kind == TokenKind::LParen) {
    auto item = parse_elem_item();
    if (!item) return std::unexpected(item.error());
    e.items.push_back(std::move(*item));
  }
  return {};
}

Result<void> Parser::parse_elem_field() {
  ORVANE_TRY(expect_open("elem"));
  take_id();
  TextElement e;
  if (at_atom("declare")) {
    ++pos_;
    e.mode = ElementSegment::Mode::Declarative;
    ORVANE_TRY(parse_elem_list(e, false));
  } else if (at_open("table") || (peek() && peek()->kind == TokenKind::LParen)) {
    // Kept in a variable because the cursor moves on, and the answer is needed again to decide
    // whether bare indices are allowed.
    const bool table_use = at_open("table");
    if (table_use) {
      pos_ += 2;
      auto table = parse_index(tables_);
      if (!table) return std::unexpected(table.error());
      e.table = *table;
      ORVANE_TRY(expect_close());
    }
    e.mode = ElementSegment::Mode::Active;
    // Without a table use the segment goes to table 0, the default value of `e.table`.
    auto offset = parse_offset();
    if (!offset) return std::unexpected(offset.error());
    e.offset = std::move(*offset);
    ORVANE_TRY(parse_elem_list(e, !table_use));
  } else {
    e.mode = ElementSegment::Mode::Passive;
    ORVANE_TRY(parse_elem_list(e, false));
  }
  module_.elements.push_back(std::move(e));
  return expect_close();
}

Result<void> Parser::parse_data_field() {
  ORVANE_TRY(expect_open("data"));
  take_id();
  TextData d;
  // A parenthesis here means an active segment, with or without `(memory x)` before the offset. If
  // strings follow directly, the mode keeps its default, passive.
  if (at_open("memory") || (peek() && peek()->kind == TokenKind::LParen)) {
    if (at_open("memory")) {
      pos_ += 2;
      auto memory = parse_index(memories_);
      if (!memory) return std::unexpected(memory.error());
      d.memory = *memory;
      ORVANE_TRY(expect_close());
    }
    d.mode = DataSegment::Mode::Active;
    auto offset = parse_offset();
    if (!offset) return std::unexpected(offset.error());
    d.offset = std::move(*offset);
  }
  while (peek() && peek()->kind == TokenKind::String)
    d.bytes += string_bytes(text(tokens_[pos_++]));
  module_.data.push_back(std::move(d));
  return expect_close();
}

}  // namespace orvane::wasm::text::detail
