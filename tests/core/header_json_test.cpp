// The JSON form of block headers: writer shape and key order, round trip, every reader failure.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records/header_json.h"
#include "core/codec/json_text.h"

namespace orvane::core {
namespace {

using nlohmann::json;

// Version and height hold the largest u32 and u64, so a path through a signed or floating type
// would change them. Each 32-byte array follows its own pattern: at index 1 they hold 1, 254, 7,
// 4, 0x5B and 101. Two fields swapped by the writer or the reader therefore make the comparison
// fail.
BlockHeader varied_header() {
  BlockHeader h;
  h.version = 4294967295u;
  h.height = 18446744073709551615ull;
  for (std::uint8_t i = 0; i < 32; ++i) {
    h.parent_hash.bytes[i] = i;
    h.state_root.bytes[i] = static_cast<std::uint8_t>(255 - i);
    h.transactions_root.bytes[i] = static_cast<std::uint8_t>(i * 7);
    h.zelvance_root.bytes[i] = static_cast<std::uint8_t>(i * 3 + 1);
    h.proposer_pubkey[i] = static_cast<std::uint8_t>(i ^ 0x5A);
    h.vrf_proof.output[i] = static_cast<std::uint8_t>(i + 100);
  }
  h.timestamp = 1'700'000'123;
  h.proposer = Address::account_from_payload(AddressPayload{9, 8, 7});
  // These byte strings have no fixed length in the JSON form. The default header round-trips with
  // all three empty.
  h.vrf_proof.public_key.assign(32, 0xAB);
  h.vrf_proof.proof.assign(64, 0xCD);
  h.signature.assign(64, 0xEF);
  return h;
}

// A helper that returns a value cannot use ASSERT, so a parse failure is recorded and null is
// returned. The caller's from_json then reports an error instead of an empty result being
// dereferenced.
json parse(std::string_view text) {
  auto v = parse_json_text(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json());
}

// The 11 member values of a header object, in field order.
json positional_of(const json& object) {
  // The list gives the positions by hand because a json object iterates in sorted key order, which
  // would put height before version. at() throws on an absent key, so a renamed member stops the
  // test instead of adding a null.
  json out = json::array();
  for (const char* key :
       {"version", "height", "parent_hash", "state_root", "transactions_root", "zelvance_root",
        "timestamp", "proposer", "vrf_proof", "proposer_pubkey", "signature"}) {
    out.push_back(object.at(key));
  }
  return out;
}

json numbers(std::size_t n, int value = 0) {
  // Starting from json::array() keeps numbers(0) an empty array; a default json would be null,
  // which the reader reports with another text.
  json a = json::array();
  for (std::size_t i = 0; i < n; ++i) a.push_back(value);
  return a;
}

TEST(HeaderJson, RoundTripIsIdentity) {
  // The two headers are the extremes: every byte string empty, then every field filled.
  const BlockHeader headers[] = {BlockHeader{}, varied_header()};
  for (const BlockHeader& h : headers) {
    // This pass hands over the tree as the writer built it, so number types are still those the
    // writer chose. The second pass below gets types the parser picked from the digits.
    auto back = BlockHeader::from_json(h.to_json());
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, h);
    // Through the text form as well, as an RPC client would send it.
    auto reparsed = BlockHeader::from_json(parse(h.to_json().dump()));
    ASSERT_TRUE(reparsed.has_value()) << reparsed.error().to_string();
    EXPECT_EQ(*reparsed, h);
  }
}

TEST(HeaderJson, WriterShapeAndKeyOrder) {
  BlockHeader h;
  h.version = 1;
  h.timestamp = 1700000000;
  // Setting only the first and last of the 42 address bytes shows that both ends are written and
  // that the order is not reversed.
  h.proposer.bytes[0] = 1;
  h.proposer.bytes[41] = 0xCF;
  h.signature = {5, 6};
  const json j = h.to_json();
  ASSERT_TRUE(j.is_object());
  // The member count catches an extra key, which the checks of single members below would not
  // notice.
  EXPECT_EQ(j.size(), 11u);
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["height"], 0);
  EXPECT_EQ(j["timestamp"], 1700000000);
  // Hashes are written as arrays of 32 numbers, not as hex text.
  EXPECT_EQ(j["parent_hash"], numbers(32));
  EXPECT_EQ(j["zelvance_root"], numbers(32));
  json proposer = numbers(42);
  proposer[0] = 1;
  proposer[41] = 0xCF;
  EXPECT_EQ(j["proposer"], proposer);
  EXPECT_EQ(j["signature"], json::parse("[5,6]"));
  // Empty byte strings become [] and not null, while the fixed-size output has its 32 numbers even
  // when it is all zero.
  EXPECT_EQ(j["vrf_proof"],
            json::parse(R"({"public_key":[],"proof":[],"output":)" + numbers(32).dump() + "}"));

