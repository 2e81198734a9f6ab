/*
 * Feeds hand-assembled binary modules to the decoder, and in some tests on to the validator, and
 * checks the resulting model or the exact error text. Helpers such as section, module_of and
 * function_module wrap the bytes, so a case spells out little more than what it is about. The
 * replaced operator new reports the largest request made while g_watch_allocations is set, which
 * lets a test see how much the decoder tried to allocate.
 */
#include "wasm/decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "wasm/module_bytes.h"
#include "wasm/validator.h"

// Records the largest single allocation made while a test looks, so that a test can show that
// a huge count or length declared by a few input bytes is refused before anything that size is
// allocated.
namespace {
thread_local bool g_watch_allocations = false;
thread_local size_t g_largest_allocation = 0;
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Replaces the allocator of the whole test program. The size is recorded before malloc is tried,
// so a request that fails counts too. malloc(0) may return null, which would be taken for
// exhaustion, so a size of 0 asks for 1 byte.
void* operator new(std::size_t size) {
  if (g_watch_allocations && size > g_largest_allocation) g_largest_allocation = size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace orvane::wasm {
namespace {

using testing::Bytes;
using testing::cat;
using testing::function_module;
using testing::leb;
using testing::module_of;
using testing::section;
using testing::type_section;

// Decodes and then validates, for tests where the error may come from either step. Tests that call
// decode_module directly show that the decoder alone gives the result.
Result<Module> compile(const Bytes& bytes) {
  auto module = decode_module(bytes);
  if (!module) return module;
  if (auto valid = validate_module(*module); !valid) return std::unexpected(valid.error());
  return module;
}

struct RefusalCase {
  const char* what;
  Bytes bytes;
  const char* message;
};

TEST(Decoder, RefusesSwitchedOffProposals) {
  // One memory with a minimum of 1 page. The opcode cases that touch memory include it, so that a
  // lacking memory is not what gets them refused; next to an imported memory it makes the second
  // one.
  const Bytes memory = section(5, {0x01, 0x00, 0x01});
  const RefusalCase cases[] = {
      {"SIMD opcode", function_module({}, {0x00}, {0xFD, 0x00}),
       "SIMD instructions are not enabled"},
      {"v128 type", module_of({section(1, {0x01, 0x60, 0x00, 0x01, 0x7B})}),
       "SIMD is not enabled: v128 values are not supported"},
      {"atomic opcode", function_module({}, {0x00}, {0xFE, 0x00}, {memory}),
       "atomic instructions (threads) are not enabled"},
      {"shared memory", module_of({section(5, {0x01, 0x03, 0x01, 0x02})}),
       "shared memories (threads) are not enabled"},
      {"64-bit memory", module_of({section(5, {0x01, 0x04, 0x01})}),
       "64-bit memories are not enabled"},
      {"two memories", module_of({section(5, {0x02, 0x00, 0x01, 0x00, 0x01})}),
       "multiple memories are not enabled"},
      {"imported and defined memory",
       module_of({section(2, {0x01, 0x01, 'm', 0x01, 'n', 0x02, 0x00, 0x01}), memory}),
       "multiple memories are not enabled"},
      {"memory index in memarg",
       function_module({}, {0x00}, {0x41, 0x00, 0x28, 0x40, 0x00, 0x00, 0x1A}, {memory}),
       "multiple memories are not enabled"},
      {"return_call", function_module({}, {0x00}, {0x12, 0x00}), "tail calls are not enabled"},
      {"try", function_module({}, {0x00}, {0x06, 0x40}), "exception handling is not enabled"},
      {"tag section", module_of({section(13, {0x00})}),
       "exception handling is not enabled: tag section"},
      {"call_ref", function_module({}, {0x00}, {0x14, 0x00}),
       "typed function references are not enabled"},
      {"typed reference type", module_of({section(1, {0x01, 0x60, 0x01, 0x64, 0x70, 0x00})}),
       "typed function references are not enabled"},
      {"struct type", module_of({section(1, {0x01, 0x5F, 0x00})}),
       "garbage collection is not enabled: only function types are allowed"},
      {"GC opcode", function_module({}, {0x00}, {0xFB, 0x00}), "garbage collection is not enabled"},
      {"extended constant",
       module_of({section(6, {0x01, 0x7F, 0x00, 0x41, 0x01, 0x41, 0x02, 0x6A, 0x0B})}),
       "extended constant expressions are not enabled"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = compile(c.bytes);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message, c.message);
  }
}

// Each case declares a huge count or length that the input does not back up with bytes, so the
// decoder has to compare it with what is left before reserving room. Locals in one group differ: a
// run of 4294967295 equal locals is complete in a few bytes, so there the limit on locals refuses
// it, hence the other message.
TEST(Decoder, HugeDeclaredSizesAreRefusedBeforeAllocating) {
  const Bytes huge = leb(0xFFFFFFFF);
  const RefusalCase cases[] = {
      {"type count", module_of({section(1, huge)}), "length out of bounds"},
      {"parameter count", module_of({section(1, cat({{0x01, 0x60}, huge}))}),
       "length out of bounds"},
      {"import count", module_of({section(2, huge)}), "length out of bounds"},
      {"function count", module_of({section(3, leb(0x0FFFFFFF))}), "length out of bounds"},
      {"custom section name", module_of({section(0, huge)}), "length out of bounds"},
      {"passive data length", module_of({section(11, cat({{0x01, 0x01}, huge}))}),
       "length out of bounds"},
      {"element item count", module_of({section(9, cat({{0x01, 0x01, 0x00}, huge}))}),
       "length out of bounds"},
      {"local group count", function_module({}, huge, {}), "length out of bounds"},
      {"locals in one group", function_module({}, cat({{0x01}, huge, {0x7F}}), {}),
       "too many locals"},
      {"br_table labels", function_module({}, {0x00}, cat({{0x41, 0x00, 0x0E}, huge})),
       "length out of bounds"},
      {"section size", cat({module_of({}), {0x01}, huge}), "length out of bounds"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each case and watched only around decode_module, so neither the previous case nor
    // the test's own strings count.
    g_largest_allocation = 0;
    g_watch_allocations = true;
    auto m = decode_module(c.bytes);
    g_watch_allocations = false;
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message, c.message);
    // Leaves room for error texts and small buffers; reserving even one byte for each of
    // 4294967295 entries would record almost 4 GiB.
    EXPECT_LT(g_largest_allocation, 4096u);
  }
}

TEST(Decoder, LocalsLimitIsDeterministic) {
  // Builds the locals declaration of a function: the number of groups, then for each group its
  // count and the type i64. locals({25'000, 25'001}) declares two groups with 50,001 locals in
  // all, so the limit has to apply to the sum.
  const auto locals = [](std::initializer_list<uint32_t> groups) {
    Bytes out = leb(static_cast<uint32_t>(groups.size()));
    for (uint32_t n : groups) out = cat({out, leb(n), {0x7E}});
    return out;
  };
  auto at_limit = compile(function_module({}, locals({kMaxFunctionLocals}), {}));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message;
  EXPECT_EQ(at_limit->functions[0].locals.size(), kMaxFunctionLocals);

  const Bytes over[] = {
      function_module({}, locals({kMaxFunctionLocals + 1}), {}),
      function_module({}, locals({25'000, 25'001}), {}),
      function_module({}, locals({0xFFFFFFFF, 0xFFFFFFFF}), {}),  // the sum must not wrap
  };
  for (const Bytes& bytes : over) {
    auto m = decode_module(bytes);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message, "too many locals");
  }
}

TEST(Decoder, LocalsOfAllFunctionsAreLimitedTogether) {
  // `functions` functions of type 0, each declaring kMaxFunctionLocals i64 locals in 6 bytes.
  const auto module = [](uint32_t functions) {
    const Bytes body = cat({{0x01}, leb(kMaxFunctionLocals), {0x7E, 0x0B}});
    Bytes function_section = leb(functions);
    Bytes code_section = leb(functions);
    // The function section gives each function its type and the code section its body, so both
    // need the same number of entries; each body is preceded by its size.
    for (uint32_t i = 0; i < functions; ++i) {
      function_section.push_back(0x00);
      code_section = cat({code_section, leb(body.size()), body});
    }
    return module_of({type_section(), section(3, function_section), section(10, code_section)});
  };
  // Ties the 20 and 21 below to the limits: if their ratio changes, the build stops instead of the
  // test missing the boundary. With 21 functions each one is still within its own limit, so it is
  // the total that gets refused.
  static_assert(kMaxModuleLocals == 20 * kMaxFunctionLocals);
  auto at_limit = decode_module(module(20));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message;
  auto over = decode_module(module(21));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "too many locals in module");
}

TEST(Decoder, FunctionTypeArityIsLimited) {
  const auto one_type = [](uint32_t params, uint32_t results) {
    return module_of({section(1, cat({{0x01, 0x60},
                                      leb(params),
                                      Bytes(params, 0x7F),
                                      leb(results),
                                      Bytes(results, 0x7E)}))});
  };
  // Both maxima at once must pass, so the limits are separate and not one limit on the sum. The
  // 1001 below goes with the 1000 in the messages; changing a limit means editing both.
  EXPECT_TRUE(decode_module(one_type(kMaxFunctionParams, kMaxFunctionResults)).has_value());
  auto params = decode_module(one_type(1001, 0));
  ASSERT_FALSE(params.has_value());
  EXPECT_EQ(params.error().message, "function type with 1001 parameters exceeds the limit of 1000");
  auto results = decode_module(one_type(0, 1001));
  ASSERT_FALSE(results.has_value());
  EXPECT_EQ(results.error().message, "function type with 1001 results exceeds the limit of 1000");
}

// Decodes one small module and checks what its sections became. Imported functions take the first
// indexes: env.f is 0 and the one defined function is 1, though it is functions[0] in the model;
// the export and the element segment therefore refer to 1. Section 12 stands before section 10, as
// the format requires. The ASSERT on each size guards the indexing that follows it.
TEST(Decoder, BuildsTheModuleModel) {
  const Bytes bytes = module_of({
      section(1, {0x01, 0x60, 0x01, 0x7F, 0x01, 0x7E}),                // type 0: [i32] -> [i64]
      section(2, {0x01, 0x03, 'e', 'n', 'v', 0x01, 'f', 0x00, 0x00}),  // env.f: func type 0
      section(3, {0x01, 0x00}),                                        // function 1: type 0
      section(4, {0x01, 0x70, 0x01, 0x01, 0x02}),                      // funcref table 1..2
      section(5, {0x01, 0x00, 0x01}),                                  // memory, min 1 page
      section(6, {0x01, 0x7E, 0x01, 0x42, 0x7E, 0x0B}),                // mut i64 = -2
      section(7, {0x01, 0x03, 'r', 'u', 'n', 0x00, 0x01}),             // export "run" = func 1
      section(9, {0x01, 0x00, 0x41, 0x03, 0x0B, 0x01, 0x01}),          // table 0 at 3: [func 1]
      section(12, {0x01}),                                             // one data segment
      section(10, {0x01, 0x07, 0x01, 0x02, 0x7D, 0x20, 0x00, 0xAD, 0x0B}),
      section(11, {0x01, 0x01, 0x02, 'h', 'i'}),  // passive "hi"
      section(0, {0x01, 'x', 0xAA}),
  });
  auto m = compile(bytes);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  ASSERT_EQ(m->types.size(), 1u);
  EXPECT_EQ(m->types[0], (FuncType{{ValType::I32}, {ValType::I64}}));
  ASSERT_EQ(m->imports.size(), 1u);
  EXPECT_EQ(m->imports[0].module, "env");
  EXPECT_EQ(m->imports[0].name, "f");
  EXPECT_EQ(m->imports[0].kind, ExternKind::Func);
  EXPECT_EQ(m->imported_functions(), 1u);
  ASSERT_EQ(m->functions.size(), 1u);
  EXPECT_EQ(m->functions[0].locals, (std::vector<ValType>{ValType::F32, ValType::F32}));
  EXPECT_EQ(m->functions[0].body, (std::vector<uint8_t>{0x20, 0x00, 0xAD, 0x0B}));
  EXPECT_EQ(m->functions[0].max_stack_height, 1u);
  ASSERT_EQ(m->tables.size(), 1u);
  EXPECT_EQ(m->tables[0], (TableType{ValType::FuncRef, Limits{1, 2}}));
  ASSERT_EQ(m->memories.size(), 1u);
  EXPECT_EQ(m->memories[0].limits, (Limits{1, std::nullopt}));
  ASSERT_EQ(m->globals.size(), 1u);
  EXPECT_TRUE(m->globals[0].type.is_mutable);
  EXPECT_EQ(m->globals[0].init.kind, ConstExpr::Kind::I64Const);
  // The single byte 0x7E is signed LEB128: 126 - 128 = -2, widened to 64 bits.
  EXPECT_EQ(m->globals[0].init.bits, 0xFFFFFFFFFFFFFFFEull);
  ASSERT_EQ(m->exports.size(), 1u);
  EXPECT_EQ(m->exports[0], (Export{"run", ExternKind::Func, 1}));
  ASSERT_EQ(m->elements.size(), 1u);
  EXPECT_EQ(m->elements[0].mode, ElementSegment::Mode::Active);
  EXPECT_EQ(m->elements[0].offset.bits, 3u);
  ASSERT_EQ(m->elements[0].items.size(), 1u);
  EXPECT_EQ(m->elements[0].items[0].kind, ConstExpr::Kind::RefFunc);
  EXPECT_EQ(m->elements[0].items[0].index, 1u);
  EXPECT_EQ(m->data_count, 1u);
  ASSERT_EQ(m->data.size(), 1u);
  EXPECT_EQ(m->data[0].mode, DataSegment::Mode::Passive);
  EXPECT_EQ(m->data[0].bytes, (std::vector<uint8_t>{'h', 'i'}));
  ASSERT_EQ(m->custom_sections.size(), 1u);
  EXPECT_EQ(m->custom_sections[0].name, "x");
  EXPECT_EQ(m->custom_sections[0].bytes, (std::vector<uint8_t>{0xAA}));
}

TEST(Decoder, ConstantExpressionsAreOneInstruction) {
  // Makes a module with one immutable i32 global whose initializer is `expr`.
  const auto global = [](const Bytes& expr) {
    return module_of({section(6, cat({{0x01, 0x7F, 0x00}, expr}))});
  };
  // The first two leave zero or two values where one is needed, hence a type mismatch; the others
  // use an instruction that is not constant. Two constants cannot be refused at the second one:
  // the same start followed by 0x6A must give the extended constant message expected in
  // RefusesSwitchedOffProposals.
  const RefusalCase cases[] = {
      {"empty", global({0x0B}), "type mismatch"},
      {"two constants", global({0x41, 0x01, 0x41, 0x02, 0x0B}), "type mismatch"},
      {"not constant", global({0x41, 0x01, 0x45, 0x0B}), "constant expression required"},
      {"nop", global({0x01, 0x0B}), "constant expression required"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = decode_module(c.bytes);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message, c.message);
  }
  // The first byte gives seven zero bits, the second 127 << 7 = 16256; the top bit of the 14 is
  // set, so the value is 16256 - 16384 = -128.
  auto ok = decode_module(global({0x41, 0x80, 0x7F, 0x0B}));  // i32.const -128
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->globals[0].init.bits, 0xFFFFFF80u);  // i32 bits, not sign-extended to 64
}

}  // namespace
}  // namespace orvane::wasm
