// A sync peer's answer is hostile input: however it nests, reading its result must fail cleanly
// rather than exhaust the stack, while the ordinary nesting of real results still reads; and the
// result found in place, without a tree, is the one the tree holds.
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/codec/utf8.h"
#include "fixtures/bytes.h"
#include "network/rpc_call.h"
#include "network/rpc_result_scan.h"

namespace orvane::network {
namespace {

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(RpcAnswerTest, DeeplyNestedResultFailsWithoutCrashing) {
  // Some hundred kilobytes of brackets: enough to overflow the stack of a recursive copy.
  for (const std::size_t depth : {128u, 200'000u}) {
    const std::string answer = "HTTP/1.1 200 OK\r\n\r\n{\"result\":" + nested_arrays(depth) + "}";
    auto result = rpc_result_of(fixtures::text_bytes(answer));
    ASSERT_FALSE(result.has_value()) << depth;
    EXPECT_EQ(result.error().text, "recursion limit exceeded") << depth;
  }
  // The same bound holds for a deep member other than the result, and without a blank line.
  auto elsewhere =
      rpc_result_of(fixtures::text_bytes("{\"result\":1,\"x\":" + nested_arrays(300) + "}"));
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().text, "recursion limit exceeded");
}

TEST(RpcAnswerTest, ModeratelyNestedResultIsReturnedWhole) {
  // The enclosing object is one level, so a result of 127 nested arrays is the deepest kept.
  nlohmann::json expected = nlohmann::json::array();
  for (int i = 1; i < 127; ++i) expected = nlohmann::json::array({expected});
  const std::string answer =
      "HTTP/1.1 200 OK\r\n\r\n{\"id\":1,\"result\":" + nested_arrays(127) + "}";
  auto result = rpc_result_of(fixtures::text_bytes(answer));
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(*result, expected);
}

// What the span of a located result stands for, as the tree reader would give it.
nlohmann::json located_value(const std::string& answer, const RpcResultSpan& located) {
  std::string text = answer.substr(located.begin, located.size);
  switch (located.kind) {
    case RpcResultSpan::Kind::absent: return nullptr;
    case RpcResultSpan::Kind::string:
      text.resize(unescape_in_place(
          std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size())));
      return core::lossy_utf8(text);
    case RpcResultSpan::Kind::other: return core::parse_json_text(text).value();
  }
  return nullptr;
}

TEST(RpcAnswerTest, ResultFoundInPlaceAgreesWithTheTree) {
  const std::vector<std::string> bodies = {
      R"({"id":1,"jsonrpc":"2.0","result":"00ff"})",
      R"({"result":null})",
      R"({"id":1,"error":{"code":-32601,"message":"no such method"}})",
      R"([1,{"result":2}])",
      R"("result")",
      R"({"a":{"result":1},"result":2})",
      R"({"result":1,"result":"last"})",
      R"({"\u0072esult":"ab","r\u0065sult2":1})",
      R"({"result":"a\u0062\/\"\\\n\t\u00e9"})",
      R"({"result":"\ud83d\ude00"})",
      "\xEF\xBB\xBF{\"result\":3}",
      " \r\n\t{\"result\" : [1, 2.5e3, -0, 0.5E-2, true, false, null, {}, []] } \n",
      R"({"result":1e-400})",
      R"({"result":123456789012345678901234567890})",
      "{\"result\":\"\xff\xfe a\"}",
      // Refused by both.
      R"({"result":1e400})",
      R"({"result":-2e308})",
      R"({"result":01})",
      R"({"result":1.})",
      R"({"result":-})",
      R"({"result":"\ud800"})",
      R"({"result":"\udc00"})",
      R"({"result":"\ud800\u0041"})",
      R"({"result":"\x"})",
      R"({"result":"\u12g4"})",
      "{\"result\":\"a\x01\"}",
      R"({"result":"x"} trailing)",
      R"({"result":tru})",
      R"({"result":nul)",
      "",
      "   ",
      R"({"result":"abc)",
      R"({"result":1,})",
      R"({"result" 1})",
      R"({result:1})",
      R"([1 2])",
      "\xEF\xBB{}",
      "{\"result\":" + nested_arrays(127) + "}",
      "{\"result\":" + nested_arrays(128) + "}",
  };
  for (const std::string& body : bodies) {
    for (const std::string& head :
         {std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"),
          std::string()}) {
      const std::string answer = head + body;
      const auto tree = rpc_result_of(fixtures::text_bytes(answer));
      const auto located = locate_rpc_result(fixtures::text_bytes(answer));
      ASSERT_EQ(located.has_value(), tree.has_value())
          << body << "\n"
          << (tree ? located.error().text : tree.error().text);
      if (!located) {
        EXPECT_TRUE(located.error().text.starts_with("bad answer: ")) << located.error().text;
        continue;
      }
      EXPECT_EQ(located_value(answer, *located), *tree) << body;
    }
  }
}

TEST(RpcAnswerTest, LocatedFailuresSayWhatAndWhere) {
  struct Case {
    std::string body;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"", "bad answer: truncated at byte 0"},
      {R"({"result":"00)", "bad answer: truncated at byte 13"},
      {R"({"result":"00")", "bad answer: truncated at byte 14"},
      {R"({"result":tr)", "bad answer: truncated at byte 12"},
      {R"({"result":"00"}x)", "bad answer: bytes after the value at byte 15"},
      {"{\"result\":\"0\n0\"}", "bad answer: control character in a string at byte 12"},
      {R"({"result":1e400})", "bad answer: number out of range at byte 10"},
      {"{\"x\":" + nested_arrays(200) + "}", "bad answer: nesting deeper than 128 at byte 132"},
      // The tree's parser would stop at the NUL and take the rest for nothing.
      {std::string("{\"result\":\"00\"}\0x", 17), "bad answer: bytes after the value at byte 15"},
  };
  for (const auto& c : cases) {
    const auto located =
        locate_rpc_result(fixtures::text_bytes("HTTP/1.1 200 OK\r\n\r\n" + c.body));
    ASSERT_FALSE(located.has_value()) << c.body;
    EXPECT_EQ(located.error().text, c.failure) << c.body;
  }
}

}  // namespace
}  // namespace orvane::network