  // The text form lists keys in ascending byte order, inside vrf_proof too.
  const std::string text = j.dump();
  // The three members of vrf_proof stand between "vrf_proof" and "zelvance_root" because the
  // nested object is written in place. "proposer" comes before "proposer_pubkey" since a prefix
  // sorts first.
  const std::vector<std::string> order = {
      "height",     "parent_hash", "proposer",          "proposer_pubkey", "signature",
      "state_root", "timestamp",   "transactions_root", "version",         "vrf_proof",
      "output",     "proof",       "public_key",        "zelvance_root"};
  std::size_t last = 0;
  for (const std::string& key : order) {
    // The quotes and the colon are part of the search, so "proposer" does not match inside
    // "proposer_pubkey", nor "proof" inside "vrf_proof".
    const std::size_t at = text.find("\"" + key + "\":");
    ASSERT_NE(at, std::string::npos) << key;
    // The text opens with a brace, so the first key is found at offset 1 and already passes
    // against the starting value 0.
    EXPECT_GT(at, last) << key;
    last = at;
  }
}

TEST(HeaderJson, PositionalFormsAreRead) {
  const BlockHeader h = varied_header();
  const json object = h.to_json();
  json positional = positional_of(object);
  const json& vrf = object["vrf_proof"];
  // Counting from version at 0, index 8 is vrf_proof. Its positional order is public_key, proof,
  // output, the reverse of the key order in the text form, so copying the object's members in
  // iteration order would be wrong here.
  positional[8] = json::array({vrf["public_key"], vrf["proof"], vrf["output"]});
  auto back = BlockHeader::from_json(positional);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, h);
}

TEST(HeaderJson, UnknownKeysAreSkipped) {
  json j = varied_header().to_json();
  // The skipped values are nested and include a null, so skipping must work for a value of another
  // shape than the header's own fields. The second unknown key checks the nested struct as well.
  j["note"] = json::parse(R"({"deep": [[[1]]], "x": null})");
  j["vrf_proof"]["extra"] = "ignored";
  auto back = BlockHeader::from_json(j);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, varied_header());
}

// A valid header object with one change applied; the reader must give exactly `text`.
struct Malformed {
  const char* name;
  // The function gets the whole object by reference, so a case can alter one member or replace the
  // top-level value altogether.
  std::function<void(json&)> change;
  // This is a std::string because one expected text is put together at run time from address_text.
  std::string text;
};

