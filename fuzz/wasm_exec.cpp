// Compiles arbitrary bytes and runs every exported function of what compiles, each in a fresh
// store under contract-sized limits. Nothing may crash or hang, and fuel must behave as exact
// per-instruction charging does, however the interpreter batches it:
//  - the same budget gives the same outcome and the same fuel left;
//  - a run that used U fuel ends the same way with a budget of exactly U, leaving 0;
//  - with U - 1 it runs out of fuel instead.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wasm/engine.h"

namespace {

using namespace orvane::wasm;

constexpr uint64_t kBudget = 20'000;

struct Outcome {
  std::string text;  // results, or the error
  uint64_t fuel_left = 0;
  bool out_of_fuel = false;
  bool operator==(const Outcome&) const = default;
};

// Runs export `name` in a fresh instance with `budget` fuel; nullopt if it cannot be set up.
std::optional<Outcome> run_once(const ModuleHandle& module, const std::string& name,
                                uint64_t budget) {
  Store store;
  ResourceLimits limits;
  limits.memory_bytes = 16 * 1024 * 1024;
  limits.instances = 1;
  limits.table_elements = 100'000;
  store.set_limits(limits);
  store.set_fuel(kBudget);
  Linker linker;
  auto inst = linker.instantiate(store, module);
  if (!inst) return std::nullopt;
  FuncInstance* f = (*inst)->get_func(name);
  if (!f) return std::nullopt;
  std::vector<Value> args;
  for (ValType t : store.type_of(f).params) args.push_back(default_value(t));
  store.set_fuel(budget);
  auto r = store.call(f, args);
  Outcome o;
  o.fuel_left = store.fuel();
  if (r) {
    o.text = "ok";
    for (const Value& v : *r) {
      o.text += ' ';
      o.text += v.type == ValType::FuncRef ? std::string(v.is_null() ? "null" : "func")
                                           : std::to_string(v.bits);
    }
  } else {
    o.text = r.error().to_string();
    o.out_of_fuel = r.error().trap() && *r.error().trap() == Trap::OutOfFuel;
  }
  return o;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto module = compile(std::span<const uint8_t>(data, size));
  if (!module) return 0;
  std::vector<std::string> names;
  for (const Export& e : module_of(**module).exports)
    if (e.kind == ExternKind::Func) names.push_back(e.name);
  for (const std::string& name : names) {
    auto full = run_once(*module, name, kBudget);
    if (!full) continue;
    check(run_once(*module, name, kBudget) == full);
    if (full->out_of_fuel) continue;
    const uint64_t used = kBudget - full->fuel_left;
    auto exact = run_once(*module, name, used);
    check(exact && exact->text == full->text && exact->fuel_left == 0);
    if (used > 0) {
      auto short_by_one = run_once(*module, name, used - 1);
      check(short_by_one && short_by_one->out_of_fuel && short_by_one->fuel_left == 0);
    }
  }
  return 0;
}
