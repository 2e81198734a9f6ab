#pragma once
// The conformance commands that need execution: module instances, invocations and their
// results. The runner (conformance_runner.cpp) compiles modules and checks compile failures; everything
// that runs code is decided here.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "wasm/module.h"

namespace orvane::wasm::conformance {

enum class Verdict { Passed, Failed, Skipped };

struct CommandResult {
  Verdict verdict = Verdict::Skipped;
  std::string message;  // why it failed (or was skipped), for the runner's report
};

// What lasts from one command of a script to the next.
struct ScriptState {
  std::filesystem::path directory;  // where the script's module files are
};

// Called for each `module` command once its module compiled; the command passes only if this
// does (for example once the module is instantiated).
CommandResult module_compiled(ScriptState& state, const nlohmann::json& command,
                              const Module& module);

// register, action, assert_return, assert_trap, assert_exhaustion, assert_unlinkable and
// assert_uninstantiable.
CommandResult run_execution_command(ScriptState& state, const nlohmann::json& command);

}  // namespace orvane::wasm::conformance
