// CoreError: the single error type of the chain code, and Result<T> built on it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvane::core {

// The 16 error categories, in their fixed declaration order.
enum class ErrorKind : std::uint8_t {
  InvalidAddress,
  InvalidTransaction,
  InvalidBlock,
  InvalidSignature,   // carries no message
  InsufficientFunds,  // carries no message
  DuplicateTransaction,
  SerializationError,
  ConsensusError,
  StorageError,
  ZelvanceError,
  PrivacyError,
  ContractError,
  VmError,
  NetworkError,
  GovernanceError,
  Unknown,
};

// The variant name as the debug form prints it ("InvalidAddress", "VmError", "Unknown").
std::string_view error_kind_name(ErrorKind kind);

// A category plus the message the failing code composed. InvalidSignature and InsufficientFunds
// have no message; their message() is always empty.
class CoreError {
 public:
  static CoreError invalid_address(std::string message);
  static CoreError invalid_transaction(std::string message);
  static CoreError invalid_block(std::string message);
  static CoreError invalid_signature();
  static CoreError insufficient_funds();
  static CoreError duplicate_transaction(std::string message);
  static CoreError serialization_error(std::string message);
  static CoreError consensus_error(std::string message);
  static CoreError storage_error(std::string message);
  static CoreError zelvance_error(std::string message);
  static CoreError privacy_error(std::string message);
  static CoreError contract_error(std::string message);
  static CoreError vm_error(std::string message);
  static CoreError network_error(std::string message);
  static CoreError governance_error(std::string message);
  static CoreError unknown(std::string message);

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // Display form: "Invalid address: {message}", "Invalid signature", "VM error: {message}", ...
  std::string to_string() const;
  // Debug form: `InvalidAddress("Checksum verification failed")` with the message escaped, or the
  // bare variant name for the two message-less kinds.
  std::string debug() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind_;
  std::string message_;
};

template <class T>
using Result = std::expected<T, CoreError>;

// Shorthand for returning a failure: `return fail(CoreError::invalid_block("..."));`
inline std::unexpected<CoreError> fail(CoreError error) {
  return std::unexpected(std::move(error));
}

}  // namespace orvane::core

// "{}" of a CoreError writes its display form.
template <>
struct fmt::formatter<orvane::core::CoreError> : fmt::formatter<std::string_view> {
  auto format(const orvane::core::CoreError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
