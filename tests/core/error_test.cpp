/*
 * Pins how core errors turn into text and numbers. Each error has a display form, a category
 * prefix followed by the raw message, and a debug form that shows the kind's name with the message
 * quoted and escaped. A table checks both forms for each kind, and later tests cover kind numbers,
 * escaping, nested prefixes and errors returned through Result.
 */
#include "core/base/error.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace orvane::core {
namespace {

struct ErrorCase {
  CoreError error;
  std::string display;
  std::string debug;
};

TEST(CoreError, DisplayAndDebugFormsOfEveryKind) {
  // The signature and funds errors take no message, so their display has no colon and their debug
  // form no parentheses. An empty message is different: it keeps the prefix with its trailing
  // space and the empty quotes.
  const ErrorCase cases[] = {
      {CoreError::invalid_address("Checksum verification failed"),
       "Invalid address: Checksum verification failed",
       "InvalidAddress(\"Checksum verification failed\")"},
      {CoreError::invalid_address(""), "Invalid address: ", "InvalidAddress(\"\")"},
      {CoreError::invalid_transaction("x"), "Invalid transaction: x", "InvalidTransaction(\"x\")"},
      {CoreError::invalid_block("x"), "Invalid block: x", "InvalidBlock(\"x\")"},
      {CoreError::invalid_signature(), "Invalid signature", "InvalidSignature"},
      {CoreError::insufficient_funds(), "Insufficient funds", "InsufficientFunds"},
      {CoreError::duplicate_transaction("x"), "Duplicate transaction: x",
       "DuplicateTransaction(\"x\")"},
      {CoreError::serialization_error("x"), "Serialization error: x", "SerializationError(\"x\")"},
      {CoreError::consensus_error("x"), "Consensus error: x", "ConsensusError(\"x\")"},
      {CoreError::storage_error("x"), "Storage error: x", "StorageError(\"x\")"},
      {CoreError::zelvance_error("x"), "Zelvance error: x", "ZelvanceError(\"x\")"},
      {CoreError::privacy_error("x"), "Privacy error: x", "PrivacyError(\"x\")"},
      {CoreError::contract_error("x"), "Contract error: x", "ContractError(\"x\")"},
      {CoreError::vm_error("x"), "VM error: x", "VmError(\"x\")"},
      {CoreError::network_error("x"), "Network error: x", "NetworkError(\"x\")"},
      {CoreError::governance_error("x"), "Governance error: x", "GovernanceError(\"x\")"},
      {CoreError::unknown("x"), "Unknown error: x", "Unknown(\"x\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    // Formatting through fmt must give the same text as to_string, since messages are also built
    // by formatting.
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// The numbers follow the order of the table above, counting from 0. A kind inserted before Unknown
// would push it past 15 and fail here.
TEST(CoreError, KindsKeepTheirDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(CoreError::invalid_address("").kind()), 0);
  EXPECT_EQ(static_cast<int>(CoreError::invalid_signature().kind()), 3);
  EXPECT_EQ(static_cast<int>(CoreError::vm_error("").kind()), 12);
  EXPECT_EQ(static_cast<int>(CoreError::unknown("").kind()), 15);
  EXPECT_EQ(error_kind_name(ErrorKind::GovernanceError), "GovernanceError");
}

TEST(CoreError, MessageIsVerbatimInDisplayButEscapedInDebug) {
  // The NUL is added as a one-character string because a plain literal would end at it. The escape
  // character stands apart from "end" because a hex escape would otherwise take the letter e as
  // another digit.
  const std::string message = "say \"hi\"\\\n\t\r" + std::string(1, '\0') + "\x1b" + "end";
  const auto error = CoreError::contract_error(message);
  EXPECT_EQ(error.to_string(), "Contract error: " + message);
  // The raw literal shows the backslashes as they appear in the output. NUL has the short form \0,
  // while the escape character is written by its code in braces.
  EXPECT_EQ(error.debug(), R"(ContractError("say \"hi\"\\\n\t\r\0\u{1b}end"))");
}

TEST(CoreError, NonAsciiPrintableTextIsKeptInDebug) {
  // The three bytes are one printable UTF-8 character, so they must come through unchanged and not
  // as separate byte escapes.
  EXPECT_EQ(CoreError::unknown("\xE4\xB8\xAD").debug(), "Unknown(\"\xE4\xB8\xAD\")");
  // A single quote needs no escape inside double quotes.
  EXPECT_EQ(CoreError::unknown("it's").debug(), "Unknown(\"it's\")");
}

TEST(CoreError, CategoryPrefixIsAddedExactlyOnce) {
  const auto inner = CoreError::invalid_address("Invalid address prefix");
  // message() returns the text without a prefix, so the format call adds one copy and the outer
  // error's display adds a second. Wrapping does not detect or merge a prefix that is already in
  // the text.
  const auto outer =
      CoreError::invalid_address(fmt::format("Invalid address: {}", inner.message()));
  EXPECT_EQ(outer.to_string(), "Invalid address: Invalid address: Invalid address prefix");
}

TEST(CoreError, ResultCarriesTheErrorAsAValue) {
  auto divide = [](int a, int b) -> Result<int> {
    // The zero check has to come before the division, which is undefined for a zero divisor; fail
    // turns the error into the Result's error side.
    if (b == 0) return fail(CoreError::unknown("division by zero"));
    return a / b;
  };
  ASSERT_TRUE(divide(6, 3).has_value());
  EXPECT_EQ(*divide(6, 3), 2);
  ASSERT_FALSE(divide(1, 0).has_value());
  EXPECT_EQ(divide(1, 0).error().to_string(), "Unknown error: division by zero");
}

}  // namespace
}  // namespace orvane::core
