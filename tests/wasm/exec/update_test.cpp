// A load, an operation on the loaded value and a store of the result back at the same address run
// as one update in place, for every width and operation that has the form, with the other operand
// a local, a constant, or a local taken first where the operation commutes. Each program must
// hold its form, write what the three instructions write, trap where the load traps, and stop on
// a short budget exactly where charging instruction by instruction stops: a budget that pays for
// the load but not for the store must leave memory untouched.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "wasm/exec/code_listing.h"
#include "wasm/exec/exec_fixture.h"

namespace orvane::wasm::testing {
namespace {

struct Width {
  const char* type;  // of the value
  const char* load;  // the WebAssembly instructions
  const char* store;
  const char* form_load;  // their names in the form
  const char* form_store;
  int bytes;
};

const Width kWidths[] = {
    {"i32", "i32.load8_u", "i32.store8", "i32_load8_u", "i32_store8", 1},
    {"i32", "i32.load16_u", "i32.store16", "i32_load16_u", "i32_store16", 2},
    {"i32", "i32.load", "i32.store", "i32_load", "i32_store", 4},
    {"i64", "i64.load", "i64.store", "i64_load", "i64_store", 8},
};

const char* const kOps[] = {"add", "sub", "and", "or", "xor"};

enum class Operand { local, constant, local_first };

uint64_t apply(const std::string& op, uint64_t a, uint64_t b) {
  if (op == "add") return a + b;
  if (op == "sub") return a - b;
  if (op == "and") return a & b;
  if (op == "or") return a | b;
  return a ^ b;
}

// The bytes at 8 before the update; the local's and the constant's values (the constant is
// negative, so an i64 form must sign-extend it).
const uint8_t kData[8] = {0xf1, 0xe2, 0xd3, 0xc4, 0xb5, 0xa6, 0x97, 0x88};
constexpr uint64_t kLocal = 0x0123456789abcdefULL;
constexpr int64_t kConstant = -0x12345;

TEST(UpdateInPlace, EveryFormWritesTrapsAndStopsAsItsInstructions) {
  for (const Width& w : kWidths)
    for (const char* op : kOps)
      for (const Operand operand : {Operand::local, Operand::constant, Operand::local_first}) {
        const std::string o = op;
        if (operand == Operand::local_first && o == "sub") continue;  // not the same operation
        const std::string t = w.type;
        std::string other = "(local.get $x)";
        if (operand == Operand::constant) {
          other = "(";
          other += t;
          other += ".const ";
          other += std::to_string(kConstant);
          other += ")";
        }
        // The update at 8, then one whose load reaches one byte past the memory.
        const auto update = [&](uint32_t offset) {
          std::string at = " offset=";
          at += std::to_string(offset);
          at += " (local.get $p)";
          std::string loaded = "(";
          loaded += w.load;
          loaded += at;
          loaded += ")";
          std::string value = "(";
          value += t;
          value += ".";
          value += o;
          value += " ";
          value += operand == Operand::local_first ? other : loaded;
          value += " ";
          value += operand == Operand::local_first ? loaded : other;
          value += ")";
          std::string text = "(";
          text += w.store;
          text += at;
          text += " ";
          text += value;
          text += ")";
          return text;
        };
        std::string wat =
            "(module (memory (export \"memory\") 1) (data (i32.const 8) "
            "\"\\f1\\e2\\d3\\c4\\b5\\a6\\97\\88\") (func (export \"f\") (param $p i32) (param $x ";
        wat += t;
        wat += ") ";
        wat += update(8);
        wat += update(65536 - w.bytes + 1);
        wat += "))";
        SCOPED_TRACE(wat);

        // A load of a word combined with an add of it taken first forms the operation with
        // a loaded operand instead; every other shape must form the update.
        const bool formed = !(operand == Operand::local_first && o == "add" && w.bytes >= 4);
        if (formed) {
          std::string form = w.form_load;
          form += "_";
          form += t;
          form += "_";
          form += o;
          form += operand == Operand::constant ? "_imm_" : "_";
          form += w.form_store;
          ModuleHandle m = compile_text(wat);
          ASSERT_TRUE(m);
          const std::string text = listing(m->functions.at(0));
          EXPECT_NE(text.find(" " + form + " "), std::string::npos) << form << "\n" << text;
        }

        uint64_t before = 0;
        std::memcpy(&before, kData, sizeof before);
        const uint64_t mask = w.bytes == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * w.bytes)) - 1;
        const uint64_t x = t == "i32" ? kLocal & 0xFFFFFFFFu : kLocal;
        const uint64_t k = t == "i32" ? static_cast<uint32_t>(static_cast<int32_t>(kConstant))
                                      : static_cast<uint64_t>(kConstant);
        const uint64_t loaded = before & mask;
        const uint64_t b = operand == Operand::constant ? k : x;
        const uint64_t after = (before & ~mask) | (apply(o, loaded, b) & mask);

        // Per statement: get, get, load, get or const, op, store (the load after the get of the
        // local taken first); the second traps at its load, the 9th instruction (the 10th).
        // Budgets past the end also pay for the whole run up front.
        const uint64_t trap_at = operand == Operand::local_first ? 10 : 9;
        for (uint64_t budget = 0; budget <= trap_at + 16; ++budget) {
          SCOPED_TRACE("budget " + std::to_string(budget));
          Sandbox s;
          ASSERT_TRUE(s.load(wat));
          s.store.set_fuel(budget);
          const Value xv = t == "i32" ? Value::i32(static_cast<int32_t>(x))
                                      : Value::i64(static_cast<int64_t>(x));
          auto r = s.call("f", {Value::i32(0), xv});
          ASSERT_FALSE(r.has_value());
          ASSERT_NE(r.error().trap(), nullptr);
          if (budget < trap_at) {
            EXPECT_EQ(*r.error().trap(), Trap::OutOfFuel);
            EXPECT_EQ(s.store.fuel(), 0u);
          } else {
            EXPECT_EQ(*r.error().trap(), Trap::MemoryOutOfBounds);
            EXPECT_EQ(s.store.fuel(), budget - trap_at);
          }
          const uint64_t expected = budget >= 6 ? after : before;
          const uint64_t held = uint64_t{s.load_u32(8)} | uint64_t{s.load_u32(12)} << 32;
          EXPECT_EQ(held, expected);
        }
      }
}

}  // namespace
}  // namespace orvane::wasm::testing
