// What a compiled module holds stays a small multiple of its input, whatever its shape, and
// compiled_size tells the truth about it: the contract VM bounds its module cache by that figure.
#include <malloc.h>

#include <string>

#include <gtest/gtest.h>

#include "module_bytes.h"
#include "wasm/engine.h"

namespace orvane::wasm::testing {
namespace {

// Many functions of type [] -> [], each with the given body (locals, code and end included).
Bytes many_functions(size_t count, const Bytes& body) {
  Bytes functions = leb(static_cast<uint32_t>(count));
  Bytes code = leb(static_cast<uint32_t>(count));
  const Bytes entry = cat({leb(static_cast<uint32_t>(body.size())), body});
  for (size_t i = 0; i < count; ++i) {
    functions.push_back(0x00);
    code.insert(code.end(), entry.begin(), entry.end());
  }
  return module_of({type_section(), section(3, functions), section(10, code)});
}

// One function of type [] -> [] whose body repeats `instructions` `times` over.
Bytes repeated_body(const Bytes& locals, const Bytes& instructions, size_t times) {
  Bytes code = locals;
  for (size_t i = 0; i < times; ++i)
    code.insert(code.end(), instructions.begin(), instructions.end());
  code.push_back(0x0B);
  const Bytes entry = cat({leb(static_cast<uint32_t>(code.size())), code});
  return module_of({type_section(), section(3, {0x01, 0x00}),
                    section(5, {0x01, 0x00, 0x01}),  // one memory of one page
                    section(10, cat({{0x01}, entry}))});
}

// Under AddressSanitizer allocations go through the sanitizer's own allocator, which mallinfo2
// does not see.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapFiguresSeen = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kHeapFiguresSeen = false;
#else
constexpr bool kHeapFiguresSeen = true;
#endif
#else
constexpr bool kHeapFiguresSeen = true;
#endif

size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST(CompiledSize, StaysASmallMultipleOfTheInputAndIsCountedInFull) {
  if (!kHeapFiguresSeen) {
    GTEST_SKIP()
        << "built with AddressSanitizer, whose allocator mallinfo2 does not see: the heap held cannot be measured";
  }
  const Bytes one_local_i32 = {0x01, 0x01, 0x7F};
  struct Shape {
    const char* name;
    Bytes module;
  };
  const Shape shapes[] = {
      // The smallest function there is, 4 bytes of input each.
      {"empty functions", many_functions(200'000, {0x00, 0x0B})},
      {"functions with a local", many_functions(100'000, {0x01, 0x01, 0x7F, 0x0B})},
      {"local copies", repeated_body(one_local_i32, {0x20, 0x00, 0x21, 0x00}, 200'000)},
      {"constant adds", repeated_body({0x00}, {0x41, 0x01, 0x41, 0x02, 0x6A, 0x1A}, 100'000)},
      {"loads and stores",
       repeated_body(one_local_i32, {0x20, 0x00, 0x20, 0x00, 0x28, 0x02, 0x00, 0x36, 0x02, 0x00},
                     60'000)},
      {"branches", repeated_body({0x00}, {0x02, 0x40, 0x41, 0x00, 0x0D, 0x00, 0x0B}, 100'000)},
  };
  for (const Shape& shape : shapes) {
    const size_t before = heap_in_use();
    auto compiled = compile(shape.module);
    ASSERT_TRUE(compiled.has_value()) << shape.name << ": " << compiled.error().message;
    const size_t held = heap_in_use() - before;
    const size_t counted = compiled_size(**compiled);
    EXPECT_LE(counted, 32 * shape.module.size()) << shape.name;
    // The cache's figure is what the module really holds, give or take the allocator's rounding.
    EXPECT_GE(counted * 5 / 4 + 4096, held) << shape.name;
    EXPECT_LE(counted, held + 4096) << shape.name;
  }
}

}  // namespace
}  // namespace orvane::wasm::testing
