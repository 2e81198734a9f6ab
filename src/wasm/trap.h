#pragma once
// Run-time traps of the engine. A trap is a small value so the interpreter can hand it up its
// dispatch loop as cheaply as a status code; the text is only composed when someone shows it.

#include <cstdint>
#include <string_view>

namespace orvane::wasm {

enum class Trap : uint8_t {
  StackExhausted,
  MemoryOutOfBounds,
  TableOutOfBounds,
  UninitializedElement,
  IndirectCallTypeMismatch,
  IntegerOverflow,
  IntegerDivideByZero,
  InvalidConversion,
  Unreachable,
  OutOfFuel,
  Interrupted,  // the store's interrupt check said stop (Store::set_interrupt)
};

// The display text of a trap, without the "wasm trap: " prefix the caller adds.
constexpr std::string_view trap_message(Trap trap) {
  switch (trap) {
    case Trap::StackExhausted: return "call stack exhausted";
    case Trap::MemoryOutOfBounds: return "out of bounds memory access";
    case Trap::TableOutOfBounds: return "undefined element: out of bounds table access";
    case Trap::UninitializedElement: return "uninitialized element";
    case Trap::IndirectCallTypeMismatch: return "indirect call type mismatch";
    case Trap::IntegerOverflow: return "integer overflow";
    case Trap::IntegerDivideByZero: return "integer divide by zero";
    case Trap::InvalidConversion: return "invalid conversion to integer";
    case Trap::Unreachable: return "wasm `unreachable` instruction executed";
    case Trap::OutOfFuel: return "all fuel consumed by WebAssembly";
    case Trap::Interrupted: return "interrupted";
  }
  return "unknown trap";
}

}  // namespace orvane::wasm
