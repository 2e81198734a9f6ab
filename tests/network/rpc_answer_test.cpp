// A sync peer's answer is hostile input: however it nests, reading its result must fail cleanly
// rather than exhaust the stack, while the ordinary nesting of real results still reads.
#include <string>

#include <gtest/gtest.h>

#include "fixtures/bytes.h"
#include "network/rpc_call.h"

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
  auto elsewhere = rpc_result_of(fixtures::text_bytes("{\"result\":1,\"x\":" + nested_arrays(300) + "}"));
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().text, "recursion limit exceeded");
}

TEST(RpcAnswerTest, ModeratelyNestedResultIsReturnedWhole) {
  // The enclosing object is one level, so a result of 127 nested arrays is the deepest kept.
  nlohmann::json expected = nlohmann::json::array();
  for (int i = 1; i < 127; ++i) expected = nlohmann::json::array({expected});
  const std::string answer = "HTTP/1.1 200 OK\r\n\r\n{\"id\":1,\"result\":" + nested_arrays(127) + "}";
  auto result = rpc_result_of(fixtures::text_bytes(answer));
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(*result, expected);
}

}  // namespace
}  // namespace orvane::network
