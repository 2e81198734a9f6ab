/*
 * Checks the readers that turn JSON parameters into amounts, bytes, gas settings and addresses.
 * Each test feeds a reader good, borderline and wrong values, flattens the result or the error
 * into one text and compares that, so error codes and messages are fixed word for word. A last
 * test fixes the key order of serialised objects, on which comparisons of whole answers rest.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records/amount.h"
#include "fixtures/values.h"
#include "rpc/params.h"
#include "rpc_error_print.h"

namespace orvane::rpc {
namespace {

using nlohmann::json;

// Code and message go into one text, so a single comparison covers both.
std::string error_of(const RpcError& e) { return std::to_string(e.code) + " " + e.message; }

// Picks the text form by the result's type at compile time. Bytes get the word "bytes" in front,
// so an empty result is still recognisable as a success.
template <class T>
std::string outcome(const ParamResult<T>& r) {
  if (!r) return error_of(r.error());
  if constexpr (std::is_same_v<T, core::u128>)
    return core::u128_to_decimal(*r);
  else if constexpr (std::is_same_v<T, core::Bytes>)
    return "bytes " + hex_string(*r);
  else
    return r->to_string();
}

TEST(ParamReaders, Amounts) {
  const std::string max = "340282366920938463463374607431768211455";
  // 2^128, one more than the largest value 128 bits can hold, which is max above.
  const std::string over = "340282366920938463463374607431768211456";
  const std::vector<std::pair<std::optional<json>, std::string>> cases = {
      {json("0"), "0"},
      {json("+7"), "7"},
      {json(max), max},
      {json("0012"), "12"},
      {json(over), "-32602 invalid amount: " + over},
      {json(""), "-32602 invalid amount: "},
      {json("+"), "-32602 invalid amount: +"},
      {json("-1"), "-32602 invalid amount: -1"},
      {json(" 5"), "-32602 invalid amount:  5"},
      {json("1.5"), "-32602 invalid amount: 1.5"},
      {json("1e3"), "-32602 invalid amount: 1e3"},
      // A number is refused with the form an amount takes, whatever its value.
      {json(5), "-32602 " + std::string(kAmountFormHint)},
      {json(1e19), "-32602 " + std::string(kAmountFormHint)},
      {json(true), "-32602 " + std::string(kAmountFormHint)},
      {json(nullptr), "-32602 missing amount"},
      {std::nullopt, "-32602 missing amount"},
  };
  for (const auto& [value, expected] : cases) {
    // A null pointer stands for a parameter that was not sent, as distinct from a JSON null. For
    // amounts both are missing; the hex reader below takes both as empty bytes.
    EXPECT_EQ(outcome(parse_amount_param(value ? &*value : nullptr)), expected)
        << (value ? value->dump() : "absent");
  }
}

// Repeated 0x prefixes are all removed, and positions in errors count from the first digit after
// them. "12 4" has an even length, so it passes the length check and fails on the space.
TEST(ParamReaders, HexStrings) {
  const std::vector<std::pair<std::optional<json>, std::string>> cases = {
      {std::nullopt, "bytes "},
      {json(nullptr), "bytes "},
      {json(""), "bytes "},
      {json("0x"), "bytes "},
      {json("0xABcd"), "bytes abcd"},
      {json("0x0x12"), "bytes 12"},
      {json("abc"), "-32602 invalid hex for args: Odd number of digits"},
      {json("0xzz"), "-32602 invalid hex for args: Invalid character 'z' at position 0"},
      {json("12 4"), "-32602 invalid hex for args: Invalid character ' ' at position 2"},
      {json(12), "-32602 args must be a hex string"},
      {json::array(), "-32602 args must be a hex string"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(outcome(parse_hex_param(value ? &*value : nullptr, "args")), expected)
        << (value ? value->dump() : "absent");
  }
}

TEST(ParamReaders, GasLimitAndPrice) {
  const auto gas = [](std::string_view object) -> std::string {
    const auto r = parse_gas_params(json::parse(object));
    if (!r) return error_of(r.error());
    return std::to_string(r->gas_limit) + " " + core::u128_to_decimal(r->gas_price);
  };
  // The defaults: a limit of 1,000,000 and a price of 1,000,000,000. The limit's range includes
  // 20,000,000 and excludes 0.
  EXPECT_EQ(gas("{}"), "1000000 1000000000");
  EXPECT_EQ(gas(R"({"gasLimit":20000000,"gasPrice":"5"})"), "20000000 5");
  EXPECT_EQ(gas(R"({"gasLimit":1})"), "1 1000000000");
  // A limit that is not a non-negative integer falls back to the default without an error. 1e3 is
  // among them because the JSON library reads it as a floating-point number.
  for (const auto* defaulted :
       {R"({"gasLimit":"500"})", R"({"gasLimit":-5})", R"({"gasLimit":2.5})", R"({"gasLimit":1e3})",
        R"({"gasLimit":null})"}) {
    EXPECT_EQ(gas(defaulted), "1000000 1000000000") << defaulted;
  }
  EXPECT_EQ(gas(R"({"gasLimit":20000001})"), "-32602 gasLimit must be in (0, 20000000]");
  EXPECT_EQ(gas(R"({"gasLimit":0})"), "-32602 gasLimit must be in (0, 20000000]");
  // The limit is examined first.
  EXPECT_EQ(gas(R"({"gasLimit":0,"gasPrice":5})"), "-32602 gasLimit must be in (0, 20000000]");
  // The price is stricter than the limit: a number or null is refused, and only an absent key
  // gives the default.
  EXPECT_EQ(gas(R"({"gasPrice":5})"), "-32602 " + std::string(kAmountFormHint));
  EXPECT_EQ(gas(R"({"gasPrice":null})"), "-32602 missing amount");
  EXPECT_EQ(gas(R"({"gasPrice":"x"})"), "-32602 invalid amount: x");
}

TEST(ParamReaders, Addresses) {
  const std::string text = fixtures::account(3).to_string();
  const json good(text);
  EXPECT_EQ(outcome(parse_address_param(&good)), text);
  const json upper("OV1" + text.substr(3));
  // Compares just the first 21 characters, enough to show the refusal without fixing the reason
  // that follows.
  EXPECT_EQ(outcome(parse_address_param(&upper)).substr(0, 21), "-32602 invalid addres");
  const json number(5);
  EXPECT_EQ(outcome(parse_address_param(&number)), "-32602 missing or invalid address");
  EXPECT_EQ(outcome(parse_address_param(nullptr)), "-32602 missing or invalid address");
  const json junk("ov1zz");
  EXPECT_EQ(outcome(parse_address_param(&junk)),
            "-32602 invalid address ov1zz: Invalid hex: Invalid character 'z' at position 0");
  std::string bad_checksum = text;
  // Picks a different but valid digit, so the checksum is the only thing wrong.
  bad_checksum.back() = bad_checksum.back() == '0' ? '1' : '0';
  const json wrong(bad_checksum);
  EXPECT_EQ(outcome(parse_address_param(&wrong)),
            "-32602 invalid address " + bad_checksum + ": Checksum verification failed");
}

TEST(ParamReaders, ObjectsSerialiseWithKeysInByteOrder) {
  json answer;
  answer["type"] = "Transfer";
  answer["from"] = "a";
  answer["recipients"] = json::array();
  answer["Zed"] = 1;
  // Insertion order is lost and capitals sort before small letters, so Zed, added last, comes
  // first.
  EXPECT_EQ(answer.dump(), R"({"Zed":1,"from":"a","recipients":[],"type":"Transfer"})");
}

}  // namespace
}  // namespace orvane::rpc
