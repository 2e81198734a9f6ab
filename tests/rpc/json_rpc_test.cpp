#include "rpc/json_rpc.h"

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace orvane::rpc {
namespace {

using nlohmann::json;

std::string nested_params(int depth) {
  // {"params": followed by arrays so that the whole value is `depth` levels deep.
  return "{\"params\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

struct GoodRequest {
  std::string body;
  std::string jsonrpc;
  std::string method;
  json params;
  std::uint64_t id;
};

TEST(RpcRequestDecode, AcceptsObjectAndArrayForms) {
  const GoodRequest cases[] = {
      {R"({"jsonrpc":"2.0","method":"orv_getBlockNumber","params":[],"id":7})", "2.0", "orv_getBlockNumber",
       json::array(), 7},
      {R"({"method":"m"})", "", "m", json::array(), 0},
      {R"({"jsonrpc":"1.0","method":"m","extra":{"a":[1,2]},"id":18446744073709551615})", "1.0", "m", json::array(),
       18446744073709551615ULL},
      {" \t\r\n{\"method\":\"m\"} \n", "", "m", json::array(), 0},
      {R"({"method":"m","params":[1,"x",null,{"k":true}],"id":0})", "", "m", json::parse(R"([1,"x",null,{"k":true}])"),
       0},
      {R"({"meth\u006fd":"m"})", "", "m", json::array(), 0},
      {R"({"x":1,"x":2,"method":"m"})", "", "m", json::array(), 0},
      {R"({"method":"m","Method":5,"ID":"z"})", "", "m", json::array(), 0},
      {R"(["2.0","orv_syncHeight",[],5])", "2.0", "orv_syncHeight", json::array(), 5},
      {R"(["2.0","m"])", "2.0", "m", json::array(), 0},
      {R"([])", "", "", json::array(), 0},
      {nested_params(128), "", "", json::parse(std::string(127, '[') + std::string(127, ']')), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    const auto request = RpcRequest::from_json(c.body);
    ASSERT_TRUE(request.has_value()) << request.error().message;
    EXPECT_EQ(request->jsonrpc, c.jsonrpc);
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(json(request->params), c.params);
    EXPECT_EQ(request->id, c.id);
  }
}

TEST(RpcRequestDecode, RefusesWrongShapesTypesAndTrailingText) {
  const std::string cases[] = {
      "",
      "   ",
      R"({"method":"m"} x)",
      R"({"method":"m"}{})",
      R"({"method":"m")",
      R"("orv_getBlockNumber")",
      "5",
      "null",
      "true",
      R"({"id":"1"})",
      R"({"id":-1})",
      R"({"id":-0})",
      R"({"id":1.5})",
      R"({"id":1.0})",
      R"({"id":1e2})",
      R"({"id":null})",
      R"({"id":18446744073709551616})",
      R"({"params":{}})",
      R"({"params":null})",
      R"({"params":"x"})",
      R"({"method":5})",
      R"({"method":null})",
      R"({"jsonrpc":2.0})",
      R"({"jsonrpc":null})",
      R"([{"jsonrpc":"2.0","method":"m","id":1}])",
      R"(["2.0","m",[],1,"fifth"])",
      R"(["2.0","m",{},1])",
      R"(["2.0","m",[],"1"])",
      "\xEF\xBB\xBF{\"method\":\"m\"}",
      R"({"method":"\ud800"})",
      nested_params(129),
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body.substr(0, 80));
    const auto request = RpcRequest::from_json(body);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().code, kParseErrorCode);
  }
}

TEST(RpcRequestDecode, NamesTheFieldGivenTwice) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"method":"a","method":"b"})", "duplicate field `method`"},
      {R"({"id":1,"params":[{"id":2}],"id":1})", "duplicate field `id`"},
      {R"({"jsonrpc":"2.0","jsonrpc":"2.0"})", "duplicate field `jsonrpc`"},
  };
  for (const auto& [body, message] : cases) {
    const auto request = RpcRequest::from_json(body);
    ASSERT_FALSE(request.has_value()) << body;
    EXPECT_EQ(request.error().message, message);
  }
  // The same key inside a parameter object is the method's business, not the envelope's.
  EXPECT_TRUE(RpcRequest::from_json(R"({"params":[{"id":1},{"id":2}],"id":3})").has_value());
}

