// A sync peer's orv_getBlocks answer is decoded where it arrived: every malformed shape fails with
// a clear error, and nothing of the answer's size is allocated on the way to its blocks.
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/codec/hex.h"
#include "fixtures/bytes.h"
#include "fixtures/largest_allocation.h"
#include "network/http_sync.h"

namespace orvane::network {
namespace {

core::Block block_with_memo(std::uint64_t height, std::size_t memo_bytes) {
  core::Block b;
  b.header.height = height;
  b.header.timestamp = 1'700'000'000 + height * 5;
  core::Transaction tx;
  tx.memo = core::Bytes(memo_bytes, static_cast<std::uint8_t>(height));
  b.transactions.push_back(std::move(tx));
  return b;
}

core::Bytes answer_of(const std::string& body) {
  return fixtures::text_bytes("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body);
}

std::string result_body(const std::string& result_text) {
  return R"({"id":1,"jsonrpc":"2.0","result":)" + result_text + "}";
}

TEST(SyncAnswerTest, MalformedAnswersFailWithAClearError) {
  const std::string two = core::to_hex(core::encode_block_list(
      std::vector<core::Block>{block_with_memo(3, 4), block_with_memo(4, 4)}));
  struct Case {
    std::string raw;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n\r\n", "bad answer: truncated at byte 0"},
      {"HTTP/1.1 200 OK\r\n\r\nnot json", "bad answer: unexpected character at byte 0"},
      // Cut anywhere inside the text, after it, or before the object closes.
      {"HTTP/1.1 200 OK\r\n\r\n" + result_body('"' + two).substr(0, 40),
       "bad answer: truncated at byte 40"},
      {"HTTP/1.1 200 OK\r\n\r\n" + result_body('"' + two + '"').substr(0, 35 + two.size()),
       "bad answer: truncated at byte " + std::to_string(35 + two.size())},
      {"HTTP/1.1 200 OK\r\n\r\n" + result_body("\"00\"") + "}",
       "bad answer: bytes after the value at byte 38"},
      {"HTTP/1.1 200 OK\r\n\r\n" + result_body("\"0\x01\""),
       "bad answer: control character in a string at byte 35"},
      {"HTTP/1.1 200 OK\r\n\r\n" + result_body(std::string(130, '[') + std::string(130, ']')),
       "bad answer: nesting deeper than 128 at byte 160"},
      // No result, or a result that is no text: no blocks at all.
      {"HTTP/1.1 200 OK\r\n\r\n"
       R"({"id":1,"error":{"code":-32000,"message":"busy"}})",
       "decode blocks failed: deserialize: io error: unexpected end of file"},
      {"HTTP/1.1 200 OK\r\n\r\n" + result_body("null"),
       "decode blocks failed: deserialize: io error: unexpected end of file"},
      {"HTTP/1.1 200 OK\r\n\r\n" + result_body("[\"" + two + "\"]"),
       "decode blocks failed: deserialize: io error: unexpected end of file"},
      {"HTTP/1.1 200 OK\r\n\r\n" + result_body("\"" + two.substr(1) + "\""),
       "hex decode failed: Odd number of digits"},
      {"HTTP/1.1 200 OK\r\n\r\n" + result_body("\"00zz\""),
       "hex decode failed: Invalid character 'z' at position 2"},
      // An escape that stands for no hex digit fails where the character it stands for is.
      {"HTTP/1.1 200 OK\r\n\r\n" + result_body(R"("00\n0")"),
       "hex decode failed: Invalid character '\\n' at position 2"},
      // A count the bytes cannot hold, and blocks cut short.
      {"HTTP/1.1 200 OK\r\n\r\n" + result_body("\"ffffffffffffffff00\""),
       "decode blocks failed: deserialize: io error: unexpected end of file"},
      {"HTTP/1.1 200 OK\r\n\r\n" + result_body('"' + two.substr(0, two.size() - 2) + '"'),
       "decode blocks failed: deserialize: io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    const auto blocks = blocks_of_answer(fixtures::text_bytes(c.raw));
    ASSERT_FALSE(blocks.has_value()) << c.raw;
    EXPECT_EQ(blocks.error().text, c.failure) << c.raw;
  }
}

TEST(SyncAnswerTest, WellFormedAnswersGiveTheirBlocks) {
  const std::vector<core::Block> two{block_with_memo(3, 10), block_with_memo(4, 0)};
  const std::string hex = core::to_hex(core::encode_block_list(two));
  // The same digits spelled with escapes, as any JSON writer may.
  std::string escaped;
  for (char digit : hex)
    escaped += "\\u00" + core::to_hex(core::Bytes{static_cast<std::uint8_t>(digit)});
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& body :
       {result_body('"' + hex + '"'), result_body('"' + escaped + '"'),
        result_body('"' + upper + '"'), R"({"result":"00","id":1,"result":")" + hex + "\"}",
        " {\"error\":null,\n \"result\" : \"" + hex + "\",\"x\":{\"result\":\"00\"}} "}) {
    const auto blocks = blocks_of_answer(answer_of(body));
    ASSERT_TRUE(blocks.has_value()) << body << ": " << blocks.error().text;
    EXPECT_EQ(*blocks, two) << body;
  }
  const auto none = blocks_of_answer(
      answer_of(result_body('"' + core::to_hex(core::encode_block_list({})) + '"')));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(SyncAnswerTest, AnAnswerIsDecodedWithoutACopyOfItsSize) {
  // About 8 MiB of text for 4 MiB of blocks, each block far smaller than the answer.
  std::vector<core::Block> blocks;
  for (std::uint64_t h = 1; h <= 256; ++h) blocks.push_back(block_with_memo(h, 16 * 1024));
  core::Bytes answer =
      answer_of(result_body('"' + core::to_hex(core::encode_block_list(blocks)) + '"'));
  const std::size_t answer_size = answer.size();
  fixtures::start_allocation_watch();
  auto decoded = blocks_of_answer(std::move(answer));
  const std::size_t largest_allocation = fixtures::stop_allocation_watch();
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  EXPECT_EQ(*decoded, blocks);
  // A tree would hold the text again as a string, and the digits decoded once more.
  EXPECT_LT(largest_allocation, answer_size / 64);
}

}  // namespace
}  // namespace orvane::network
