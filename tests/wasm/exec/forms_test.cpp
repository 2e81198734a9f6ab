// The internal instruction forms and the interpreter's handlers come from one list (code.h). A
// form dispatched to another form's handler would compute the wrong thing in a metered VM whose
// results and fuel are consensus, so each form must own exactly one handler, and a program whose
// code holds a form must compute what that form's instruction means.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wasm/exec/code_listing.h"
#include "wasm/exec/exec_fixture.h"

namespace orvane::wasm::testing {
namespace {

TEST(InstructionForms, EachFormHasAHandlerOfItsOwn) {
  const void* const* handlers = interpreter_handlers();
  std::map<const void*, size_t> owner;
  for (size_t i = 0; i < static_cast<size_t>(IOp::count); ++i) {
    const char* name = iop_name(static_cast<IOp>(i));
    ASSERT_NE(handlers[i], nullptr) << name;
    const auto [at, fresh] = owner.emplace(handlers[i], i);
    EXPECT_TRUE(fresh) << name << " shares the handler of "
                       << iop_name(static_cast<IOp>(at->second));
  }
}

// Pairs of forms of one shape that differ only in the operation: a program of each must hold
// its form and compute its operation, which a handler table out of step with the forms fails.
struct FormCase {
  const char* form;
  const char* body;  // of a function (param i32 i32) (result i32)
  int32_t a, b;
  int32_t result;
};

const FormCase kFormCases[] = {
    {"i32_add", "(i32.add (local.get 0) (local.get 1))", 7, 5, 12},
    {"i32_sub", "(i32.sub (local.get 0) (local.get 1))", 7, 5, 2},
    {"i32_shl", "(i32.shl (local.get 0) (local.get 1))", 7, 5, 224},
    {"i32_shr_u", "(i32.shr_u (local.get 0) (local.get 1))", 224, 5, 7},
    {"i32_add_imm", "(i32.add (local.get 0) (i32.const 100))", 7, 0, 107},
    {"i32_sub_imm", "(i32.sub (local.get 0) (i32.const 100))", 7, 0, -93},
    {"i32_lt_u_imm", "(i32.lt_u (local.get 0) (i32.const 100))", 7, 0, 1},
    {"i32_gt_u_imm", "(i32.gt_u (local.get 0) (i32.const 100))", 7, 0, 0},
    {"i32_xor_i32_rotl_imm", "(i32.xor (local.get 0) (i32.rotl (local.get 1) (i32.const 4)))", 1,
     0x10000001, 0x00000010},
    {"i32_xor_i32_rotr_imm", "(i32.xor (local.get 0) (i32.rotr (local.get 1) (i32.const 4)))", 1,
     0x10000001, 0x11000001},
};

class FormsRunTheirOperation : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormsRunTheirOperation, ProgramHoldsTheFormAndComputesIt) {
  const FormCase& c = GetParam();
  const std::string wat =
      std::string("(module (func (export \"f\") (param i32 i32) (result i32) ") + c.body + "))";
  ModuleHandle m = compile_text(wat);
  ASSERT_TRUE(m);
  const std::string text = listing(m->functions.at(0));
  EXPECT_NE(text.find(std::string(" ") + c.form + " "), std::string::npos) << text;
  Sandbox box;
  ASSERT_TRUE(box.load(wat));
  auto r = box.call("f", {Value::i32(c.a), Value::i32(c.b)});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(static_cast<int32_t>(r->at(0).bits), c.result);
}

INSTANTIATE_TEST_SUITE_P(Table, FormsRunTheirOperation, ::testing::ValuesIn(kFormCases),
                         [](const auto& info) { return std::string(info.param.form); });

}  // namespace
}  // namespace orvane::wasm::testing
