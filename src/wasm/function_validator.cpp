// Type checking of function bodies: an operand stack of value types (with an "unknown" type for
// values produced in unreachable code) and a stack of control frames, one per open block.

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "wasm/binary_reader.h"
#include "wasm/detail/instruction_reader.h"
#include "wasm/detail/validation_context.h"
#include "wasm/validator.h"

namespace orvane::wasm::detail {
namespace {

// A stack entry: a ValType code, or kUnknown for a value of unreachable code, which matches any
// type.
using StackType = uint8_t;
constexpr StackType kUnknown = 0;

constexpr StackType of(ValType t) { return static_cast<StackType>(t); }

bool is_reference_entry(StackType t) {
  return t == of(ValType::FuncRef) || t == of(ValType::ExternRef);
}

// Storage for one-type spans, so that a block with a single result needs no allocation.
constexpr std::array<ValType, 6> kSingleTypes = {
    ValType::I32, ValType::I64, ValType::F32, ValType::F64, ValType::FuncRef, ValType::ExternRef};

std::span<const ValType> single(ValType t) {
  const auto* it = std::find(kSingleTypes.begin(), kSingleTypes.end(), t);
  return {it, 1};
}

// Operand types of the instructions whose signature does not depend on context.
struct FixedSignature {
  std::array<ValType, 2> params{};
  uint8_t param_count = 0;
  std::optional<ValType> result;
};

FixedSignature fixed_signature(Signature s) {
  using V = ValType;
  auto sig = [](std::initializer_list<V> params, std::optional<V> result) {
    FixedSignature f;
    for (V p : params) f.params[f.param_count++] = p;
    f.result = result;
    return f;
  };
  switch (s) {
    case Signature::none_f32: return sig({}, V::F32);
    case Signature::none_f64: return sig({}, V::F64);
    case Signature::none_i32: return sig({}, V::I32);
    case Signature::none_i64: return sig({}, V::I64);
    case Signature::f32_f32: return sig({V::F32}, V::F32);
    case Signature::f32_f64: return sig({V::F32}, V::F64);
    case Signature::f32_i32: return sig({V::F32}, V::I32);
    case Signature::f32_i64: return sig({V::F32}, V::I64);
    case Signature::f32f32_f32: return sig({V::F32, V::F32}, V::F32);
    case Signature::f32f32_i32: return sig({V::F32, V::F32}, V::I32);
    case Signature::f64_f32: return sig({V::F64}, V::F32);
    case Signature::f64_f64: return sig({V::F64}, V::F64);
    case Signature::f64_i32: return sig({V::F64}, V::I32);
    case Signature::f64_i64: return sig({V::F64}, V::I64);
    case Signature::f64f64_f64: return sig({V::F64, V::F64}, V::F64);
    case Signature::f64f64_i32: return sig({V::F64, V::F64}, V::I32);
    case Signature::i32_f32: return sig({V::I32}, V::F32);
    case Signature::i32_f64: return sig({V::I32}, V::F64);
    case Signature::i32_i32: return sig({V::I32}, V::I32);
    case Signature::i32_i64: return sig({V::I32}, V::I64);
    case Signature::i32f32_none: return sig({V::I32, V::F32}, std::nullopt);
    case Signature::i32f64_none: return sig({V::I32, V::F64}, std::nullopt);
    case Signature::i32i32_none: return sig({V::I32, V::I32}, std::nullopt);
    case Signature::i32i32_i32: return sig({V::I32, V::I32}, V::I32);
    case Signature::i32i64_none: return sig({V::I32, V::I64}, std::nullopt);
    case Signature::i64_f32: return sig({V::I64}, V::F32);
    case Signature::i64_f64: return sig({V::I64}, V::F64);
    case Signature::i64_i32: return sig({V::I64}, V::I32);
    case Signature::i64_i64: return sig({V::I64}, V::I64);
    case Signature::i64i64_i32: return sig({V::I64, V::I64}, V::I32);
    case Signature::i64i64_i64: return sig({V::I64, V::I64}, V::I64);
    case Signature::Special: break;
  }
  return {};
}

// Whether two type lists are equal; lists of one storage compare at once.
bool same_types(std::span<const ValType> a, std::span<const ValType> b) {
  if (a.size() != b.size()) return false;
  return a.data() == b.data() || a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// An operand-stack entry: `count` values whose types are types[0 .. count), the last on top;
// `types` is null for values of unreachable code, which match any type.
struct Entry {
  const ValType* types = nullptr;
  size_t count = 0;
};

constexpr uint8_t kFunctionFrame = 0xFF;

struct Frame {
  uint8_t opcode = kFunctionFrame;  // block, loop, if, else, or kFunctionFrame
  std::span<const ValType> params;
  std::span<const ValType> results;
  size_t height = 0;  // operand stack height when the frame opened
  bool unreachable = false;

  // A branch to a loop goes back to its start, so it carries the loop's parameters.
  std::span<const ValType> label_types() const {
    return opcode == static_cast<uint8_t>(Op::loop) ? params : results;
  }
};

class FunctionValidator {
 public:
  FunctionValidator(const ValidationContext& context, Function& function)
      : ctx_(context), function_(function) {}

  Result<void> run() {
    if (function_.type_index >= ctx_.types->size()) return fail("unknown type");
    const FuncType& type = (*ctx_.types)[function_.type_index];
    params_ = type.params;
    results_ = ctx_.results[function_.type_index];

    BinaryReader reader(function_.body, "unexpected end of section or function");
    ctrls_.push_back(Frame{kFunctionFrame, {}, results_, 0, false});
    Instruction ins;
    while (!ctrls_.empty()) {
      if (reader.at_end()) return fail("END opcode expected");
      ORVANE_TRY(read_instruction(reader, ins));
      ORVANE_TRY(check(ins));
      if (max_height_ > kMaxOperandStackHeight)
        return fail("operand stack deeper than " + std::to_string(kMaxOperandStackHeight) +
                    " values");
    }
    if (!reader.at_end()) return fail("operators remaining after end of function");
    function_.max_stack_height = static_cast<uint32_t>(max_height_);
    return {};
  }

 private:
  // --- operand stack ------------------------------------------------------------------------
  //
  // A list of types pushed at once (a block's results, a call's results, a label's types) stays
  // one entry, so pushing, popping and checking a wide list costs its entries, not its width.

  void push(StackType t) {
    push_entry(t == kUnknown ? nullptr : single(static_cast<ValType>(t)).data(), 1);
  }
  void push(std::span<const ValType> types) {
    if (!types.empty()) push_entry(types.data(), types.size());
  }
  void push_entry(const ValType* types, size_t count) {
    vals_.push_back(Entry{types, count});
    height_ += count;
    max_height_ = std::max(max_height_, height_);
  }

  Result<StackType> pop() {
    const Frame& frame = ctrls_.back();
    if (height_ == frame.height) {
      if (frame.unreachable) return kUnknown;
      return fail("type mismatch");
    }
    Entry& top = vals_.back();
    const StackType t = top.types ? of(top.types[top.count - 1]) : kUnknown;
    if (--top.count == 0) vals_.pop_back();
    --height_;
    return t;
  }

  Result<StackType> pop(StackType expected) {
    ORVANE_TRY_ASSIGN(t, pop());
    if (t != expected && t != kUnknown && expected != kUnknown) return fail("type mismatch");
    return t;
  }
  Result<void> pop(ValType expected) {
    ORVANE_TRY(pop(of(expected)));
    return {};
  }

  Result<void> pop(std::span<const ValType> types) { return match(types, true); }

  // Checks that the top of the stack holds `types`, and consumes them if `consume`. At the floor
  // of an unreachable frame every further value is an unknown one, which matches any type. A
  // check that does not consume leaves the values as if each were popped and pushed back, those
  // unknown ones included: they go in at the floor, below the values found.
  Result<void> match(std::span<const ValType> types, bool consume) {
    const Frame& frame = ctrls_.back();
    size_t wanted = types.size();
    size_t entry = vals_.size();
    size_t height = height_;
    size_t left_in_top = 0;  // what stays of the last entry reached, when only its top is taken
    while (wanted > 0) {
      if (height == frame.height) {
        if (!frame.unreachable) return fail("type mismatch");
        break;
      }
      const Entry& e = vals_[entry - 1];
      const size_t n = std::min(e.count, wanted);
      if (e.types && !same_types({e.types + e.count - n, n}, types.subspan(wanted - n, n)))
        return fail("type mismatch");
      wanted -= n;
      height -= n;
      if (n == e.count)
        --entry;
      else
        left_in_top = e.count - n;
    }
    if (consume) {
      if (left_in_top != 0) vals_[entry - 1].count = left_in_top;
      vals_.resize(entry);
      height_ = height;
    } else if (wanted > 0) {
      vals_.insert(vals_.begin() + static_cast<std::ptrdiff_t>(entry), Entry{nullptr, wanted});
      height_ += wanted;
      max_height_ = std::max(max_height_, height_);
    }
    return {};
  }

  void set_unreachable() {
    const size_t floor = ctrls_.back().height;
    // Frames open at entry boundaries and nothing below a frame's floor is popped while it is
    // open, so the floor falls between entries.
    while (height_ > floor) {
      height_ -= vals_.back().count;
      vals_.pop_back();
    }
    assert(height_ == floor);
    ctrls_.back().unreachable = true;
  }

  // --- control stack ------------------------------------------------------------------------

  void push_frame(uint8_t opcode, std::span<const ValType> params,
                  std::span<const ValType> results) {
    ctrls_.push_back(Frame{opcode, params, results, height_, false});
    push(params);
  }

  Result<Frame> pop_frame() {
    const Frame frame = ctrls_.back();
    ORVANE_TRY(pop(frame.results));
    if (height_ != frame.height) return fail("type mismatch");
    ctrls_.pop_back();
    return frame;
  }

  Result<const Frame*> label(uint32_t depth) const {
    if (depth >= ctrls_.size()) return fail("unknown label");
    return &ctrls_[ctrls_.size() - 1 - depth];
  }

  Result<void> block_signature(const BlockType& bt, std::span<const ValType>& params,
                               std::span<const ValType>& results) const {
    params = {};
    results = {};
    switch (bt.kind) {
      case BlockType::Kind::Empty: return {};
      case BlockType::Kind::Value: results = single(bt.value); return {};
      case BlockType::Kind::TypeIndex:
        if (bt.type_index >= ctx_.types->size()) return fail("unknown type");
        params = ctx_.params[bt.type_index];
        results = ctx_.results[bt.type_index];
        return {};
    }
    return {};
  }

  // --- index spaces -------------------------------------------------------------------------

  Result<const TableType*> table(uint32_t index) const {
    if (index >= ctx_.tables.size()) return fail("unknown table " + std::to_string(index));
    return &ctx_.tables[index];
  }
  Result<void> need_memory() const {
    if (ctx_.memories.empty()) return fail("unknown memory 0");
    return {};
  }
  Result<void> need_data_segment(uint32_t index) const {
    if (!ctx_.data_count) return fail("data count section required");
    if (index >= *ctx_.data_count) return fail("unknown data segment " + std::to_string(index));
    return {};
  }
  Result<ValType> element_type(uint32_t index) const {
    if (index >= ctx_.element_types.size())
      return fail("unknown elem segment " + std::to_string(index));
    return ctx_.element_types[index];
  }
  // A function's type index; its lists are ctx_.params and ctx_.results at it.
  Result<uint32_t> function_type(uint32_t index) const {
    if (index >= ctx_.function_types.size())
      return fail("unknown function " + std::to_string(index));
    return ctx_.function_types[index];
  }
  Result<uint32_t> type(uint32_t index) const {
    if (index >= ctx_.types->size()) return fail("unknown type");
    return index;
  }

  // --- instructions -------------------------------------------------------------------------

  Result<void> check(const Instruction& ins) {
    if (ins.opcode == kPrefixFC) return check_prefixed(ins);
    if (ins.signature != Signature::Special) return check_fixed(ins);
    switch (static_cast<Op>(ins.opcode)) {
      case Op::unreachable: set_unreachable(); return {};
      case Op::nop: return {};
      case Op::block:
      case Op::loop:
      case Op::if_: {
        std::span<const ValType> params, results;
        ORVANE_TRY(block_signature(ins.block_type, params, results));
        if (ins.is(Op::if_)) ORVANE_TRY(pop(ValType::I32));
        ORVANE_TRY(pop(params));
        push_frame(ins.opcode, params, results);
        return {};
      }
      case Op::else_: {
        if (ctrls_.back().opcode != static_cast<uint8_t>(Op::if_)) return fail("else without if");
        ORVANE_TRY_ASSIGN(frame, pop_frame());
        push_frame(static_cast<uint8_t>(Op::else_), frame.params, frame.results);
        return {};
      }
      case Op::end: {
        ORVANE_TRY_ASSIGN(frame, pop_frame());
        // An `if` without `else` passes its parameters through the missing branch.
        if (frame.opcode == static_cast<uint8_t>(Op::if_) &&
            !same_types(frame.params, frame.results))
          return fail("type mismatch");
        if (!ctrls_.empty()) push(frame.results);
        return {};
      }
      case Op::br: {
        ORVANE_TRY_ASSIGN(target, label(ins.index));
        ORVANE_TRY(pop(target->label_types()));
        set_unreachable();
        return {};
      }
      case Op::br_if: {
        ORVANE_TRY(pop(ValType::I32));
        ORVANE_TRY_ASSIGN(target, label(ins.index));
        const auto types = target->label_types();
        ORVANE_TRY(pop(types));
        push(types);
        return {};
      }
      case Op::br_table: return check_br_table(ins);
      case Op::return_:
        ORVANE_TRY(pop(results_));
        set_unreachable();
        return {};
      case Op::call: {
        ORVANE_TRY_ASSIGN(callee, function_type(ins.index));
        ORVANE_TRY(pop(ctx_.params[callee]));
        push(ctx_.results[callee]);
        return {};
      }
      case Op::call_indirect: {
        ORVANE_TRY_ASSIGN(t, table(ins.second_index));
        if (t->element != ValType::FuncRef) return fail("type mismatch");
        ORVANE_TRY_ASSIGN(callee, type(ins.index));
        ORVANE_TRY(pop(ValType::I32));
        ORVANE_TRY(pop(ctx_.params[callee]));
        push(ctx_.results[callee]);
        return {};
      }
      case Op::drop: ORVANE_TRY(pop()); return {};
      case Op::select: {
        ORVANE_TRY(pop(ValType::I32));
        ORVANE_TRY_ASSIGN(t1, pop());
        ORVANE_TRY_ASSIGN(t2, pop());
        // Without a type annotation only numeric operands are allowed.
        if (is_reference_entry(t1) || is_reference_entry(t2)) return fail("type mismatch");
        if (t1 != t2 && t1 != kUnknown && t2 != kUnknown) return fail("type mismatch");
        push(t1 == kUnknown ? t2 : t1);
        return {};
      }
      case Op::select_t:
        ORVANE_TRY(pop(ValType::I32));
        ORVANE_TRY(pop(ins.type));
        ORVANE_TRY(pop(ins.type));
        push(of(ins.type));
        return {};
      case Op::local_get: {
        ORVANE_TRY_ASSIGN(t, local(ins.index));
        push(of(t));
        return {};
      }
      case Op::local_set: {
        ORVANE_TRY_ASSIGN(t, local(ins.index));
        return pop(t);
      }
      case Op::local_tee: {
        ORVANE_TRY_ASSIGN(t, local(ins.index));
        ORVANE_TRY(pop(t));
        push(of(t));
        return {};
      }
      case Op::global_get: {
        if (ins.index >= ctx_.globals.size())
          return fail("unknown global " + std::to_string(ins.index));
        push(of(ctx_.globals[ins.index].type));
        return {};
      }
      case Op::global_set: {
        if (ins.index >= ctx_.globals.size())
          return fail("unknown global " + std::to_string(ins.index));
        const GlobalType& g = ctx_.globals[ins.index];
        if (!g.is_mutable) return fail("global is immutable");
        return pop(g.type);
      }
      case Op::table_get: {
        ORVANE_TRY_ASSIGN(t, table(ins.index));
        ORVANE_TRY(pop(ValType::I32));
        push(of(t->element));
        return {};
      }
      case Op::table_set: {
        ORVANE_TRY_ASSIGN(t, table(ins.index));
        ORVANE_TRY(pop(t->element));
        return pop(ValType::I32);
      }
      case Op::ref_null: push(of(ins.type)); return {};
      case Op::ref_is_null: {
        ORVANE_TRY_ASSIGN(t, pop());
        if (t != kUnknown && !is_reference_entry(t)) return fail("type mismatch");
        push(of(ValType::I32));
        return {};
      }
      case Op::ref_func: {
        ORVANE_TRY(function_type(ins.index));
        if (!ctx_.declared_references[ins.index]) return fail("undeclared function reference");
        push(of(ValType::FuncRef));
        return {};
      }
      default: break;
    }
    return fail("illegal opcode");
  }

  // Instructions with a fixed signature; memory access and memory.size/grow also need a memory.
  Result<void> check_fixed(const Instruction& ins) {
    if (ins.immediate == Immediate::MemArg) {
      ORVANE_TRY(need_memory());
      if ((uint64_t{1} << ins.align) > natural_alignment_bytes(ins.opcode))
        return fail("alignment must not be larger than natural");
    } else if (ins.immediate == Immediate::MemIdx) {
      ORVANE_TRY(need_memory());
    }
    const FixedSignature sig = fixed_signature(ins.signature);
    for (size_t i = sig.param_count; i-- > 0;) ORVANE_TRY(pop(sig.params[i]));
    if (sig.result) push(of(*sig.result));
    return {};
  }

  Result<void> check_br_table(const Instruction& ins) {
    ORVANE_TRY(pop(ValType::I32));
    ORVANE_TRY_ASSIGN(fallback, label(ins.index));
    const size_t arity = fallback->label_types().size();
    // Checking the operands against a label's types leaves the stack as it was, so the answer for
    // types already checked here is known: each distinct type list (all have the same length) is
    // checked once, which keeps a table of many labels to a wide block linear in its size.
    std::unordered_set<const ValType*> checked;
    for (uint32_t depth : ins.labels) {
      ORVANE_TRY_ASSIGN(target, label(depth));
      const auto types = target->label_types();
      if (types.size() != arity) return fail("type mismatch");
      if (arity == 0 || !checked.insert(types.data()).second) continue;
      if (checked.size() == 1) {
        ORVANE_TRY(match(types, false));
        continue;
      }
      // The first check left `arity` values on the frame and changes nothing more: a further list
      // matches where the operands are known, compared in one pass over their types.
      if (checked.size() == 2) operand_types(arity);
      if (!matches_operand_types(types)) return fail("type mismatch");
    }
    ORVANE_TRY(pop(fallback->label_types()));
    set_unreachable();
    return {};
  }

  // Fills operand_types_ with the types of the top `count` values (kUnknown where unknown), the
  // deepest first; they are all above the frame's floor.
  void operand_types(size_t count) {
    operand_types_.resize(count);
    size_t end = count;
    for (size_t entry = vals_.size(); end > 0; --entry) {
      const Entry& e = vals_[entry - 1];
      const size_t n = std::min(e.count, end);
      end -= n;
      if (e.types)
        std::memcpy(operand_types_.data() + end, e.types + e.count - n, n);
      else
        std::memset(operand_types_.data() + end, kUnknown, n);
    }
  }
  bool matches_operand_types(std::span<const ValType> types) const {
    const auto* wanted = reinterpret_cast<const StackType*>(types.data());
    bool match = true;
    for (size_t i = 0; i < types.size(); ++i)
      match &= operand_types_[i] == kUnknown || operand_types_[i] == wanted[i];
    return match;
  }

  Result<void> check_prefixed(const Instruction& ins) {
    if (ins.signature != Signature::Special) return check_fixed(ins);
    switch (static_cast<PrefixedOp>(ins.prefixed_code)) {
      case PrefixedOp::memory_init:
        ORVANE_TRY(need_memory());
        ORVANE_TRY(need_data_segment(ins.index));
        return pop_i32s(3);
      case PrefixedOp::data_drop: return need_data_segment(ins.index);
      case PrefixedOp::memory_copy:
      case PrefixedOp::memory_fill: ORVANE_TRY(need_memory()); return pop_i32s(3);
      case PrefixedOp::table_init: {
        ORVANE_TRY_ASSIGN(t, table(ins.second_index));
        ORVANE_TRY_ASSIGN(elem, element_type(ins.index));
        if (elem != t->element) return fail("type mismatch");
        return pop_i32s(3);
      }
      case PrefixedOp::elem_drop: {
        ORVANE_TRY(element_type(ins.index));
        return {};
      }
      case PrefixedOp::table_copy: {
        ORVANE_TRY_ASSIGN(destination, table(ins.index));
        ORVANE_TRY_ASSIGN(source, table(ins.second_index));
        if (destination->element != source->element) return fail("type mismatch");
        return pop_i32s(3);
      }
      case PrefixedOp::table_grow: {
        ORVANE_TRY_ASSIGN(t, table(ins.index));
        ORVANE_TRY(pop(ValType::I32));
        ORVANE_TRY(pop(t->element));
        push(of(ValType::I32));
        return {};
      }
      case PrefixedOp::table_size: {
        ORVANE_TRY(table(ins.index));
        push(of(ValType::I32));
        return {};
      }
      case PrefixedOp::table_fill: {
        ORVANE_TRY_ASSIGN(t, table(ins.index));
        ORVANE_TRY(pop(ValType::I32));
        ORVANE_TRY(pop(t->element));
        return pop(ValType::I32);
      }
      default: break;
    }
    return fail("illegal opcode");
  }

  Result<void> pop_i32s(int n) {
    for (int i = 0; i < n; ++i) ORVANE_TRY(pop(ValType::I32));
    return {};
  }

  Result<ValType> local(uint32_t index) const {
    // Parameters first, then the declared locals; neither is copied, as a body may declare many
    // locals and read few.
    if (index < params_.size()) return params_[index];
    if (index - params_.size() >= function_.locals.size())
      return fail("unknown local " + std::to_string(index));
    return function_.locals[index - params_.size()];
  }

  const ValidationContext& ctx_;
  Function& function_;
  std::span<const ValType> params_;
  std::span<const ValType> results_;
  std::vector<Entry> vals_;
  size_t height_ = 0;  // values on the operand stack, the sum of the entries' counts
  std::vector<Frame> ctrls_;
  std::vector<StackType> operand_types_;  // scratch of check_br_table
  size_t max_height_ = 0;
};

}  // namespace

Result<void> validate_function(const ValidationContext& context, Function& function) {
  return FunctionValidator(context, function).run();
}

}  // namespace orvane::wasm::detail
