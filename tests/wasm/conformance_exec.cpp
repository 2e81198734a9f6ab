/*
 * Executes the script commands that need live instances and judges each against what the script
 * expects. module_compiled instantiates a module and makes it the current instance;
 * run_execution_command then registers an instance, calls into it through perform, or checks that
 * a run or an instantiation fails in the right way. Both find the same ExecState through the
 * script's directory, so instances, names and registered exports carry over between commands,
 * which must therefore run in script order.
 */
#include "conformance_exec.h"

#include <cstdio>
#include <map>
#include <memory>

#include "conformance_support.h"
#include "wasm/engine.h"

namespace orvane::wasm::conformance {
namespace {

// Plenty for every script; the scripts do not test fuel.
constexpr uint64_t kScriptFuel = uint64_t{1} << 62;

// One script's store, linker (holding `spectest` and the registered modules) and instances.
struct ExecState {
  Store store;
  Linker linker;
  std::map<std::string, Instance*> named;
  // Null until a module has been instantiated; a failed instantiation leaves the earlier instance
  // in place.
  Instance* current = nullptr;

  ExecState() { define_spectest(); }

  // Defines the host module that scripts import from. The print functions accept their arguments,
  // print nothing and return no values.
  void define_spectest() {
    auto print = [&](std::vector<ValType> params) {
      return store.create_host_function(
          FuncType{std::move(params), {}},
          [](Caller&, std::span<const Value>, std::span<Value>) -> std::expected<void, HostError> {
            return {};
          });
    };
    (void)linker.define("spectest", "print", print({}));
    (void)linker.define("spectest", "print_i32", print({ValType::I32}));
    (void)linker.define("spectest", "print_i64", print({ValType::I64}));
    (void)linker.define("spectest", "print_f32", print({ValType::F32}));
    (void)linker.define("spectest", "print_f64", print({ValType::F64}));
    (void)linker.define("spectest", "print_i32_f32", print({ValType::I32, ValType::F32}));
    (void)linker.define("spectest", "print_f64_f64", print({ValType::F64, ValType::F64}));
    (void)linker.define("spectest", "global_i32",
                        store.create_global({ValType::I32, false}, Value::i32(666)));
    (void)linker.define("spectest", "global_i64",
                        store.create_global({ValType::I64, false}, Value::i64(666)));
    (void)linker.define("spectest", "global_f32",
                        store.create_global({ValType::F32, false}, Value::f32(666.6f)));
    (void)linker.define("spectest", "global_f64",
                        store.create_global({ValType::F64, false}, Value::f64(666.6)));
    auto table = store.create_table(TableType{ValType::FuncRef, Limits{10, 20}},
                                    Value::null(ValType::FuncRef));
    if (table) (void)linker.define("spectest", "table", *table);
    auto memory = store.create_memory(MemoryType{Limits{1, 2}});
    if (memory) (void)linker.define("spectest", "memory", *memory);
  }
};

// Each script runs in its own directory; the state of one lives as long as the process.
ExecState& exec_state(const ScriptState& state) {
  static std::map<std::string, std::unique_ptr<ExecState>> states;
  // operator[] adds an empty slot the first time a directory is seen, and the next line fills it.
  // Entries are never erased, so the returned reference stays valid.
  auto& slot = states[state.directory.string()];
  if (!slot) slot = std::make_unique<ExecState>();
  return *slot;
}

CommandResult passed() { return {Verdict::Passed, {}}; }
CommandResult failed(std::string why) { return {Verdict::Failed, std::move(why)}; }

std::optional<ValType> parse_type(const std::string& t) {
  if (t == "i32") return ValType::I32;
  if (t == "i64") return ValType::I64;
  if (t == "f32") return ValType::F32;
  if (t == "f64") return ValType::F64;
  if (t == "funcref") return ValType::FuncRef;
  if (t == "externref") return ValType::ExternRef;
  return std::nullopt;
}

// Turns a script value into a Value. Numbers, floats included, are written as the decimal form of
// their bits: an f32 1.0 is "1065353216", which is 0x3F800000. An unknown type, or a funcref other
// than null, gives std::nullopt, because a function reference cannot be built from a number.
std::optional<Value> parse_value(const nlohmann::json& v) {
  auto type = parse_type(v.value("type", ""));
  if (!type) return std::nullopt;
  const std::string text =
      v.contains("value") && v["value"].is_string() ? v["value"].get<std::string>() : "";
  if (is_reference(*type)) {
    if (text == "null") return Value::null(*type);
    if (*type == ValType::ExternRef) return Value::externref(std::stoull(text));
    return std::nullopt;
  }
  // For 32-bit types the cast clears the upper half, which the comparison of whole bits in matches
  // relies on.
  const uint64_t bits = std::stoull(text);
  return Value{*type,
               *type == ValType::I32 || *type == ValType::F32 ? static_cast<uint32_t>(bits) : bits};
}

std::string show(const Value& v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d:0x%llx", static_cast<int>(v.type),
                static_cast<unsigned long long>(v.bits));
  return buf;
}

// Whether `got` is what `expected` (one entry of a command's "expected" list) describes.
bool matches(const nlohmann::json& expected, const Value& got) {
  auto type = parse_type(expected.value("type", ""));
  if (!type || got.type != *type) return false;
  const std::string text = expected.contains("value") && expected["value"].is_string()
                               ? expected["value"].get<std::string>()
                               : "";
  // The NaN classes are words, not numbers, so they are handled before parse_value would try to
  // read them. The mask drops the sign: for f32, 0x7FC00000 and 0xFFC00000 both pass and
  // 0x7FC00001 does not.
  if (text == "nan:canonical") {
    return *type == ValType::F32 ? (got.bits & 0x7FFFFFFFu) == 0x7FC00000u
                                 : (got.bits & 0x7FFFFFFFFFFFFFFFull) == 0x7FF8000000000000ull;
  }
  // Any payload passes as long as the exponent and the top fraction bit are set: 0x7FC00001
  // passes, while 0x7F800001 masks to 0x7F800000 and fails.
  if (text == "nan:arithmetic") {
    return *type == ValType::F32 ? (got.bits & 0x7FC00000u) == 0x7FC00000u
                                 : (got.bits & 0x7FF8000000000000ull) == 0x7FF8000000000000ull;
  }
  if (is_reference(*type)) {
    if (text == "null") return got.is_null();
    if (text.empty()) return !got.is_null();  // some non-null reference
    if (*type == ValType::ExternRef) return !got.is_null() && got.as_extern() == std::stoull(text);
    return false;
  }
  // Comparing bits instead of floating-point values tells 0.0 from -0.0 and lets a NaN with given
  // bits equal itself.
  auto want = parse_value(expected);
  return want && want->bits == got.bits;
}

Instance* target_instance(ExecState& s, const nlohmann::json& action) {
  if (action.contains("module")) {
    auto it = s.named.find(action["module"].get<std::string>());
    return it == s.named.end() ? nullptr : it->second;
  }
  return s.current;
}

// Carries out one action and returns its values. A "get" yields the global's value as a list of
// one, so assert_return can check it like a call; any other type is treated as a call. A missing
// module or export, or an unreadable argument, becomes an error made from text.
RunResult<std::vector<Value>> perform(ExecState& s, const nlohmann::json& action) {
  Instance* inst = target_instance(s, action);
  if (!inst) return std::unexpected(RunError{std::string("no such module")});
  const std::string field = action.value("field", "");
  const std::string type = action.value("type", "");
  if (type == "get") {
    GlobalInstance* g = inst->get_global(field);
    if (!g) return std::unexpected(RunError{std::string("no global export ") + field});
    return std::vector<Value>{g->value()};
  }
  FuncInstance* f = inst->get_func(field);
  if (!f) return std::unexpected(RunError{std::string("no function export ") + field});
  std::vector<Value> args;
  for (const auto& a : action.value("args", nlohmann::json::array())) {
    auto v = parse_value(a);
    if (!v) return std::unexpected(RunError{std::string("unreadable argument")});
    args.push_back(*v);
  }
  // Set again before each call, so that what earlier calls used up does not count against this
  // one.
  s.store.set_fuel(kScriptFuel);
  return s.store.call(f, args);
}

// The trap a reference text names; std::nullopt when the text names none of ours.
std::optional<Trap> expected_trap(const std::string& text) {
  struct Known {
    const char* prefix;
    Trap trap;
  };
  static const Known kKnown[] = {
      {"integer divide by zero", Trap::IntegerDivideByZero},
      {"integer overflow", Trap::IntegerOverflow},
      {"invalid conversion to integer", Trap::InvalidConversion},
      {"out of bounds memory access", Trap::MemoryOutOfBounds},
      {"out of bounds table access", Trap::TableOutOfBounds},
      {"undefined element", Trap::TableOutOfBounds},
      {"uninitialized element", Trap::UninitializedElement},
      {"indirect call type mismatch", Trap::IndirectCallTypeMismatch},
      {"unreachable", Trap::Unreachable},
      {"call stack exhausted", Trap::StackExhausted},
  };
  // rfind with position 0 tests the start of the text alone, so "uninitialized element 2" still
  // finds its entry. No prefix in the table begins another, so their order does not matter.
  for (const Known& k : kKnown)
    if (text.rfind(k.prefix, 0) == 0) return k.trap;
  return std::nullopt;
}

// Passes when the error is a trap and the text does not name a different one; a text that
// expected_trap does not know accepts any trap. An error that is no trap fails whatever the text
// says.
CommandResult check_trap(const RunError& error, const std::string& text) {
  const Trap* t = error.trap();
  if (!t) return failed("expected trap \"" + text + "\", got " + error.to_string());
  auto want = expected_trap(text);
  if (want && *want != *t)
    return failed("expected trap \"" + text + "\", got " + error.to_string());
  return passed();
}

// Reads the file again and compiles it through the engine, because instantiate takes this handle
// and not the Module that the runner decoded.
Result<ModuleHandle> load(const ScriptState& state, const nlohmann::json& command) {
  auto bytes = read_file(state.directory / command.value("filename", ""));
  if (!bytes) return std::unexpected(bytes.error());
  return compile(*bytes);
}

}  // namespace