std::string repeated(std::string_view piece, std::size_t times, std::string_view separator = ",") {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    if (i > 0) out += separator;
    out += piece;
  }
  return out;
}

TEST(RpcRequestDecode, CountsEveryValueUpToTheBound) {
  // Each case makes a body of exactly `values` JSON values, containers and scalars alike.
  struct Case {
    std::string name;
    std::function<std::string(std::size_t values)> body;
  };
  const Case cases[] = {
      // The envelope, "method" and "params" are three; each empty object one more.
      {"empty objects",
       [](std::size_t values) { return R"({"method":"m","params":[)" + repeated("{}", values - 3) + "]}"; }},
      // The array form: the envelope, its three first elements, then one per number.
      {"numbers in the array form",
       [](std::size_t values) { return R"(["2.0","m",[)" + repeated("0", values - 4) + "]]"; }},
      // Keys cost nothing of their own: {"a":null} is two values.
      {"objects with a key",
       [](std::size_t values) {
         const std::size_t pairs = (values - 2) / 2;
         return R"({"params":[)" + repeated(R"({"a":null})", pairs) + std::string(values % 2 == 1 ? ",0" : "") + "]}";
       }},
      // Values of a key the envelope skips count as much as the parameters do.
      {"an unknown key",
       [](std::size_t values) { return R"({"id":1,"extra":[)" + repeated("true", values - 3) + "]}"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto at_bound = RpcRequest::from_json(c.body(kMaxRequestJsonValues));
    EXPECT_TRUE(at_bound.has_value()) << (at_bound ? "" : at_bound.error().message);
    const auto over = RpcRequest::from_json(c.body(kMaxRequestJsonValues + 1));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), (RpcError{kParseErrorCode, std::string(kTooManyJsonValues)}));
  }
}

TEST(AnswerJsonRpc, AValueBombIsRefusedWithItsOwnMessage) {
  int calls = 0;
  const RpcDispatch dispatch = [&](const RpcRequest& r) {
    ++calls;
    return RpcResponse::success(r.id, 1);
  };
  // 16 MiB of empty objects as the parameters of a balance query: millions of values.
  const std::string body = R"({"jsonrpc":"2.0","method":"orv_getBalance","id":3,"params":[)" +
                           repeated("{}", (16 << 20) / 3) + "]}";
  const std::string json_text =
      R"({"jsonrpc":"2.0","result":null,"error":{"code":-32700,"message":"Parse error: the request holds more than 16384 JSON values"},"id":0})";
  EXPECT_EQ(answer_json_rpc(dispatch, body), json_rpc_http_answer(json_text));
  EXPECT_EQ(calls, 0);
}

TEST(RpcResponseText, WritesKeysInDeclaredOrderAndResultKeysSorted) {
  EXPECT_EQ(RpcResponse::success(7, json::parse(R"({"b":1,"a":[true,null],"B":"x"})")).to_json_text(),
            R"({"jsonrpc":"2.0","result":{"B":"x","a":[true,null],"b":1},"error":null,"id":7})");
  EXPECT_EQ(RpcResponse::success(0, json()).to_json_text(), R"({"jsonrpc":"2.0","result":null,"error":null,"id":0})");
  EXPECT_EQ(RpcResponse::failure(18446744073709551615ULL, {kMethodNotFoundCode, "Method not found: x"}).to_json_text(),
            R"({"jsonrpc":"2.0","result":null,"error":{"code":-32601,"message":"Method not found: x"},)"
            R"("id":18446744073709551615})");
  EXPECT_EQ(RpcResponse::failure(1, {-32001, "say \"hi\"\n\xE4\xBD\xA0\xE5\xA5\xBD"}).to_json_text(),
            "{\"jsonrpc\":\"2.0\",\"result\":null,\"error\":{\"code\":-32001,\"message\":"
            "\"say \\\"hi\\\"\\n\xE4\xBD\xA0\xE5\xA5\xBD\"},\"id\":1}");
}

