/*
 * Builds error values through one factory per kind and renders them in two forms: to_string for a
 * readable sentence, debug for the kind's name with its quoted message. Both take their text from
 * one table indexed by the numeric kind. Two kinds carry no message, and both renderings branch on
 * has_message to treat them apart.
 */
#include "core/base/error.h"

#include <array>

#include "core/codec/debug_text.h"

namespace orvane::core {
namespace {

struct KindText {
  std::string_view name;
  std::string_view display_prefix;  // empty for the two kinds without a message
};

// Rows are found by position, so their order must match the ErrorKind values. A new kind needs its
// row at the same place and a larger array size; too few rows would still compile and leave empty
// names at the end.
constexpr std::array<KindText, 16> kKinds = {{
    {"InvalidAddress", "Invalid address: "},
    {"InvalidTransaction", "Invalid transaction: "},
    {"InvalidBlock", "Invalid block: "},
    {"InvalidSignature", ""},
    {"InsufficientFunds", ""},
    {"DuplicateTransaction", "Duplicate transaction: "},
    {"SerializationError", "Serialization error: "},
    {"ConsensusError", "Consensus error: "},
    {"StorageError", "Storage error: "},
    {"ZelvanceError", "Zelvance error: "},
    {"PrivacyError", "Privacy error: "},
    {"ContractError", "Contract error: "},
    {"VmError", "VM error: "},
    {"NetworkError", "Network error: "},
    {"GovernanceError", "Governance error: "},
    {"Unknown", "Unknown error: "},
}};

// Must agree with the factories that take no argument and with the empty prefixes in the table.
bool has_message(ErrorKind kind) {
  return kind != ErrorKind::InvalidSignature && kind != ErrorKind::InsufficientFunds;
}

}  // namespace

// The index is not range-checked, so the kind must be a declared one. The view points at a string
// literal and stays valid for the whole run.
std::string_view error_kind_name(ErrorKind kind) {
  return kKinds[static_cast<std::size_t>(kind)].name;
}

// Like the other factories with a message, takes the string by value and moves it, so passing a
// temporary costs no copy.
CoreError CoreError::invalid_address(std::string m) {
  return {ErrorKind::InvalidAddress, std::move(m)};
}
CoreError CoreError::invalid_transaction(std::string m) {
  return {ErrorKind::InvalidTransaction, std::move(m)};
}
CoreError CoreError::invalid_block(std::string m) {
  return {ErrorKind::InvalidBlock, std::move(m)};
}
// The message stays empty, and neither rendering reads it for this kind.
CoreError CoreError::invalid_signature() { return {ErrorKind::InvalidSignature, {}}; }
CoreError CoreError::insufficient_funds() { return {ErrorKind::InsufficientFunds, {}}; }
CoreError CoreError::duplicate_transaction(std::string m) {
  return {ErrorKind::DuplicateTransaction, std::move(m)};
}
CoreError CoreError::serialization_error(std::string m) {
  return {ErrorKind::SerializationError, std::move(m)};
}
CoreError CoreError::consensus_error(std::string m) {
  return {ErrorKind::ConsensusError, std::move(m)};
}
CoreError CoreError::storage_error(std::string m) {
  return {ErrorKind::StorageError, std::move(m)};
}
CoreError CoreError::zelvance_error(std::string m) {
  return {ErrorKind::ZelvanceError, std::move(m)};
}
CoreError CoreError::privacy_error(std::string m) {
  return {ErrorKind::PrivacyError, std::move(m)};
}
CoreError CoreError::contract_error(std::string m) {
  return {ErrorKind::ContractError, std::move(m)};
}
CoreError CoreError::vm_error(std::string m) { return {ErrorKind::VmError, std::move(m)}; }
CoreError CoreError::network_error(std::string m) {
  return {ErrorKind::NetworkError, std::move(m)};
}
CoreError CoreError::governance_error(std::string m) {
  return {ErrorKind::GovernanceError, std::move(m)};
}
CoreError CoreError::unknown(std::string m) { return {ErrorKind::Unknown, std::move(m)}; }

std::string CoreError::to_string() const {
  if (!has_message(kind_)) {
    // A two-way choice that holds only while exactly two kinds lack a message; a third would be
    // shown as insufficient funds.
    return kind_ == ErrorKind::InvalidSignature ? "Invalid signature" : "Insufficient funds";
  }
  // For example, a StorageError with the message "disk full" gives "Storage error: disk full".
  std::string out(kKinds[static_cast<std::size_t>(kind_)].display_prefix);
  out += message_;
  return out;
}

std::string CoreError::debug() const {
  std::string out(error_kind_name(kind_));
  // Kinds without a message end here as the bare name, with no empty parentheses.
  if (!has_message(kind_)) return out;
  out.push_back('(');
  out += debug_quote(message_);
  out.push_back(')');
  return out;
}

}  // namespace orvane::core