CommandResult module_compiled(ScriptState& state, const nlohmann::json& command,
                              const Module& module) {
  (void)module;
  ExecState& s = exec_state(state);
  auto compiled = load(state, command);
  if (!compiled) return failed("engine does not compile it: " + compiled.error().message);
  // Instantiation can run code, such as a start function, so it gets fuel too.
  s.store.set_fuel(kScriptFuel);
  auto inst = s.linker.instantiate(s.store, *compiled);
  if (!inst) return failed("instantiation failed: " + inst.error().to_string());
  s.current = *inst;
  if (command.contains("name")) s.named[command["name"].get<std::string>()] = *inst;
  return passed();
}

CommandResult run_execution_command(ScriptState& state, const nlohmann::json& command) {
  ExecState& s = exec_state(state);
  const std::string type = command.value("type", "");
  if (type == "register") {
    // target_instance looks for "module", but a register command has the name under "name", so it
    // is wrapped: "$M" becomes {"module": "$M"}. Without a name the empty object selects the
    // current instance.
    Instance* inst =
        target_instance(s, command.contains("name") ? nlohmann::json{{"module", command["name"]}}
                                                    : nlohmann::json::object());
    if (!inst) return failed("nothing to register");
    if (auto r = s.linker.define_instance(command.value("as", ""), *inst); !r)
      return failed(r.error().message);
    return passed();
  }
  if (type == "action") {
    auto r = perform(s, command["action"]);
    if (!r) return failed(r.error().to_string());
    return passed();
  }
  if (type == "assert_return") {
    auto r = perform(s, command["action"]);
    if (!r) return failed("run failed: " + r.error().to_string());
    const auto& expected = command["expected"];
    if (expected.size() != r->size()) return failed("wrong number of results");
    for (size_t i = 0; i < r->size(); ++i)
      if (!matches(expected[i], (*r)[i]))
        return failed("result " + std::to_string(i) + " is " + show((*r)[i]));
    return passed();
  }
  if (type == "assert_trap" || type == "assert_exhaustion") {
    auto r = perform(s, command["action"]);
    if (r) return failed("returned instead of trapping");
    return check_trap(r.error(), command.value("text", ""));
  }
  // In both cases the module must compile and then fail to instantiate. Uninstantiable means that
  // it trapped while doing so; unlinkable means an error that is not a trap, such as an import
  // that does not match. Neither touches the current instance or the names.
  if (type == "assert_unlinkable" || type == "assert_uninstantiable") {
    auto compiled = load(state, command);
    if (!compiled) return failed("does not compile: " + compiled.error().message);
    s.store.set_fuel(kScriptFuel);
    auto inst = s.linker.instantiate(s.store, *compiled);
    if (inst) return failed("instantiated");
    if (type == "assert_uninstantiable") return check_trap(inst.error(), command.value("text", ""));
    if (inst.error().is_trap())
      return failed("trapped instead of failing to link: " + inst.error().to_string());
    return passed();
  }
  return {Verdict::Skipped, "unknown command " + type};
}

}  // namespace orvane::wasm::conformance
