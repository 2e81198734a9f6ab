// SandboxError: the VM's one error type. A host function ends a run with one: it travels through
// the engine as the payload of the host call's error and is picked up again when the run's
// outcome is settled. The VM's other fallible operations (compiling a module, a transfer of the
// state behind a run) report a Fault whose text is their whole message.
#pragma once

#include <expected>
#include <string>

#include "wasm/engine.h"

namespace orvane::vm {

struct SandboxError {
  enum class Kind { OutOfGas, Revert, Fault };
  Kind kind;
  std::string text;

  static SandboxError out_of_gas(std::string text) { return {Kind::OutOfGas, std::move(text)}; }
  static SandboxError revert(std::string text) { return {Kind::Revert, std::move(text)}; }
  static SandboxError fault(std::string text) { return {Kind::Fault, std::move(text)}; }

  // "out of gas: {}", "contract revert: {}" or "vm fault: {}".
  std::string to_string() const;
  // The error code of an outcome that ends with it: -2, -3 or -1.
  int error_code() const;
  // The engine's host-call error carrying this one.
  wasm::HostError to_host_error() const;

  friend bool operator==(const SandboxError&, const SandboxError&) = default;
};

template <class T>
using Result = std::expected<T, SandboxError>;

// The SandboxError a run error carries, if any.
const SandboxError* sandbox_error_of(const wasm::RunError& error);

}  // namespace orvane::vm