TEST(RpcResponseText, ExactNumbersKeepEveryDigitWhereverTheySit) {
  const core::u128 max = ~core::u128{0};
  const core::u128 past64 = core::u128{1} << 64;
  EXPECT_EQ(exact_json_number(18446744073709551615ULL), json(18446744073709551615ULL));
  EXPECT_EQ(write_json(exact_json_number(max)), "340282366920938463463374607431768211455");
  const json tree = {{"z", json::array({exact_json_number(past64), "t\"", 2.5})},
                     {"a", {{"deep", exact_json_number(0)}, {"big", exact_json_number(past64 + 1)}}},
                     {"m", json::binary({1, 2}, 7)}};
  EXPECT_EQ(RpcResponse::success(3, tree).to_json_text(),
            R"({"jsonrpc":"2.0","result":{"a":{"big":18446744073709551617,"deep":0},)"
            R"("m":{"bytes":[1,2],"subtype":7},"z":[18446744073709551616,"t\"",2.5]},"error":null,"id":3})");
  // Read back, the text gives the same numbers as any JSON reader would.
  const json parsed = json::parse(write_json(tree));
  EXPECT_TRUE(parsed.at("a").at("big").is_number());
  EXPECT_EQ(parsed.at("a").at("deep"), 0);
  // An error answer never writes the result.
  RpcResponse both = RpcResponse::failure(4, {-32000, "no"});
  both.result = exact_json_number(max);
  EXPECT_EQ(both.to_json_text(), R"({"jsonrpc":"2.0","result":null,"error":{"code":-32000,"message":"no"},"id":4})");
}

TEST(RpcResponseText, UnwritableResultGivesEmptyTextAndEmptyAnswer) {
  EXPECT_EQ(RpcResponse::success(1, json("\xFF")).to_json_text(), "");
  const RpcDispatch dispatch = [](const RpcRequest& r) { return RpcResponse::success(r.id, json("\xC3")); };
  EXPECT_EQ(answer_json_rpc(dispatch, R"({"method":"m"})"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
            "Access-Control-Allow-Origin: *\r\n\r\n");
}

TEST(AnswerJsonRpc, ParseErrorAnswerIsExact) {
  int calls = 0;
  const RpcDispatch dispatch = [&](const RpcRequest& r) {
    ++calls;
    return RpcResponse::success(r.id, 1);
  };
  // The body below is 86 bytes.
  const std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 86\r\n"
      "Access-Control-Allow-Origin: *\r\n\r\n"
      R"({"jsonrpc":"2.0","result":null,"error":{"code":-32700,"message":"Parse error"},"id":0})";
  for (const char* body : {"", R"({"id":"7","method":"m"})", "[[]]", R"({"method":"m","id":7} ,)"}) {
    EXPECT_EQ(answer_json_rpc(dispatch, body), expected) << body;
  }
  EXPECT_EQ(calls, 0);
}

TEST(AnswerJsonRpc, HandsTheDecodedCallOverAndWritesItsResponse) {
  RpcRequest seen;
  const RpcDispatch dispatch = [&](const RpcRequest& r) {
    seen = r;
    return RpcResponse::success(r.id, json::parse(R"({"height":12})"));
  };
  EXPECT_EQ(answer_json_rpc(dispatch, R"({"jsonrpc":"2.0","method":"orv_getBlockNumber","params":["a",2],"id":7})"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 60\r\n"
            "Access-Control-Allow-Origin: *\r\n\r\n"
            R"({"jsonrpc":"2.0","result":{"height":12},"error":null,"id":7})");
  EXPECT_EQ(seen.method, "orv_getBlockNumber");
  EXPECT_EQ(json(seen.params), json::parse(R"(["a",2])"));
  EXPECT_EQ(seen.id, 7u);
}

TEST(AnswerJsonRpc, FaultingDispatchBecomesInternalErrorWithMethodAndId) {
  const RpcDispatch throws_std = [](const RpcRequest&) -> RpcResponse { throw std::runtime_error("poisoned"); };
  const RpcDispatch throws_other = [](const RpcRequest&) -> RpcResponse { throw 42; };
  // {"jsonrpc":"2.0","result":null,"error":{"code":-32603,"message":"Internal error while handling orv_boom"},"id":9}
  // is 113 bytes.
  const std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 113\r\n"
      "Access-Control-Allow-Origin: *\r\n\r\n"
      R"({"jsonrpc":"2.0","result":null,"error":{"code":-32603,"message":"Internal error while handling orv_boom"},"id":9})";
  EXPECT_EQ(answer_json_rpc(throws_std, R"({"method":"orv_boom","id":9})"), expected);
  EXPECT_EQ(answer_json_rpc(throws_other, R"({"method":"orv_boom","id":9})"), expected);
}

}  // namespace
}  // namespace orvane::rpc
