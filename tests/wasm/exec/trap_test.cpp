// Every trap the contract VM can meet, with the exact text it shows.

#include <gtest/gtest.h>

#include <thread>

#include "wasm/exec/exec_fixture.h"

namespace orvane::wasm::testing {
namespace {

// Runs small WebAssembly modules through compile, instantiate and call, and checks what comes
// back. Each trap row supplies a function body that is spliced into one shared module text, called
// as `f`, and matched on the exact error string. The remaining tests compare the binary and text
// forms of one module, feed in malformed and ill-typed code, and run one compiled module from four
// threads, each with its own store and linker.
struct TrapCase {
  const char* name;
  const char* body;  // the body of `(func (export "f") ...)` in a module with a memory and a table
  const char* shown;
};

class Traps : public ::testing::TestWithParam<TrapCase> {};

TEST_P(Traps, ShowTheirText) {
  // The fixed parts set up the limits the rows aim at: one page gives addresses 0 to 65535, and
  // the two-slot table has only slot 1 filled. So index 0 finds a null element, index 1 gets as
  // far as the signature check, and index 2 is out of bounds. The closing "))" ends the function
  // and the module, so a body must balance its own parentheses.
  const std::string wat = std::string(R"wat((module
    (type $v (func))
    (type $i (func (param i32)))
    (memory 1)
    (table 2 funcref)
    (elem (i32.const 1) $target)
    (func $target)
    (func $recurse (call $recurse))
    (func (export "f") )wat") +
                          GetParam().body + "))";
  Sandbox s;
  ASSERT_TRUE(s.load(wat));
  auto r = s.call("f");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_trap());
  EXPECT_EQ(r.error().to_string(), GetParam().shown);
}

// Rows sit just past a limit. A 4-byte load at 65533 needs byte 65536, one too many. Offset
// 4294967295 plus address 1 is 2^32, which would wrap to a valid 0 in 32-bit arithmetic. -2^31 /
// -1 gives 2^31, too large for i32.
const TrapCase kTraps[] = {
    {"stack", "(call $recurse)", "wasm trap: call stack exhausted"},
    {"memory", "(drop (i32.load (i32.const 65533)))", "wasm trap: out of bounds memory access"},
    {"memory_offset", "(i32.store offset=4294967295 (i32.const 1) (i32.const 0))",
     "wasm trap: out of bounds memory access"},
    {"fill", "(memory.fill (i32.const 65535) (i32.const 0) (i32.const 2))",
     "wasm trap: out of bounds memory access"},
    {"table", "(call_indirect (type $v) (i32.const 2))",
     "wasm trap: undefined element: out of bounds table access"},
    {"null_element", "(call_indirect (type $v) (i32.const 0))", "wasm trap: uninitialized element"},
    {"signature", "(call_indirect (type $i) (i32.const 7) (i32.const 1))",
     "wasm trap: indirect call type mismatch"},
    {"overflow", "(drop (i32.div_s (i32.const 0x80000000) (i32.const -1)))",
     "wasm trap: integer overflow"},
    {"divide", "(drop (i64.rem_u (i64.const 1) (i64.const 0)))",
     "wasm trap: integer divide by zero"},
    {"conversion", "(drop (i32.trunc_f32_s (f32.const nan)))",
     "wasm trap: invalid conversion to integer"},
    {"unreachable", "unreachable", "wasm trap: wasm `unreachable` instruction executed"},
};

// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, Traps, ::testing::ValuesIn(kTraps),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Compile, TextAndBinaryFormsRunAlike) {
  // (module (func (export "f") (result i32) i32.const 42)) in the binary format.
  const std::vector<uint8_t> binary = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00,  // header
                                       0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7F,  // type () -> i32
                                       0x03, 0x02, 0x01, 0x00,                    // one function
                                       0x07, 0x05, 0x01, 0x01, 'f',  0x00, 0x00,  // export "f"
                                       0x0A, 0x06, 0x01, 0x04, 0x00, 0x41, 0x2A, 0x0B};  // body
  const std::string_view text = R"((module (func (export "f") (result i32) i32.const 42)))";
  auto from_binary = compile(binary);
  // The same entry point takes the text form, handed over as raw bytes.
  auto from_text = compile(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(from_binary.has_value()) << from_binary.error().message;
  ASSERT_TRUE(from_text.has_value()) << from_text.error().message;
  EXPECT_EQ(module_of(**from_binary), module_of(**from_text));
  for (const ModuleHandle& m : {*from_binary, *from_text}) {
    Store store;
    store.set_fuel(10);
    Linker linker;
    auto inst = linker.instantiate(store, m);
    ASSERT_TRUE(inst.has_value());
    auto r = store.call((*inst)->get_func("f"), {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[0].as_i32(), 42);
    // Of 10 units, instantiation and the call together use one.
    EXPECT_EQ(store.fuel(), 9u);
  }
}

TEST(Compile, RefusesInvalidCode) {
  // Stops after 6 of the header's 8 bytes.
  const std::vector<uint8_t> truncated = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00};
  EXPECT_FALSE(compile(truncated).has_value());
  // Well-formed text, but the body leaves an i64 where an i32 result is declared, so type checking
  // has to refuse it.
  const std::string_view mistyped = R"((module (func (result i32) (i64.const 1))))";
  EXPECT_FALSE(
      compile(std::span(reinterpret_cast<const uint8_t*>(mistyped.data()), mistyped.size()))
          .has_value());
}

// One compiled module serves stores on several threads at once.
TEST(Compile, CompiledModuleIsSharedAcrossThreads) {
  ModuleHandle m = compile_text(R"((module (func $fib (export "fib") (param i32) (result i32)
    (if (result i32) (i32.lt_u (local.get 0) (i32.const 2)) (then (local.get 0))
      (else (i32.add (call $fib (i32.sub (local.get 0) (i32.const 1)))
                     (call $fib (i32.sub (local.get 0) (i32.const 2)))))))))");
  ASSERT_TRUE(m);
  // Sized before any thread starts, so elements never move and each thread writes only its own
  // without a lock.
  std::vector<int32_t> results(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    // `t` is copied because the loop goes on changing it; `m` and `results` are shared by
    // reference and outlive the threads through the joins below.
    threads.emplace_back([&, t] {
      Store store;
      store.set_fuel(100'000'000);
      Linker linker;
      auto inst = linker.instantiate(store, m);
      // A failure leaves this slot at 0, which the final comparison with 6765, the 20th Fibonacci
      // number, reports.
      if (!inst) return;
      auto r = store.call((*inst)->get_func("fib"), std::vector<Value>{Value::i32(20)});
      if (r) results[t] = (*r)[0].as_i32();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(results, (std::vector<int32_t>(4, 6765)));
}

}  // namespace
}  // namespace orvane::wasm::testing
