// The translator keeps a local's or a constant's value as an operand-stack entry until the stack
// must be in its slots; a write to the local first copies out the entries that still stand for
// its old value. Each program runs with local 0 = 3 and local 1 = 0 and must compute what the
// instructions say, for the fuel counted by hand (one per instruction but drop, block and end).

#include <gtest/gtest.h>

#include <string>

#include "wasm/exec/exec_fixture.h"

namespace orvane::wasm::testing {
namespace {

struct StackCase {
  const char* what;
  const char* body;  // of (func (param i32) (result i32) (local i32))
  int32_t result;
  uint64_t fuel;
};

TEST(OperandStack, EntriesKeepTheValuesTheyWerePushedWith) {
  const StackCase cases[] = {
      {"entry read before a write",
       "(local.get 0) (local.set 0 (i32.const 7)) (local.get 0) i32.add", 10, 5},
      {"position popped and pushed again",
       "(local.get 0) (local.get 0) drop (local.get 0) (local.set 0 (i32.const 9)) i32.add", 6, 6},
      {"position taken by another local",
       "(local.get 0) drop (local.get 1) (local.set 0 (i32.const 9)) (local.get 0) i32.add", 9, 6},
      {"entries above a call's results",
       "(call $three) (local.get 0) (local.set 0 (i32.const 100)) i32.add i32.add i32.add (local.get 0) i32.add",
       109, 12},
      {"entries copied out ahead of a redirected result",
       "(local.get 0) (local.get 1) (local.set 0 (i32.eqz (local.get 1))) i32.add (local.get 0) i32.add",
       4, 8},
      {"entry of a tee written again",
       "(local.tee 0 (i32.const 5)) (local.set 0 (i32.const 8)) (local.get 0) i32.add", 13, 6},
      {"constants and entries above placed blocks",
       "(i32.const 1) (block) (i32.const 2) (local.get 0) (block) (local.set 0 (i32.const 50)) i32.add i32.add "
       "(local.get 0) i32.add",
       56, 9},
      {"conditional branch over unplaced entries",
       "(block (result i32) (i32.const 4) (local.get 0) (br_if 0 (i32.eqz (local.get 1))) i32.add)",
       3, 5},
      {"entry pushed below where the stack was last placed",
       "(block (result i32) (i32.const 1) (i32.const 2) (block) drop drop (local.get 0) (br 0))", 3,
       4},
      {"constant pushed below where the stack was last placed",
       "(block (result i32) (i32.const 1) (i32.const 2) (block) drop drop (i32.const 7) (br 0))", 7,
       4},
      {"branch out of a call's results", "(block (result i32) (call $three) (br 0))", 3, 5},
      {"entries written in a loop",
       "(local.get 0) (loop $l (local.set 0 (i32.add (local.get 0) (i32.const -1))) (br_if $l (local.get 0))) "
       "(local.get 0) i32.add",
       3, 21},
  };
  for (const StackCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    const std::string wat =
        std::string(
            "(module (func $three (result i32 i32 i32) (i32.const 1) (i32.const 2) (i32.const 3))"
            " (func (export \"run\") (param i32) (result i32) (local i32) ") +
        c.body + "))";
    ASSERT_TRUE(box.load(wat));
    box.store.set_fuel(1'000);
    auto r = box.call("run", {Value::i32(3)});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].as_i32(), c.result);
    EXPECT_EQ(1'000 - box.store.fuel(), c.fuel);
  }
}

}  // namespace
}  // namespace orvane::wasm::testing
