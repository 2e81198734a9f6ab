// A loop tested at its head has its back edge take the head's compare-and-branch itself, for
// every fused compare, as a `br_if` out of the loop or as the `if` around its body (run as the
// opposite compare), against a local or a constant, from a plain `br` or a counter step right
// before it. Each program must hold the form it is meant to, leave the loop after the round the
// loop's own meaning gives, across the signed and unsigned boundaries, and charge exactly one
// unit per instruction it ran.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wasm/exec/code_listing.h"
#include "wasm/exec/exec_fixture.h"

namespace orvane::wasm::testing {
namespace {

template <class S, class U>
bool compare(const char* name, int64_t a, int64_t b) {
  const S sa = static_cast<S>(a), sb = static_cast<S>(b);
  const U ua = static_cast<U>(a), ub = static_cast<U>(b);
  const std::string n = name;
  if (n == "eq") return ua == ub;
  if (n == "ne") return ua != ub;
  if (n == "lt_s") return sa < sb;
  if (n == "lt_u") return ua < ub;
  if (n == "gt_s") return sa > sb;
  if (n == "gt_u") return ua > ub;
  if (n == "le_s") return sa <= sb;
  if (n == "le_u") return ua <= ub;
  if (n == "ge_s") return sa >= sb;
  return ua >= ub;  // ge_u
}

bool holds(const char* name, int64_t a, int64_t b, bool wide) {
  return wide ? compare<int64_t, uint64_t>(name, a, b) : compare<int32_t, uint32_t>(name, a, b);
}

// Each compare with the one that holds exactly when it does not.
const char* const kCompares[][2] = {
    {"eq", "ne"},     {"ne", "eq"},     {"lt_s", "ge_s"}, {"lt_u", "ge_u"}, {"gt_s", "le_s"},
    {"gt_u", "le_u"}, {"le_s", "gt_s"}, {"le_u", "gt_u"}, {"ge_s", "lt_s"}, {"ge_u", "lt_u"}};

// Start and bound pairs either side of 0 and of the signed wrap, as i64 values (the i32
// programs take their low halves).
const int64_t kInputs[][2] = {
    {-3, 2}, {2, -3}, {5, 5}, {0, 7}, {0x7FFFFFFD, -0x80000000LL}, {-0x80000000LL, 0x7FFFFFFF}};

enum class Head { br_if, if_ };

struct Shape {
  bool wide;
  Head head;
  bool bound_is_constant;
  bool stepped_before_branch;  // the counter's step right before the back edge
};

// The loop: up to 10 rounds, counted in $r, stepping $i from $a up by one while the head lets it.
std::string program(const Shape& s, const char* cmp, int64_t bound) {
  const std::string t = s.wide ? "i64" : "i32";
  const std::string b =
      s.bound_is_constant
          ? "(" + t + ".const " + std::to_string(s.wide ? bound : static_cast<int32_t>(bound)) + ")"
          : "(local.get $n)";
  const std::string test = "(" + t + "." + cmp + " (local.get $i) " + b + ")";
  const std::string count = "(local.set $r (i32.add (local.get $r) (i32.const 1)))";
  const std::string cap = "(br_if $done (i32.eq (local.get $r) (i32.const 10)))";
  const std::string step = "(local.set $i (" + t + ".add (local.get $i) (" + t + ".const 1)))";
  const std::string body =
      s.stepped_before_branch ? count + cap + step + "(br $top)" : count + step + cap + "(br $top)";
  const std::string loop = s.head == Head::br_if
                               ? "(loop $top (br_if $done " + test + ")" + body + ")"
                               : "(loop $top (if " + test + " (then " + body + ")))";
  return "(module (func (export \"f\") (param $a " + t + ") (param $n " + t +
         ") (result i32) (local $i " + t + ") (local $r i32) (local.set $i (local.get $a)) " +
         "(block $done " + loop + ") (local.get $r)))";
}

TEST(LoopHeadTests, EveryCompareAndShapeLeavesWhereTheLoopSaysAndChargesEachInstruction) {
  for (const bool wide : {false, true})
    for (const Head head : {Head::br_if, Head::if_})
      for (const bool constant : {false, true})
        for (const bool stepped : {false, true})
          for (const auto& [cmp, opposite] : kCompares)
            for (const auto& [start, bound] : kInputs) {
              const Shape shape{wide, head, constant, stepped};
              const std::string wat = program(shape, cmp, bound);
              SCOPED_TRACE(wat);
              // The form the back edge must take: a `br_if` leaves when the compare holds, an
              // `if` when it fails.
              const std::string t = wide ? "i64_" : "i32_";
              const std::string leaves_on = head == Head::br_if ? cmp : opposite;
              const std::string form =
                  (stepped ? t + "add_imm_br_head_" : std::string("br_head_")) + t + leaves_on +
                  (constant ? "_imm" : "");
              ModuleHandle m = compile_text(wat);
              ASSERT_TRUE(m);
              const std::string text = listing(m->functions.at(0));
              EXPECT_NE(text.find(" " + form + " "), std::string::npos) << form << "\n" << text;

              // The loop's meaning, with its fuel one unit per instruction: 2 to set $i up, then
              // per round the head (get, get or const, compare, br_if or if: 4), the count (4),
              // the cap (4) and the step (4) in the program's order, and the `br`; then the get.
              int64_t i = wide ? start : static_cast<int32_t>(start);
              const int64_t n = wide ? bound : static_cast<int32_t>(bound);
              int32_t rounds = 0;
              uint64_t fuel = 3;
              for (;;) {
                fuel += 4;
                if (holds(leaves_on.c_str(), i, n, wide)) break;
                ++rounds;
                fuel += stepped ? 8 : 12;  // the step runs before the cap when not stepped last
                if (!stepped) i = wide ? i + 1 : static_cast<int32_t>(static_cast<uint32_t>(i) + 1);
                if (rounds == 10) break;
                fuel += stepped ? 5 : 1;
                if (stepped) i = wide ? i + 1 : static_cast<int32_t>(static_cast<uint32_t>(i) + 1);
              }

              Sandbox box;
              ASSERT_TRUE(box.load(wat));
              const uint64_t budget = 1'000'000;
              box.store.set_fuel(budget);
              const Value a = wide ? Value::i64(start) : Value::i32(static_cast<int32_t>(start));
              const Value nv = wide ? Value::i64(bound) : Value::i32(static_cast<int32_t>(bound));
              auto r = box.call("f", {a, nv});
              ASSERT_TRUE(r.has_value()) << r.error().to_string();
              ASSERT_EQ(r->size(), 1u);
              EXPECT_EQ(r->at(0).as_i32(), rounds);
              EXPECT_EQ(budget - box.store.fuel(), fuel);
            }
}

}  // namespace
}  // namespace orvane::wasm::testing