TEST(HeaderJson, MalformedInputTexts) {
  // The proposer is read only from an array of numbers. Even the text that Address itself writes
  // is refused, and the error quotes it.
  const std::string address_text = Address{}.to_string();
  const Malformed cases[] = {
      {"top-level string", [](json& j) { j = "x"; },
       R"(invalid type: string "x", expected struct BlockHeader)"},
      {"top-level null", [](json& j) { j = nullptr; },
       "invalid type: null, expected struct BlockHeader"},
      {"top-level float", [](json& j) { j = 2.5; },
       "invalid type: floating point `2.5`, expected struct BlockHeader"},
      {"misspelt key",
       [](json& j) {
         // Keys are case-sensitive: "Version" is skipped like any unknown key, so the error names
         // the absent field and not the misspelt one.
         j["Version"] = j["version"];
         j.erase("version");
       },
       "missing field `version`"},
      {"first missing in field order",
       [](json& j) {
         // Two fields are gone and only one is reported: height, at position 1, comes before
         // signature, at position 10. The order of the erasures plays no part.
         j.erase("signature");
         j.erase("height");
       },
       "missing field `height`"},
      {"bad value before missing field",
       [](json& j) {
         // The bad timestamp wins over the absent version, so absence is only reported once the
         // members that are there have been read. A negative integer counts as a wrong value, not
         // a wrong type.
         j.erase("version");
         j["timestamp"] = -5;
       },
       "invalid value: integer `-5`, expected u64"},
      // Members are read in key order: height sorts before version.
      {"key order decides",
       [](json& j) {
         // Both members are bad. In field order version would be reported, but the expected text
         // is the one for height.
         j["version"] = "v";
         j["height"] = true;
       },
       "invalid type: boolean `true`, expected u64"},
      {"version with fraction", [](json& j) { j["version"] = 1.0; },
       "invalid type: floating point `1.0`, expected u32"},
      {"version too large", [](json& j) { j["version"] = 4294967296ull; },
       "invalid value: integer `4294967296`, expected u32"},
      {"version negative", [](json& j) { j["version"] = -1; },
       "invalid value: integer `-1`, expected u32"},
      {"version as quoted text", [](json& j) { j["version"] = "a\"b\n"; },
       R"(invalid type: string "a\"b\n", expected u32)"},
      {"version as array", [](json& j) { j["version"] = json::array(); },
       "invalid type: sequence, expected u32"},
      {"height negative", [](json& j) { j["height"] = -1; },
       "invalid value: integer `-1`, expected u64"},
      {"height as map", [](json& j) { j["height"] = json::object(); },
       "invalid type: map, expected u64"},
      {"root of 31", [](json& j) { j["parent_hash"] = numbers(31); },
       "invalid length 31, expected an array of length 32"},
      {"root of 33", [](json& j) { j["state_root"] = numbers(33); },
       "invalid length 33, expected fewer elements in array"},
      {"empty root", [](json& j) { j["zelvance_root"] = json::array(); },
       "invalid length 0, expected an array of length 32"},
      {"root element 256", [](json& j) { j["transactions_root"][5] = 256; },
       "invalid value: integer `256`, expected u8"},
      {"root element negative", [](json& j) { j["transactions_root"][0] = -1; },
       "invalid value: integer `-1`, expected u8"},
      {"bad element before short length",
       [](json& j) {
         // The array is both too short and wrong at index 1. Elements are read one by one, so the
         // string is met before the end of the array shows the length 3.
         j["parent_hash"] = numbers(3);
         j["parent_hash"][1] = "z";
       },
       R"(invalid type: string "z", expected u8)"},
      {"root as string", [](json& j) { j["state_root"] = "00"; },
       R"(invalid type: string "00", expected an array of length 32)"},
      {"pubkey of 31", [](json& j) { j["proposer_pubkey"] = numbers(31); },
       "invalid length 31, expected an array of length 32"},
      {"proposer as text", [&](json& j) { j["proposer"] = address_text; },
       "invalid type: string \"" + address_text + "\", expected 42 bytes"},
      {"proposer of 41", [](json& j) { j["proposer"] = numbers(41, 1); },
       "invalid length 41, expected 42 bytes"},
      {"proposer of 43", [](json& j) { j["proposer"] = numbers(43, 1); },
       "invalid length 43, expected 42 bytes"},
      {"proposer element 300", [](json& j) { j["proposer"][2] = 300; },
       "invalid value: integer `300`, expected u8"},
      {"signature not an array", [](json& j) { j["signature"] = true; },
       "invalid type: boolean `true`, expected a sequence"},
      {"signature element float",
       [](json& j) {
         // The first element is valid, which places the failure at the second. A fraction is a
         // wrong type for a byte, unlike 256, which is a wrong value.
         j["signature"] = json::array({1, 2.5});
       },
       "invalid type: floating point `2.5`, expected u8"},
      {"vrf proof as integer", [](json& j) { j["vrf_proof"] = 5; },
       "invalid type: integer `5`, expected struct VrfProof"},
      {"vrf proof missing output", [](json& j) { j["vrf_proof"].erase("output"); },
       "missing field `output`"},
      {"vrf output of 31", [](json& j) { j["vrf_proof"]["output"] = numbers(31); },
       "invalid length 31, expected an array of length 32"},
      {"vrf key not an array", [](json& j) { j["vrf_proof"]["public_key"] = nullptr; },
       "invalid type: null, expected a sequence"},
      {"vrf positional of 2",
       [](json& j) {
         // In positional form a short array gives its length and the expected count; the "missing
         // field" text belongs to the object form.
         j["vrf_proof"] = json::array({json::array(), json::array()});
       },
       "invalid length 2, expected struct VrfProof with 3 elements"},
      {"vrf positional of 4",
       [](json& j) {
         // The first three elements are valid, so it is the fourth that causes the failure. The
         // text for too many elements differs from the one for too few.
         j["vrf_proof"] = json::array({json::array(), json::array(), numbers(32), 1});
       },
       "invalid length 4, expected fewer elements in array"},
      {"positional of 10",
       [](json& j) {
         // positional_of builds a new array before the assignment replaces j, so reading from j
         // here is sound.
         j = positional_of(j);
         // Index 10 is the signature, the last of the eleven, which leaves ten valid elements.
         j.erase(10);
       },
       "invalid length 10, expected struct BlockHeader with 11 elements"},
      {"positional element error first",
       [](json& j) {
         // The 1 is a valid version, and -3 then fails as the height before the length of 2 is
         // looked at.
         j = json::array({1, -3});
       },
       "invalid value: integer `-3`, expected u64"},
      {"empty positional", [](json& j) { j = json::array(); },
       "invalid length 0, expected struct BlockHeader with 11 elements"},
  };
  for (const Malformed& c : cases) {
    // Each case starts from a fresh valid header, so a change cannot leak into the next case and
    // the one fault is all the reader can report.
    json j = varied_header().to_json();
    c.change(j);
    auto r = BlockHeader::from_json(j);
    // error() may only be asked of a failed result, so a case that is wrongly accepted ends the
    // test here, with its name.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::SerializationError) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
}

TEST(HeaderJson, PositionalOfTwelveSaysFewerElements) {
  json j = positional_of(BlockHeader{}.to_json());
  // The eleven elements are accepted first, which proves that the added twelfth alone causes the
  // failure. It also shows that vrf_proof may stay an object inside a positional header.
  ASSERT_TRUE(BlockHeader::from_json(j).has_value());
  j.push_back(0);
  EXPECT_EQ(BlockHeader::from_json(j).error().message(),
            "invalid length 12, expected fewer elements in array");
}

TEST(HeaderJson, NumbersFromTextBeyondU64AreNotIntegers) {
  json j = varied_header().to_json();
  std::string text = j.dump();
  const std::string from = "\"height\":18446744073709551615";
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos);
  // The digits are changed in the text because no json integer can hold 2^64. The parser falls
  // back to a double for it, which is why the error speaks of floating point.
  text.replace(at, from.size(), "\"height\":18446744073709551616");
  auto r = BlockHeader::from_json(parse(text));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "invalid type: floating point `1.8446744073709552e+19`, expected u64");

  // A number beyond the range of a double is refused by the parser itself.
  EXPECT_FALSE(parse_json_text(R"({"version": 1e999})").has_value());
  // The value 1e2 is whole, yet the exponent makes the parser store a double, shown as 100.0. The
  // other ten fields are absent, but the bad value is reported first.
  auto exponent = BlockHeader::from_json(parse(R"({"version": 1e2})"));
  ASSERT_FALSE(exponent.has_value());
  EXPECT_EQ(exponent.error().message(), "invalid type: floating point `100.0`, expected u32");
}

