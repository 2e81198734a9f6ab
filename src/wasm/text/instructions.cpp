// Instructions of the text format, plain and folded, turned into binary code as they are read.

#include <bit>
#include <map>

#include "wasm/text/detail/binary_writer.h"
#include "wasm/text/literals.h"
#include "wasm/text/detail/parser.h"

namespace orvane::wasm::text::detail {

namespace {

// What the parser needs to know of an operator: how to write its opcode and which immediates to
// read after it.
struct OpInfo {
  uint8_t code;
  bool prefixed;  // behind 0xFC, with `code` as the u32 that follows
  Immediate immediate;
};

// The table is built on the first call and shared by all later ones. Its keys are views, so the
// names in the opcode lists must outlive it.
const std::map<std::string_view, OpInfo>& operators() {
  static const std::map<std::string_view, OpInfo> table = [] {
    std::map<std::string_view, OpInfo> t;
// Turns each row of the opcode list into one entry; `imm` is pasted in as an enumerator of
// Immediate. The second definition differs only in marking its entries as prefixed.
#define ORVANE_X(id, name, code, imm, sig) t.emplace(name, OpInfo{code, false, Immediate::imm});
    ORVANE_WASM_OPCODES(ORVANE_X)
#undef ORVANE_X
#define ORVANE_X(id, name, code, imm, sig) t.emplace(name, OpInfo{code, true, Immediate::imm});
    ORVANE_WASM_PREFIXED_OPCODES(ORVANE_X)
#undef ORVANE_X
    return t;
  }();
  return table;
}

// A clearer refusal than "unknown operator" for the instructions of proposals that are off.
std::optional<std::string_view> switched_off(std::string_view name) {
  // parse_plain asks this only after a name was not found or is a structured keyword, so these
  // broad prefix tests cannot hide a supported operator.
  for (std::string_view prefix :
       {"v128.", "i8x16.", "i16x8.", "i32x4.", "i64x2.", "f32x4.", "f64x2."}) {
    if (name.starts_with(prefix)) return "vector instructions are not supported";
  }
  // Searched anywhere in the name, because the word stands in the middle, as in `i32.atomic.load`.
  if (name.find("atomic") != std::string_view::npos) return "atomic instructions are not supported";
  if (name == "return_call" || name == "return_call_indirect" || name == "return_call_ref") {
    return "tail calls are not supported";
  }
  for (std::string_view n :
       {"try", "try_table", "catch", "catch_all", "throw", "throw_ref", "rethrow", "delegate"}) {
    if (name == n) return "exception handling is not supported";
  }
  for (std::string_view n : {"call_ref", "ref.as_non_null", "br_on_null", "br_on_non_null",
                             "ref.eq", "ref.test", "ref.cast", "br_on_cast", "br_on_cast_fail",
                             "ref.i31", "any.convert_extern", "extern.convert_any"}) {
    if (name == n) return "typed references and garbage-collected types are not supported";
  }
  if (name.starts_with("struct.") || name.starts_with("array.") || name.starts_with("i31.")) {
    return "typed references and garbage-collected types are not supported";
  }
  // Leaves the choice of message to the caller.
  return std::nullopt;
}

// Natural alignment exponent of a load or store, from its name (`i64.load16_s` -> 1).
uint32_t natural_alignment(std::string_view name) {
  // Expects a name containing `.load` or `.store`. The steps of 5 and 6 are the lengths of those
  // words, so for `i64.load16_s` the search gives 3 and the width starts at 8 with `16_s`.
  size_t at = name.find(".load");
  at = at == std::string_view::npos ? name.find(".store") + 6 : at + 5;
  const std::string_view width = name.substr(at);
  if (width.starts_with("8")) return 0;
  if (width.starts_with("16")) return 1;
  if (width.starts_with("32")) return 2;
  // No width in the name means the full value type. The second character tells them apart:
  // `i64.load` gives 3 for 8 bytes, `f32.store` gives 2 for 4 bytes.
  return name[1] == '6' ? 3 : 2;  // i64/f64 or i32/f32
}

// The kind decides which tokens may come next. A frame can change kind in place: a plain `if`
// becomes PlainElse, and a folded one moves from FoldedCondition through FoldedThen and
// FoldedAfterThen, then with an else through FoldedElse to FoldedAfterElse.
enum class FrameKind : uint8_t {
  Bottom,
  PlainBlock,       // block/loop ... end
  PlainIf,          // if ... (else or end)
  PlainElse,        // else ... end
  FoldedPlain,      // (op folded*): op's bytes wait in the pending buffer
  FoldedBlock,      // (block ...) / (loop ...)
  FoldedCondition,  // (if label type folded* — waiting for (then
  FoldedThen,       // inside (then ...)
  FoldedAfterThen,  // after (then ...): (else ...) or )
  FoldedElse,       // inside (else ...)
  FoldedAfterElse,  // after (else ...): )
};

// `pending` has meaning for FoldedPlain and FoldedCondition alone. An `else_end` of 0 can stand
// for "no else" because the output already holds at least the `else` opcode when it is set.
struct Frame {
  FrameKind kind;
  uint32_t pending = 0;         // where this frame's bytes start in the pending buffer
  std::string_view label = {};  // FoldedCondition: the label, bound once (then opens
  size_t else_end = 0;          // output size just after this frame's `else` opcode, if any
};

// A prefixed operator is the prefix byte followed by its number in LEB128, so number 10 becomes
// 0xFC 0x0A.
void emit_op(Code& out, uint8_t code, bool prefixed) {
  if (prefixed) {
    out.push_back(kPrefixFC);
    write_u32(out, code);
  } else {
    out.push_back(code);
  }
}

}  // namespace

// Leaves the closing parenthesis that stopped it for the caller to consume. The `end` added here
// closes the expression itself; blocks inside have already written their own.
Result<Code> Parser::parse_expression() {
  Code code;
  ORVANE_TRY(parse_instructions(code, false));
  code.push_back(static_cast<uint8_t>(Op::end));
  return code;
}

// Unlike parse_expression, this consumes the instruction's own parentheses and leaves the cursor
// just behind them.
Result<Code> Parser::parse_folded_expression() {
  Code code;
  ORVANE_TRY(parse_instructions(code, true));
  code.push_back(static_cast<uint8_t>(Op::end));
  return code;
}

// Uses the one-byte form when there are no parameters and at most one result: 0x40 for no result,
// or the byte of the result type. Other signatures are written as a type index.
Result<void> Parser::parse_block_type(Code& out) {
  const size_t at = pos_;
  auto use = parse_type_use(false);
  if (!use) return std::unexpected(use.error());
  const auto short_form = [&](const FuncType& f) {
    out.push_back(f.results.empty() ? 0x40 : static_cast<uint8_t>(f.results[0]));
  };
  if (use->index) {
    auto index = resolve_type_use(*use, at);  // checks inline parts against the type
    if (!index) return std::unexpected(index.error());
    if (*index < module_.types.size()) {
      const FuncType& f = module_.types[*index];
      // An explicit `(type x)` is shortened as well when its signature allows it, so the index
      // need not appear in the output.
      if (f.params.empty() && f.results.size() <= 1) {
        short_form(f);
        return {};
      }
    }
    // The index is written as a signed number to keep it apart from the one-byte forms: index 64
    // becomes 0xC0 0x00, whereas unsigned it would be 0x40, the empty block type. An index past
    // the end is written as it stands.
    write_s64(out, *index);
    return {};
  }
  // Decided before resolve_type_use is called, because resolving could append an implicit type
  // that a block such as `(block (result i32))` does not need.
  if (use->signature.params.empty() && use->signature.results.size() <= 1) {
    short_form(use->signature);
    return {};
  }
  auto index = resolve_type_use(*use, at);
  if (!index) return std::unexpected(index.error());
  write_s64(out, *index);
  return {};
}

// Called wherever the text format allows a memory index. Any index is refused, even an explicit 0.
Result<void> Parser::refuse_memory_index() {
  if (at_index()) return error("multiple memories are not supported");
  return {};
}

// Reads `offset=` and then `align=`, both optional, but writes them the other way round, as the
// binary format has the alignment first. A plain `i32.load offset=4` gives the bytes 0x02 0x04.
Result<void> Parser::parse_mem_arg(Code& out, std::string_view op) {
  uint64_t offset = 0;
  uint32_t alignment = natural_alignment(op);
  ORVANE_TRY(refuse_memory_index());
  // Looks at the current token without consuming it; the cursor advances only once the number
  // after the prefix has been accepted.
  const auto keyword_value = [&](std::string_view prefix) -> std::optional<std::string_view> {
    const Token* t = peek();
    if (!t || t->kind != TokenKind::Atom || !text(*t).starts_with(prefix)) return std::nullopt;
    return text(*t).substr(prefix.size());
  };
  if (const auto v = keyword_value("offset=")) {
    auto n = parse_unsigned(*v, 32);
    if (!n)
      return n.error() == LiteralError::OutOfRange ? error("offset out of range") : unexpected();
    offset = *n;
    ++pos_;
  }
  if (const auto v = keyword_value("align=")) {
    auto n = parse_unsigned(*v, 32);
    if (!n)
      return n.error() == LiteralError::OutOfRange ? error("alignment out of range") : unexpected();
    if (*n == 0 || !std::has_single_bit(*n)) return error("alignment must be a power of two");
    // The binary format stores the exponent, so `align=8` becomes 3. The check above ensures that
    // exactly one bit is set.
    alignment = static_cast<uint32_t>(std::countr_zero(*n));
    ++pos_;
  }
  write_u32(out, alignment);
  write_u32(out, static_cast<uint32_t>(offset));
  return {};
}

// One instruction that is not structured (everything but block, loop, if, else and end), with
// its immediates. The current token is its name.
Result<void> Parser::parse_plain(Code& out) {
  // Saved because the cursor has moved on by the time the immediates are handled.
  const size_t name_token = pos_;
  const std::string_view name = text(tokens_[pos_]);
  if (tokens_[pos_].kind != TokenKind::Atom) return unexpected();
  // Handled apart from the table because one name stands for two opcodes, and only a following
  // `(result ...)` tells which one is meant.
  if (name == "select") {
    ++pos_;
    std::vector<ValType> types;
    bool typed = false;
    // Several result groups add up to one list. An empty `(result)` still selects the typed form,
    // with a count of 0.
    while (at_open("result")) {
      typed = true;
      pos_ += 2;
      while (!at_close()) {
        auto t = parse_value_type();
        if (!t) return std::unexpected(t.error());
        types.push_back(*t);
      }
      ORVANE_TRY(expect_close());
    }
    if (!typed) {
      out.push_back(static_cast<uint8_t>(Op::select));
      return {};
    }
    out.push_back(static_cast<uint8_t>(Op::select_t));
    write_u32(out, static_cast<uint32_t>(types.size()));
    for (ValType t : types) out.push_back(static_cast<uint8_t>(t));
    return {};
  }
  const auto& table = operators();
  const auto found = table.find(name);
  // The structured keywords are in the table but belong to parse_instructions. One that arrives
  // here is out of place, such as an `end` with no open block, and is reported as unexpected, not
  // as unknown.
  if (found == table.end() || name == "block" || name == "loop" || name == "if" || name == "else" ||
      name == "end") {
    if (const auto why = switched_off(name)) return error(*why);
    if (found != table.end()) return unexpected();
    return error(std::string("unknown operator \"").append(name).append("\""));
  }
  const OpInfo op = found->second;
  ++pos_;
  emit_op(out, op.code, op.prefixed);
  const auto index_into = [&](Space& space) -> Result<void> {
    auto i = parse_index(space);
    if (!i) return std::unexpected(i.error());
    write_u32(out, *i);
    return {};
  };
  // An omitted table index means table 0.
  const auto optional_table = [&]() -> Result<uint32_t> {
    if (!at_index()) return 0u;
    return parse_index(tables_);
  };
  switch (op.immediate) {
    case Immediate::None: break;
    case Immediate::BlockType:
    case Immediate::SelectT:
      return error_at(name_token, "unexpected operator");  // handled before the table
    case Immediate::LabelIdx: {
      auto l = parse_label_index();
      if (!l) return std::unexpected(l.error());
      write_u32(out, *l);
      break;
    }
    case Immediate::BrTable: {
      std::vector<uint32_t> targets;
      while (at_index()) {
        auto l = parse_label_index();
        if (!l) return std::unexpected(l.error());
        targets.push_back(*l);
      }
      if (targets.empty()) return unexpected();
      // The last target is the default and is not counted: `br_table 0 1 2` writes the count 2,
      // followed by 0, 1 and 2.
      write_u32(out, static_cast<uint32_t>(targets.size() - 1));
      for (uint32_t t : targets) write_u32(out, t);
      break;
    }
    case Immediate::FuncIdx: ORVANE_TRY(index_into(funcs_)); break;
    case Immediate::CallIndirect: {
      ORVANE_TRY_ASSIGN(table_index, optional_table());
      ORVANE_TRY_ASSIGN(type, parse_type_use_index(false));
      // The text names the table before the type, the binary format the type before the table, so
      // both are read before either is written.
      write_u32(out, type);
      write_u32(out, table_index);
      break;
    }
    case Immediate::LocalIdx: {
      auto l = parse_index(locals_);
      if (!l) return std::unexpected(l.error());
      write_u32(out, *l);
      break;
    }
    case Immediate::GlobalIdx: ORVANE_TRY(index_into(globals_)); break;
    case Immediate::TableIdx: {
      auto t = optional_table();
      if (!t) return std::unexpected(t.error());
      write_u32(out, *t);
      break;
    }
    case Immediate::MemArg: ORVANE_TRY(parse_mem_arg(out, name)); break;
    case Immediate::MemIdx:
      ORVANE_TRY(refuse_memory_index());
      // The memory index, which can only be 0 here.
      out.push_back(0x00);
      break;
    case Immediate::MemoryCopy:
      ORVANE_TRY(refuse_memory_index());
      // Two memory indices, for the destination and the source.
      out.push_back(0x00);
      out.push_back(0x00);
      break;
    case Immediate::I32:
    case Immediate::I64: {
      const unsigned bits = op.immediate == Immediate::I32 ? 32 : 64;
      const Token* t = peek();
      if (!t || t->kind != TokenKind::Atom) return unexpected();
      auto v = parse_integer(text(*t), bits);
      if (!v)
        return v.error() == LiteralError::OutOfRange ? error("constant out of range")
                                                     : unexpected();
      ++pos_;
      if (bits == 32) {
        // Keeps the low 32 bits and reads them as signed, so 4294967295 and -1 are both written as
        // the single byte 0x7F.
        write_s32(out, static_cast<int32_t>(static_cast<uint32_t>(*v)));
      } else {
        write_s64(out, static_cast<int64_t>(*v));
      }
      break;
    }
    case Immediate::F32:
    case Immediate::F64: {
      const Token* t = peek();
      if (!t || t->kind != TokenKind::Atom) return unexpected();
      uint64_t bits;
      size_t size;
      if (op.immediate == Immediate::F32) {
        auto v = parse_f32(text(*t));
        if (!v)
          return v.error() == LiteralError::OutOfRange ? error("constant out of range")
                                                       : unexpected();
        bits = *v, size = 4;
      } else {
        auto v = parse_f64(text(*t));
        if (!v)
          return v.error() == LiteralError::OutOfRange ? error("constant out of range")
                                                       : unexpected();
        bits = *v, size = 8;
      }
      ++pos_;
      // Floats are written as raw bits, lowest byte first: `f32.const 1` has the pattern
      // 0x3F800000 and gives 0x00 0x00 0x80 0x3F.
      for (size_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
      break;
    }
    case Immediate::RefType:
      // The operand is written `func` or `extern`, not `funcref` or `externref`, yet it is encoded
      // with the byte of that reference type.
      if (at_atom("func")) {
        out.push_back(static_cast<uint8_t>(ValType::FuncRef));
      } else if (at_atom("extern")) {
        out.push_back(static_cast<uint8_t>(ValType::ExternRef));
      } else {
        return unexpected();
      }
      ++pos_;
      break;
    case Immediate::MemoryInit:
      ORVANE_TRY(index_into(datas_));
      ORVANE_TRY(refuse_memory_index());
      out.push_back(0x00);
      // Recorded for the module as a whole, since the data count section is written once however
      // many instructions need it.
      module_.needs_data_count = true;
      break;
    case Immediate::DataIdx:
      ORVANE_TRY(index_into(datas_));
      module_.needs_data_count = true;
      break;
    case Immediate::TableInit: {
      // table.init x? y: with one index it names the segment and the table is 0.
      uint32_t table_index = 0;
      // Looks one token ahead: if that also starts like an index, the current one is the table. In
      // `table.init 0 i32.const 1` the next token starts with `i`, so the 0 names the segment.
      if (at_index() && pos_ + 1 < limit_ && tokens_[pos_ + 1].kind == TokenKind::Atom) {
        const std::string_view next = text(tokens_[pos_ + 1]);
        if (!next.empty() && (next[0] == '$' || (next[0] >= '0' && next[0] <= '9'))) {
          auto t = parse_index(tables_);
          if (!t) return std::unexpected(t.error());
          table_index = *t;
        }
      }
      // The segment is written first and the table after it, the reverse of the text.
      ORVANE_TRY(index_into(elems_));
      write_u32(out, table_index);
      break;
    }
    case Immediate::ElemIdx: ORVANE_TRY(index_into(elems_)); break;
    case Immediate::TableCopy: {
      uint32_t destination = 0, source = 0;
      // Both tables are given or neither: after a first index, parse_index requires a second.
      if (at_index()) {
        auto d = parse_index(tables_);
        if (!d) return std::unexpected(d.error());
        auto s = parse_index(tables_);
        if (!s) return std::unexpected(s.error());
        destination = *d, source = *s;
      }
      write_u32(out, destination);
      write_u32(out, source);
      break;
    }
  }
  return {};
}

// Each turn of the loop looks at the current token and the innermost frame. Plain instructions go
// straight to `out`. The bytes of a folded one wait in `pending` until its operands are written,
// because the binary format puts operands first.
Result<void> Parser::parse_instructions(Code& out, bool single_folded) {
  // The bottom frame is not popped while parsing, so `frames.back()` is valid on every turn.
  std::vector<Frame> frames{Frame{FrameKind::Bottom}};
  Code pending;  // bytes of folded instructions that follow their operands
  bool started = false;

  // `end id?` / `else id?`: a given id must repeat the block's label.
  const auto check_closing_id = [&]() -> Result<void> {
    const size_t at = pos_;
    if (const auto id = take_id()) {
      // Called while the block's label is still on the stack, so the innermost label is the one to
      // compare with.
      if (labels_.empty() || labels_.back() != *id)
        return error_at(at, std::string("mismatching label ").append(*id));
    }
    return {};
  };
  const auto open_block = [&](Code& code, FrameKind kind) -> Result<void> {
    const auto label = take_id();
    ORVANE_TRY(parse_block_type(code));
    // An unnamed block pushes an empty label, because it still counts when branch depths are
    // worked out.
    push_label(label.value_or(std::string_view{}));
    frames.push_back(Frame{kind});
    return {};
  };
  const auto close_block = [&]() {
    // An empty else branch is encoded by leaving the `else` out.
    if (frames.back().else_end != 0 && frames.back().else_end == out.size()) out.pop_back();
    out.push_back(static_cast<uint8_t>(Op::end));
    pop_label();
    frames.pop_back();
  };
  const auto flush_pending = [&](uint32_t from) {
    // Frames opened after this one have flushed their bytes by now, so all bytes from `from` on
    // are its own. For `(i32.add (i32.const 1) (i32.const 2))` the two constants reach `out` first
    // and 0x6A last.
    out.insert(out.end(), pending.begin() + from, pending.end());
    pending.resize(from);
  };
  // At `(`: a folded instruction begins.
  const auto begin_folded = [&]() -> Result<void> {
    ++pos_;
    const Token* t = peek();
    if (!t || t->kind != TokenKind::Atom) return unexpected();
    const std::string_view word = text(*t);
    if (word == "block" || word == "loop") {
      ++pos_;
      out.push_back(static_cast<uint8_t>(word == "block" ? Op::block : Op::loop));
      return open_block(out, FrameKind::FoldedBlock);
    }
    if (word == "if") {
      ++pos_;
      const auto label = take_id();
      const auto from = static_cast<uint32_t>(pending.size());
      // The condition is evaluated before the `if`, so the opcode and block type wait in `pending`
      // while the condition is written to `out`.
      pending.push_back(static_cast<uint8_t>(Op::if_));
      ORVANE_TRY(parse_block_type(pending));
      // The label is stored but not pushed yet, as the condition lies outside the block and its
      // branches must not count it.
      frames.push_back(Frame{FrameKind::FoldedCondition, from, label.value_or(std::string_view{})});
      return {};
    }
    const auto from = static_cast<uint32_t>(pending.size());
    // Immediates come before the operands in the text, so the whole instruction can be encoded
    // before its frame is pushed.
    ORVANE_TRY(parse_plain(pending));
    frames.push_back(Frame{FrameKind::FoldedPlain, from});
    return {};
  };
  // Anywhere an instruction sequence may continue.
  const auto begin_instruction = [&]() -> Result<void> {
    const Token* t = peek();
    // The token needs no null check, because the main loop has made one and the cursor has not
    // moved since.
    if (t->kind == TokenKind::LParen) return begin_folded();
    if (t->kind != TokenKind::Atom) return unexpected();
    const std::string_view word = text(*t);
    if (word == "block" || word == "loop" || word == "if") {
      ++pos_;
      const Op op = word == "block" ? Op::block : word == "loop" ? Op::loop : Op::if_;
      out.push_back(static_cast<uint8_t>(op));
      return open_block(out, op == Op::if_ ? FrameKind::PlainIf : FrameKind::PlainBlock);
    }
    return parse_plain(out);
  };

  while (true) {
    const Token* t = peek();
    if (!t) return error("unexpected end of input");
    const bool close = t->kind == TokenKind::RParen;
    const bool open = t->kind == TokenKind::LParen;
    // A reference into the vector: begin_folded and begin_instruction may push a frame and move
    // the storage, and close_block pops one, so `top` must not be used after any of them.
    Frame& top = frames.back();
    switch (top.kind) {
      case FrameKind::Bottom:
        if (single_folded) {
          if (started) return {};
          if (!open) return unexpected();
          started = true;
          ORVANE_TRY(begin_folded());
          if (frames.size() == 1) return {};
          break;
        }
        // The parenthesis belongs to the enclosing field or group and is left for the caller.
        if (close) return {};
        ORVANE_TRY(begin_instruction());
        break;
      case FrameKind::PlainBlock:
      case FrameKind::PlainIf:
      case FrameKind::PlainElse:
        if (at_atom("end")) {
          ++pos_;
          ORVANE_TRY(check_closing_id());
          close_block();
        } else if (at_atom("else")) {
          // The first `else` turns the frame into PlainElse, so a second one is refused here.
          if (top.kind != FrameKind::PlainIf) return unexpected();
          ++pos_;
          ORVANE_TRY(check_closing_id());
          out.push_back(static_cast<uint8_t>(Op::else_));
          top.kind = FrameKind::PlainElse;
          top.else_end = out.size();
        } else if (close) {
          return error("unexpected token \")\", expected \"end\"");
        } else {
          ORVANE_TRY(begin_instruction());
        }
        break;
      case FrameKind::FoldedBlock:
      case FrameKind::FoldedThen:
      case FrameKind::FoldedElse:
        if (close) {
          ++pos_;
          // The parenthesis of a folded block ends the block. That of `(then ...)` or `(else ...)`
          // ends just the arm, and the `if` stays open until its own parenthesis.
          if (top.kind == FrameKind::FoldedBlock) {
            close_block();
          } else {
            top.kind = top.kind == FrameKind::FoldedThen ? FrameKind::FoldedAfterThen
                                                         : FrameKind::FoldedAfterElse;
          }
        } else {
          ORVANE_TRY(begin_instruction());
        }
        break;
      // After the operator and its immediates only folded operands may follow, so `(i32.add
      // i32.const 1)` is refused at `i32.const`.
      case FrameKind::FoldedPlain:
        if (close) {
          ++pos_;
          flush_pending(top.pending);
          frames.pop_back();
        } else if (open) {
          ORVANE_TRY(begin_folded());
        } else {
          return unexpected();
        }
        break;
      case FrameKind::FoldedCondition:
        if (at_open("then")) {
          pos_ += 2;
          // The conditions are complete, so the `if` can follow them: `(if (local.get 0) (then
          // nop))` has written 0x20 0x00 and now adds 0x04 0x40. Only then is the label pushed,
          // for use inside the arms.
          flush_pending(top.pending);
          push_label(top.label);
          top.kind = FrameKind::FoldedThen;
        } else if (open) {
          ORVANE_TRY(begin_folded());
        } else {
          return unexpected();
        }
        break;
      case FrameKind::FoldedAfterThen:
        // The else arm is optional; a closing parenthesis instead ends the whole `if`.
        if (at_open("else")) {
          pos_ += 2;
          out.push_back(static_cast<uint8_t>(Op::else_));
          top.kind = FrameKind::FoldedElse;
          top.else_end = out.size();
        } else if (close) {
          ++pos_;
          close_block();
        } else {
          return unexpected();
        }
        break;
      case FrameKind::FoldedAfterElse:
        // Nothing may follow the else arm but the end of the `if`.
        if (!close) return unexpected();
        ++pos_;
        close_block();
        break;
    }
    // Returns as soon as the outermost folded instruction is closed, before the next token is
    // looked at, since what follows belongs to the caller.
    if (single_folded && started && frames.size() == 1) return {};
  }
}

}  // namespace orvane::wasm::text::detail
