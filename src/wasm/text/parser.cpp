/*
 * Turns the tokens of one module into module_ and hands that to write_binary, in two passes over
 * the same tokens. scan_fields goes first: it reads type definitions in full, and for the other
 * fields it gives out indices and records where they begin, so that a field may name something
 * defined further down. run then goes back and parses the recorded fields in source order. Both
 * passes move the shared cursor pos_, and lookahead stops at limit_, which run pulls in to leave
 * out the module's closing parenthesis. Errors come back as Result values that start with a source
 * position.
 */
#include "wasm/text/detail/parser.h"

#include <set>

#include "wasm/text/detail/binary_writer.h"
#include "wasm/text/literals.h"

namespace orvane::wasm::text::detail {

namespace {

constexpr size_t kNoMatch = static_cast<size_t>(-1);

// A lone `$` is not an identifier, hence the minimum of two characters.
bool is_id_text(std::string_view t) { return t.size() >= 2 && t[0] == '$'; }

// A signature as bytes: parameter types, a zero (no type byte is zero), result types.
std::string signature_key(const FuncType& f) {
  // Without the zero in the middle, a function taking one i32 and a function returning one i32
  // would get the same key and be merged by resolve_type_use.
  std::string key;
  for (ValType t : f.params) key += static_cast<char>(t);
  key += '\0';
  for (ValType t : f.results) key += static_cast<char>(t);
  return key;
}

}  // namespace

// limit_ is read from the member tokens_, since the parameter has been moved from by then. This
// relies on tokens_ being declared before limit_ in the class, because members are initialized in
// declaration order.
Parser::Parser(std::string_view source, std::vector<Token> tokens)
    : source_(source), tokens_(std::move(tokens)), limit_(tokens_.size()) {}

// ---- tokens ----------------------------------------------------------------------------------

const Token* Parser::peek(size_t ahead) const {
  // Bounded by limit_ and not by the token count, so once run has narrowed limit_ the module's own
  // closing parenthesis reads as the end of input.
  return pos_ + ahead < limit_ ? &tokens_[pos_ + ahead] : nullptr;
}

std::string_view Parser::text(const Token& t) const { return source_.substr(t.offset, t.length); }

bool Parser::at_atom(std::string_view word, size_t ahead) const {
  const Token* t = peek(ahead);
  return t && t->kind == TokenKind::Atom && text(*t) == word;
}

// Matches two tokens, the parenthesis and the keyword after it, without consuming them. Callers
// that go on into the group therefore advance pos_ by 2.
bool Parser::at_open(std::string_view keyword) const {
  const Token* t = peek();
  return t && t->kind == TokenKind::LParen && at_atom(keyword, 1);
}

bool Parser::at_close() const {
  const Token* t = peek();
  return t && t->kind == TokenKind::RParen;
}

bool Parser::at_id() const {
  const Token* t = peek();
  return t && t->kind == TokenKind::Atom && is_id_text(text(*t));
}

// Looks at the first character alone, so `1x` passes here and is turned down later, when
// parse_unsigned reads the whole atom.
bool Parser::at_index() const {
  const Token* t = peek();
  if (!t || t->kind != TokenKind::Atom) return false;
  const std::string_view s = text(*t);
  return is_id_text(s) || (s[0] >= '0' && s[0] <= '9');
}

// Compares with the full token count, not limit_: an error at the end of a wrapped module still
// points at its closing parenthesis. An index past the last token gives the position of the end of
// the source.
std::unexpected<Error> Parser::error_at(size_t token, std::string_view message) const {
  const uint32_t offset =
      token < tokens_.size() ? tokens_[token].offset : static_cast<uint32_t>(source_.size());
  return fail(position_of(source_, offset) + ": " + std::string(message));
}

std::unexpected<Error> Parser::error(std::string_view message) const {
  return error_at(pos_, message);
}

std::unexpected<Error> Parser::unexpected() const {
  const Token* t = peek();
  if (!t) return error("unexpected end of input");
  return error(std::string("unexpected token \"").append(text(*t)).append("\""));
}

Result<void> Parser::expect_open(std::string_view keyword) {
  if (!at_open(keyword)) {
    // A parenthesis with the wrong keyword behind it: stepping over it for a moment makes the
    // message name the keyword and not just "(". pos_ is put back before returning.
    if (peek() && peek()->kind == TokenKind::LParen) {
      ++pos_;
      auto e = unexpected();
      --pos_;
      return e;
    }
    return unexpected();
  }
  pos_ += 2;
  return {};
}

Result<void> Parser::expect_close() {
  if (!at_close()) return unexpected();
  ++pos_;
  return {};
}

Result<std::string> Parser::take_string() {
  const Token* t = peek();
  if (!t || t->kind != TokenKind::String) return unexpected();
  ++pos_;
  return string_bytes(text(*t));
}

Result<std::string> Parser::take_name() {
  auto s = take_string();
  if (!s) return s;
  // take_string has already moved past the token, so the error has to point one token back.
  if (!is_valid_utf8(*s)) return error_at(pos_ - 1, "malformed UTF-8 encoding");
  return s;
}

std::optional<std::string_view> Parser::take_id() {
  if (!at_id()) return std::nullopt;
  return text(tokens_[pos_++]);
}

// Gives the index just past the parenthesis that closes the one at `open`, or kNoMatch if limit_
// comes first. `open` must be an opening parenthesis, as depth starts at zero. For `(a (b))` the
// six tokens have depths 1, 1, 2, 2, 1, 0, so skip_group(0) returns 6.
size_t Parser::skip_group(size_t open) const {
  size_t depth = 0;
  for (size_t i = open; i < limit_; ++i) {
    if (tokens_[i].kind == TokenKind::LParen) {
      ++depth;
    } else if (tokens_[i].kind == TokenKind::RParen) {
      if (--depth == 0) return i + 1;
    }
  }
  return kNoMatch;
}

// ---- driver ----------------------------------------------------------------------------------

Result<std::vector<uint8_t>> Parser::run() {
  if (at_open("module")) {
    const size_t end = skip_group(0);
    if (end == kNoMatch) return error("unclosed module");
    // The wrapper has to span the whole input: a token behind its closing parenthesis is an error,
    // and a second module is refused the same way.
    if (end != tokens_.size())
      return error_at(end, std::string("unexpected token \"")
                               .append(text(tokens_[end]))
                               .append("\" after the module"));
    // Position 2 lies behind `(` and `module`. The module's optional name is consumed and dropped.
    pos_ = 2;
    take_id();
    if (at_atom("binary") || at_atom("quote")) return unexpected();
    // `end` is one past the closing parenthesis, so this leaves that parenthesis out and the field
    // loop ends right before it.
    limit_ = end - 1;
  }
  // Kept so the second pass can start over from a known place; scan_fields leaves pos_ at the end
  // of the fields.
  const size_t first_field = pos_;
  ORVANE_TRY(scan_fields(limit_));
  pos_ = first_field;
  for (const Field& f : fields_) {
    pos_ = f.begin;
    const size_t end = skip_group(f.begin);
    Result<void> r;
    switch (f.kind) {
      case FieldKind::Type: pos_ = end; break;  // read in the first pass
      case FieldKind::Import: r = parse_import_field(); break;
      case FieldKind::Func: r = parse_func_field(); break;
      case FieldKind::Table: r = parse_table_field(); break;
      case FieldKind::Memory: r = parse_memory_field(); break;
      case FieldKind::Global: r = parse_global_field(); break;
      case FieldKind::Export: r = parse_export_field(); break;
      case FieldKind::Start: r = parse_start_field(); break;
      case FieldKind::Elem: r = parse_elem_field(); break;
      case FieldKind::Data: r = parse_data_field(); break;
    }
    if (!r) return std::unexpected(std::move(r.error()));
    // A field parser has to stop exactly behind its field's closing parenthesis. Stopping earlier
    // means there are tokens it did not understand, and the first of them is reported.
    if (pos_ != end) return unexpected();
  }
  return write_binary(module_);
}

// ---- first pass ------------------------------------------------------------------------------

Result<void> Parser::bind(Space& space, std::optional<std::string_view> id, size_t token) {
  // The index given to a name is the count before this entry, and unnamed entries use up an index
  // too. After two unnamed functions, `$f` is bound to 2. On a duplicate name the count stays as
  // it was.
  if (id) {
    if (!space.ids.emplace(*id, space.count).second) {
      return error_at(token, std::string("duplicate ").append(space.what).append(" ").append(*id));
    }
  }
  ++space.count;
  return {};
}

// Types are read in full in the first pass, so module_.types holds the explicit ones, in order,
// before a type use can add an implicit one behind them. bind and add_type have to go together
// here: that keeps the index bound to a name equal to the type's position in module_.types.
Result<void> Parser::scan_type_field() {
  ORVANE_TRY(expect_open("type"));
  const size_t id_token = pos_;
  const auto id = take_id();
  if (at_open("struct") || at_open("array") || at_open("sub") || at_open("rec")) {
    return error("garbage-collected types are not supported");
  }
  ORVANE_TRY(expect_open("func"));
  // Parameter names are allowed in a type definition but mean nothing there, so they are parsed
  // and not collected.
  auto signature = parse_func_type_body(nullptr);
  if (!signature) return std::unexpected(signature.error());
  // The first call closes `(func`, the second `(type`.
  ORVANE_TRY(expect_close());
  ORVANE_TRY(expect_close());
  ORVANE_TRY(bind(types_, id, id_token));
  add_type(std::move(*signature));
  return {};
}

Result<void> Parser::scan_fields(size_t end) {
  std::optional<std::string_view> first_definition;  // kind of the first non-imported definition
  // Imports take the lowest indices of their space. The text therefore has to list them before the
  // first definition of a function, table, memory or global, or the counts handed out by bind
  // would not match the binary order.
  const auto check_import_order = [&](size_t token) -> Result<void> {
    if (first_definition)
      return error_at(token, std::string("import after ").append(*first_definition));
    return {};
  };
  while (pos_ < end) {
    const size_t begin = pos_;
    if (tokens_[begin].kind != TokenKind::LParen || begin + 1 >= end ||
        tokens_[begin + 1].kind != TokenKind::Atom) {
      return unexpected();
    }
    const size_t after = skip_group(begin);
    if (after == kNoMatch) return error("unbalanced parentheses");
    const std::string_view keyword = text(tokens_[begin + 1]);
    // Gives an empty view past the end of the field, which matches no keyword. The lookahead below
    // can therefore go a few tokens ahead without reading into the next field.
    const auto token_text = [&](size_t i) -> std::string_view {
      return i < after ? text(tokens_[i]) : std::string_view{};
    };
    const auto id_at = [&](size_t i) -> std::optional<std::string_view> {
      if (i < after && tokens_[i].kind == TokenKind::Atom && is_id_text(text(tokens_[i])))
        return text(tokens_[i]);
      return std::nullopt;
    };
    FieldKind kind;
    if (keyword == "type") {
      kind = FieldKind::Type;
      ORVANE_TRY(scan_type_field());
    } else if (keyword == "import") {
      kind = FieldKind::Import;
      ORVANE_TRY(check_import_order(begin));
      // (import "m" "n" (kind $id? ...))
      const size_t desc = begin + 4;
      // Counted from `begin`, the tokens are the parenthesis, `import`, two strings, then the
      // description at 4. A field of another shape binds nothing here and goes on to the second
      // pass like the rest.
      if (desc + 1 < after && tokens_[desc].kind == TokenKind::LParen) {
        const std::string_view what = token_text(desc + 1);
        Space* space = what == "func"     ? &funcs_
                       : what == "table"  ? &tables_
                       : what == "memory" ? &memories_
                       : what == "global" ? &globals_
                                          : nullptr;
        if (space) ORVANE_TRY(bind(*space, id_at(desc + 2), desc + 2));
      }
    } else if (keyword == "func" || keyword == "table" || keyword == "memory" ||
               keyword == "global") {
      kind = keyword == "func"     ? FieldKind::Func
             : keyword == "table"  ? FieldKind::Table
             : keyword == "memory" ? FieldKind::Memory
                                   : FieldKind::Global;
      Space& space = keyword == "func"     ? funcs_
                     : keyword == "table"  ? tables_
                     : keyword == "memory" ? memories_
                                           : globals_;
      size_t i = begin + 2;
      const auto id = id_at(i);
      if (id) ++i;
      // Inline exports may stand between the name and the rest. After `(func $f (export "a")
      // (export "b")` the index `i` rests on the token that follows, which decides whether this is
      // an inline import.
      while (i + 1 < after && tokens_[i].kind == TokenKind::LParen &&
             token_text(i + 1) == "export") {
        const size_t next = skip_group(i);
        if (next == kNoMatch) break;
        i = next;
      }
      const bool imported =
          i + 1 < after && tokens_[i].kind == TokenKind::LParen && token_text(i + 1) == "import";
      if (imported) {
        ORVANE_TRY(check_import_order(begin));
      } else if (!first_definition) {
        // The keyword is spelled out for functions, so the message reads "import after function";
        // the other three keywords are already the words wanted.
        first_definition = keyword == "func" ? "function" : keyword;
      }
      ORVANE_TRY(bind(space, id, begin + 2));
      // A reference type right here, with no limits in front of it, marks the form whose elements
      // are given inline. Its segment takes an index of its own: in `(table funcref (elem $f))
      // (elem $e ...)` the name `$e` has to be 1, not 0.
      if (!imported && kind == FieldKind::Table &&
          (token_text(i) == "funcref" || token_text(i) == "externref")) {
        ++elems_.count;  // the segment of an inline `(elem ...)`
      }
      // The same for memories: in `(memory (data "x")) (data $d ...)` the name `$d` has to be 1,
      // because the inline bytes form segment 0.
      if (!imported && kind == FieldKind::Memory && i + 1 < after &&
          tokens_[i].kind == TokenKind::LParen && token_text(i + 1) == "data") {
        ++datas_.count;  // the segment of an inline `(data ...)`
      }
    } else if (keyword == "export") {
      kind = FieldKind::Export;
    } else if (keyword == "start") {
      kind = FieldKind::Start;
    } else if (keyword == "elem") {
      kind = FieldKind::Elem;
      ORVANE_TRY(bind(elems_, id_at(begin + 2), begin + 2));
    } else if (keyword == "data") {
      kind = FieldKind::Data;
      ORVANE_TRY(bind(datas_, id_at(begin + 2), begin + 2));
    } else if (keyword == "tag") {
      return error_at(begin + 1, "exception handling is not supported");
    } else if (keyword == "rec") {
      return error_at(begin + 1, "garbage-collected types are not supported");
    } else {
      return error_at(
          begin + 1,
          std::string("unexpected token \"").append(keyword).append("\", expected a module field"));
    }
    // The starting token is enough, since run finds the end again with skip_group.
    fields_.push_back({kind, begin});
    pos_ = after;
  }
  return {};
}

// ---- types -----------------------------------------------------------------------------------

Result<ValType> Parser::parse_value_type() {
  const Token* t = peek();
  if (t && t->kind == TokenKind::Atom) {
    const std::string_view s = text(*t);
    std::optional<ValType> v;
    if (s == "i32") v = ValType::I32;
    if (s == "i64") v = ValType::I64;
    if (s == "f32") v = ValType::F32;
    if (s == "f64") v = ValType::F64;
    if (s == "funcref") v = ValType::FuncRef;
    if (s == "externref") v = ValType::ExternRef;
    if (v) {
      ++pos_;
      return *v;
    }
    // v128 is a known name, so it gets a message that tells the reason and not the general
    // "unexpected token".
    if (s == "v128") return error("v128 is not supported: vector instructions are off");
  }
  if (at_open("ref")) return error("typed function references are not supported");
  return unexpected();
}

Result<ValType> Parser::parse_ref_type() {
  if (at_atom("funcref")) {
    ++pos_;
    return ValType::FuncRef;
  }
  if (at_atom("externref")) {
    ++pos_;
    return ValType::ExternRef;
  }
  if (at_open("ref")) return error("typed function references are not supported");
  return unexpected();
}

// Reads parameter groups and then result groups. A named group holds exactly one type, an unnamed
// one any number, even none. param_ids stays parallel to f.params, with an empty view for an
// unnamed parameter: `(param i32 i64) (param $x f32)` gives two empty views and `$x`. A `param`
// after a `result` is left unread for the caller to refuse.
Result<FuncType> Parser::parse_func_type_body(std::vector<std::string_view>* param_ids) {
  FuncType f;
  while (at_open("param")) {
    pos_ += 2;
    if (const auto id = take_id()) {
      auto t = parse_value_type();
      if (!t) return std::unexpected(t.error());
      f.params.push_back(*t);
      if (param_ids) param_ids->push_back(*id);
    } else {
      while (!at_close()) {
        auto t = parse_value_type();
        if (!t) return std::unexpected(t.error());
        f.params.push_back(*t);
        if (param_ids) param_ids->emplace_back();
      }
    }
    ORVANE_TRY(expect_close());
  }
  while (at_open("result")) {
    pos_ += 2;
    // The loop also ends when input runs out, because parse_value_type then returns an error.
    while (!at_close()) {
      auto t = parse_value_type();
      if (!t) return std::unexpected(t.error());
      f.results.push_back(*t);
    }
    ORVANE_TRY(expect_close());
  }
  return f;
}

Result<TypeUse> Parser::parse_type_use(bool allow_param_ids) {
  TypeUse use;
  if (at_open("type")) {
    pos_ += 2;
    auto index = parse_index(types_);
    if (!index) return std::unexpected(index.error());
    use.index = *index;
    ORVANE_TRY(expect_close());
  }
  const size_t start = pos_;
  auto signature = parse_func_type_body(&use.param_ids);
  if (!signature) return std::unexpected(signature.error());
  use.signature = std::move(*signature);
  // Told by whether the cursor moved, not by whether the signature is empty: `(type 0) (param)`
  // does have an inline part, and it must then match type 0.
  use.has_inline = pos_ != start;
  std::set<std::string_view> seen;
  for (std::string_view id : use.param_ids) {
    if (id.empty()) continue;
    if (!allow_param_ids)
      return error_at(start, std::string("unexpected parameter name ").append(id));
    if (!seen.insert(id).second) return error_at(start, std::string("duplicate local ").append(id));
  }
  return use;
}

// An explicit index wins, and an inline signature next to it must agree with it. With no index,
// the lowest type of the same signature is used, and if there is none a new type is appended.
// Since explicit types were read in the first pass, an appended one comes behind them and shifts
// none of their indices.
Result<uint32_t> Parser::resolve_type_use(const TypeUse& use, size_t token) {
  if (use.index) {
    if (use.has_inline) {
      if (*use.index >= module_.types.size())
        return error_at(token, "unknown type " + std::to_string(*use.index));
      if (module_.types[*use.index] != use.signature)
        return error_at(token, "inline function type does not match");
    }
    return *use.index;
  }
  const auto found = first_type_with_signature_.find(signature_key(use.signature));
  if (found != first_type_with_signature_.end()) return found->second;
  return add_type(use.signature);
}

Result<uint32_t> Parser::parse_type_use_index(bool allow_param_ids) {
  const size_t at = pos_;
  ORVANE_TRY_ASSIGN(use, parse_type_use(allow_param_ids));
  return resolve_type_use(use, at);
}

uint32_t Parser::add_type(FuncType type) {
  const auto index = static_cast<uint32_t>(module_.types.size());
  // emplace leaves an existing entry alone, so when types 1 and 4 have the same signature the key
  // keeps pointing at 1.
  first_type_with_signature_.emplace(signature_key(type), index);
  module_.types.push_back(std::move(type));
  return index;
}

Result<Limits> Parser::parse_limits() {
  if (at_atom("i64")) return error("64-bit memories and tables are not supported");
  const auto read = [&]() -> Result<uint32_t> {
    const Token* t = peek();
    if (!t || t->kind != TokenKind::Atom) return unexpected();
    auto v = parse_unsigned(text(*t), 32);
    // Keeps a number that is too large for 32 bits apart from an atom that is not a number at all.
    if (!v)
      return v.error() == LiteralError::OutOfRange ? error("constant out of range") : unexpected();
    ++pos_;
    return static_cast<uint32_t>(*v);
  };
  Limits limits;
  auto min = read();
  if (!min) return std::unexpected(min.error());
  limits.min = *min;
  // The maximum is optional, and what comes next may be a keyword such as `funcref`. A second
  // limit is therefore read only if the atom starts with a digit.
  if (at_index() && !at_id()) {
    auto max = read();
    if (!max) return std::unexpected(max.error());
    limits.max = *max;
  }
  if (at_atom("shared")) return error("shared memories are not supported");
  return limits;
}

Result<TableType> Parser::parse_table_type() {
  TableType t;
  auto limits = parse_limits();
  if (!limits) return std::unexpected(limits.error());
  t.limits = *limits;
  auto element = parse_ref_type();
  if (!element) return std::unexpected(element.error());
  t.element = *element;
  return t;
}

Result<GlobalType> Parser::parse_global_type() {
  GlobalType g;
  if (at_open("mut")) {
    pos_ += 2;
    g.is_mutable = true;
  }
  auto t = parse_value_type();
  if (!t) return std::unexpected(t.error());
  g.type = *t;
  // The `(mut` group encloses the type, so its parenthesis can be closed only after the type has
  // been read.
  if (g.is_mutable) ORVANE_TRY(expect_close());
  return g;
}

// ---- indices ---------------------------------------------------------------------------------

Result<uint32_t> Parser::parse_index(Space& space) {
  // Names are looked up in the space, numbers are taken as written and not compared with
  // space.count. pos_ moves on success only, which keeps an error on the offending token.
  const Token* t = peek();
  if (!t || t->kind != TokenKind::Atom) return unexpected();
  const std::string_view s = text(*t);
  if (is_id_text(s)) {
    const auto it = space.ids.find(s);
    if (it == space.ids.end())
      return error(std::string("unknown ").append(space.what).append(" ").append(s));
    ++pos_;
    return it->second;
  }
  auto v = parse_unsigned(s, 32);
  if (!v) return v.error() == LiteralError::OutOfRange ? error("index out of range") : unexpected();
  ++pos_;
  return static_cast<uint32_t>(*v);
}

// Labels are kept by absolute position, while a branch counts outward from the innermost. With
// `$a`, `$b`, `$a` open, the name `$a` is listed at 0 and 2: its last entry gives 3 - 1 - 2 = 0,
// and `$b` gives 3 - 1 - 1 = 1.
Result<uint32_t> Parser::parse_label_index() {
  if (at_id()) {
    const std::string_view id = text(*peek());
    const auto found = label_depths_.find(id);
    if (found == label_depths_.end() || found->second.empty())
      return error(std::string("unknown label ").append(id));
    ++pos_;
    return static_cast<uint32_t>(labels_.size() - 1 - found->second.back());
  }
  // A name was dealt with above, so parse_index will not look anything up. The empty space just
  // supplies the word for messages.
  Space numeric{"label"};
  return parse_index(numeric);
}

// An unnamed label is pushed with an empty view, because it still counts as a level for the
// branches inside it. A name that is already open gets a further entry, and the newer one hides
// the older until pop_label.
void Parser::push_label(std::string_view id) {
  if (!id.empty()) label_depths_[id].push_back(static_cast<uint32_t>(labels_.size()));
  labels_.push_back(id);
}

void Parser::pop_label() {
  // Brings an outer label of the same name back into view. The name's list may become empty but
  // stays in the map, which is why parse_label_index also tests for an empty list.
  if (!labels_.back().empty()) label_depths_[labels_.back()].pop_back();
  labels_.pop_back();
}

}  // namespace orvane::wasm::text::detail
