/*
 * Renders a SandboxError as text or as a code, and carries it through the engine's host-call error
 * and back.
 */
#include "vm/sandbox_error.h"

namespace orvane::vm {

std::string SandboxError::to_string() const {
  switch (kind) {
    case Kind::OutOfGas: return "out of gas: " + text;
    case Kind::Revert: return "contract revert: " + text;
    case Kind::Fault: return "vm fault: " + text;
  }
  return text;
}

int SandboxError::error_code() const {
  switch (kind) {
    case Kind::OutOfGas: return -2;
    case Kind::Revert: return -3;
    case Kind::Fault: return -1;
  }
  return -1;
}

wasm::HostError SandboxError::to_host_error() const { return wasm::HostError{*this, to_string()}; }

const SandboxError* sandbox_error_of(const wasm::RunError& error) {
  const wasm::HostError* host = error.host_error();
  // The pointer form of any_cast gives null for a payload of another type. The result points into
  // error and lives no longer than it.
  return host ? std::any_cast<SandboxError>(&host->payload) : nullptr;
}

}  // namespace orvane::vm