TEST(JsonText, NestingIsBoundedBeforeATreeIsBuilt) {
  // Exactly kMaxJsonDepth levels are still accepted, and one more is refused, so the limit is
  // inclusive.
  const std::string at_limit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json_text(at_limit).has_value());
  const std::string over =
      std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  auto r = parse_json_text(over);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "recursion limit exceeded");

  // Far deeper than any stack would survive if walked recursively; unterminated as well.
  auto hostile = parse_json_text(std::string(1'000'000, '{') + "\"a\":");
  // Only the refusal is checked, not its text: a brace directly after a brace is a syntax error
  // too, so the depth is not the only possible reason.
  ASSERT_FALSE(hostile.has_value());
  auto mixed = parse_json_text(std::string(500'000, '[') + "{\"k\":" + std::string(10, '['));
  // The opening brackets are a valid start of a document, so the depth limit is reached before the
  // parser can find that they are never closed.
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().message(), "recursion limit exceeded");
}

TEST(JsonText, SyntaxErrorsAreValuesNotExceptions) {
  for (std::string_view text : {"", "{", "[1,]", "{\"a\" 1}", "nul", "\"\\u12\""}) {
    auto r = parse_json_text(text);
    EXPECT_FALSE(r.has_value()) << text;
    // EXPECT_FALSE does not stop the loop, so error() is asked for only when there is one.
    if (!r) {
      EXPECT_FALSE(r.error().message().empty()) << text;
    }
  }
}

}  // namespace
}  // namespace orvane::core
