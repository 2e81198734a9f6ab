/*
 * Answers script commands without running any code: a compiled module counts as passed, and an
 * execution command is skipped with its type named.
 */
#include "spec_exec.h"

namespace orvane::wasm::spec {

CommandResult module_compiled(ScriptState& state, const nlohmann::json& command, Module module) {
  (void)state, (void)command, (void)module;
  return {Verdict::Passed, {}};
}

CommandResult run_execution_command(ScriptState& state, const nlohmann::json& command) {
  (void)state;
  return {Verdict::Skipped, "needs execution: " + command.value("type", std::string())};
}

}  // namespace orvane::wasm::spec
