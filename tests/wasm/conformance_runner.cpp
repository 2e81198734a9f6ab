// Runs converted conformance scripts (the JSON command lists that wast2json writes):
//   wasm_conformance_runner <script.json>...
// A `module` must compile, an `assert_malformed` or `assert_invalid` module must not; commands
// that need execution go to run_execution_command. Prints one line per script and a total, each
// "N passed, N failed, N skipped", and exits non-zero if anything failed.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "conformance_exec.h"
#include "conformance_support.h"

namespace {

using orvane::wasm::conformance::CommandResult;
using orvane::wasm::conformance::ScriptState;
using orvane::wasm::conformance::Verdict;

struct Counts {
  int passed = 0;
  int failed = 0;
  int skipped = 0;

  void add(Verdict v) {
    if (v == Verdict::Passed) ++passed;
    if (v == Verdict::Failed) ++failed;
    if (v == Verdict::Skipped) ++skipped;
  }
  void add(const Counts& other) {
    passed += other.passed;
    failed += other.failed;
    skipped += other.skipped;
  }
};

CommandResult run_module_command(ScriptState& state, const nlohmann::json& command) {
  auto module = orvane::wasm::conformance::compile_module_file(state.directory /
                                                               command.value("filename", ""));
  if (!module) return {Verdict::Failed, "module does not compile: " + module.error().message};
  return orvane::wasm::conformance::module_compiled(state, command, *module);
}

// assert_malformed and assert_invalid: compiling must fail. The expected text is the reference
// implementation's wording, so only the failure itself is checked.
CommandResult run_refusal_command(ScriptState& state, const nlohmann::json& command) {
  auto module = orvane::wasm::conformance::compile_module_file(state.directory /
                                                               command.value("filename", ""));
  if (module)
    return {Verdict::Failed, "compiled, but expected \"" + command.value("text", "") + "\""};
  return {Verdict::Passed, {}};
}

CommandResult run_command(ScriptState& state, const nlohmann::json& command) {
  const std::string type = command.value("type", "");
  if (type == "module") return run_module_command(state, command);
  if (type == "assert_malformed" || type == "assert_invalid")
    return run_refusal_command(state, command);
  return orvane::wasm::conformance::run_execution_command(state, command);
}

Counts run_script(const std::filesystem::path& json_path) {
  Counts counts;
  nlohmann::json script;
  try {
    std::ifstream in(json_path);
    script = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    std::printf("%s: cannot read command list: %s\n", json_path.string().c_str(), e.what());
    counts.failed = 1;
    return counts;
  }
  ScriptState state;
  state.directory = json_path.parent_path();
  const std::string name = json_path.stem().string();
  for (const nlohmann::json& command : script.value("commands", nlohmann::json::array())) {
    CommandResult result = run_command(state, command);
    counts.add(result.verdict);
    if (result.verdict == Verdict::Failed) {
      std::printf("FAIL %s.wast:%d %s: %s\n", name.c_str(), command.value("line", 0),
                  command.value("type", "").c_str(), result.message.c_str());
    }
  }
  std::printf("%s.wast: %d passed, %d failed, %d skipped\n", name.c_str(), counts.passed,
              counts.failed, counts.skipped);
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <script.json>...\n", argv[0]);
    return 2;
  }
  Counts total;
  for (int i = 1; i < argc; ++i) total.add(run_script(argv[i]));
  std::printf("total: %d passed, %d failed, %d skipped\n", total.passed, total.failed,
              total.skipped);
  return total.failed == 0 ? 0 : 1;
}
