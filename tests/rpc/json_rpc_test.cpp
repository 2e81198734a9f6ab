/*
 * Checks the path of a JSON-RPC call from body text to HTTP answer. RpcRequest::from_json turns a
 * body into a request, or into an error that carries a code, a message and the caller's id;
 * answer_json_rpc decodes in this way, hands a good request to the dispatch function and wraps the
 * response text in HTTP headers. Decoding has two routes, a small reader for plain flat calls and
 * a tree decoder for the rest, and the tests hold them to the same results. The response tests fix
 * the written text byte by byte, including integers too wide for 64 bits.
 */
#include "rpc/json_rpc.h"
#include "rpc/detail/request_decode.h"

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace orvane::rpc {
namespace {

using nlohmann::json;

// The object is itself the first level, so depth - 1 arrays follow: a depth of 3 gives
// {"params":[[]]}. The depth must be at least 1, since a negative count would become a huge length
// and make std::string throw.
std::string nested_params(int depth) {
  // {"params": followed by arrays so that the whole value is `depth` levels deep.
  return "{\"params\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// What a well-formed body must decode to. String and null ids have no place here and are covered
// by a test of their own.
struct GoodRequest {
  std::string body;
  std::string jsonrpc;
  std::string method;
  // Held as json so that the decoded parameters can be compared as one value, whatever container
  // the request keeps them in.
  json params;
  // Stays 0 for a body that gives no id, the same value as for an id of 0.
  std::uint64_t id;
};

TEST(RpcRequestDecode, AcceptsObjectAndArrayForms) {
  const GoodRequest cases[] = {
      {R"({"jsonrpc":"2.0","method":"orv_getBlockNumber","params":[],"id":7})", "2.0",
       "orv_getBlockNumber", json::array(), 7},
      {R"({"method":"m"})", "", "m", json::array(), 0},
      {R"({"jsonrpc":"1.0","method":"m","extra":{"a":[1,2]},"id":18446744073709551615})", "1.0",
       "m", json::array(), 18446744073709551615ULL},
      {" \t\r\n{\"method\":\"m\"} \n", "", "m", json::array(), 0},
      {R"({"method":"m","params":[1,"x",null,{"k":true}],"id":0})", "", "m",
       json::parse(R"([1,"x",null,{"k":true}])"), 0},
      {R"({"meth\u006fd":"m"})", "", "m", json::array(), 0},
      {R"({"x":1,"x":2,"method":"m"})", "", "m", json::array(), 0},
      {R"({"method":"m","Method":5,"ID":"z"})", "", "m", json::array(), 0},
      {R"(["2.0","orv_syncHeight",[],5])", "2.0", "orv_syncHeight", json::array(), 5},
      {R"(["2.0","m"])", "2.0", "m", json::array(), 0},
      {R"([])", "", "", json::array(), 0},
      {nested_params(128), "", "", json::parse(std::string(127, '[') + std::string(127, ']')), 0},
  };
  for (const auto& c : cases) {
    // Bodies can be long, so the trace shows their first 80 characters at most.
    SCOPED_TRACE(c.body.substr(0, 80));
    const auto request = RpcRequest::from_json(c.body);
    // ASSERT stops here on a refusal, because the lines below read through the request and an
    // empty one must not be dereferenced. The error is only looked at when the check has failed.
    ASSERT_TRUE(request.has_value()) << request.error().message;
    EXPECT_EQ(request->jsonrpc, c.jsonrpc);
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(json(request->params), c.params);
    EXPECT_EQ(request->id, c.id);
  }
}

// Bodies that are not JSON the node reads are parse errors; JSON that is not a call is an invalid
// request or invalid params, answered with the id the body carried where there was one.
TEST(RpcRequestDecode, RefusesWrongShapesTypesAndTrailingText) {
  // The defaults suit a refused body whose id could not be used: number 0 and no id text.
  struct Case {
    std::string body;
    std::int64_t code;
    // Filled when the body carried a numeric id that could be read.
    std::uint64_t id = 0;
    // Holds a string or null id as JSON text. The text null differs from empty: a batch is
    // answered with a null id, a body with an unusable id with the number 0.
    std::string id_json{};
  };
  const std::int64_t parse = kParseErrorCode;
  const std::int64_t invalid = kInvalidRequestCode;
  const std::int64_t params = kInvalidParamsCode;
  // The id rules are strict about spelling: -0, 1.0 and 1e2 are refused although they equal whole
  // numbers, and 18446744073709551616 is 2^64, one past the range. An id that comes after the
  // faulty key is still reported, as in {"params":{},"id":4}, so decoding cannot simply stop at
  // the first fault. An array that starts with an object counts as a batch and gets a null id,
  // while [[]] is just a malformed call.
  const Case cases[] = {
      {"", parse},
      {"   ", parse},
      {R"({"method":"m"} x)", parse},
      {R"({"method":"m"}{})", parse},
      {R"({"method":"m")", parse},
      {"\xEF\xBB\xBF{\"method\":\"m\"}", parse},
      {R"({"method":"\ud800"})", parse},
      {nested_params(129), parse},
      {R"("orv_getBlockNumber")", invalid},
      {"5", invalid},
      {"null", invalid},
      {"true", invalid},
      {R"({"id":-1})", invalid},
      {R"({"id":-0})", invalid},
      {R"({"id":1.5})", invalid},
      {R"({"id":1.0})", invalid},
      {R"({"id":1e2})", invalid},
      {R"({"id":18446744073709551616})", invalid},
      {R"({"id":{}})", invalid},
      {R"({"params":{},"id":4})", params, 4},
      {R"({"params":null,"id":"a"})", params, 0, R"("a")"},
      {R"({"params":"x"})", params},
      {R"({"method":5,"id":6})", invalid, 6},
      {R"({"method":null,"id":null})", invalid, 0, "null"},
      {R"({"jsonrpc":2.0})", invalid},
      {R"({"jsonrpc":null})", invalid},
      {R"([{"jsonrpc":"2.0","method":"m","id":1}])", invalid, 0, "null"},
      {R"([{"method":"m","id":1},{"method":"n","id":2}])", invalid, 0, "null"},
      {R"(["2.0","m",[],1,"fifth"])", invalid},
      {R"(["2.0","m",{},1])", params, 1},
      {R"(["2.0","m",[],1.5])", invalid},
      {"[[]]", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    const auto request = RpcRequest::from_json(c.body);
    // Needed before error() is read, which has meaning only for a refused body.
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().code, c.code) << request.error().message;
    EXPECT_EQ(request.error().id, c.id);
    EXPECT_EQ(request.error().id_json, c.id_json);
  }
}

// A string or null id is kept as written, to be echoed; a numeric one as its number.
TEST(RpcRequestDecode, StringAndNullIdsAreKeptAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"method":"m","id":"7"})", R"("7")"},
      {R"({"method":"m","id":"wallet-1 \u00e9"})", "\"wallet-1 \xC3\xA9\""},
      {R"({"method":"m","id":null})", "null"},
      {R"(["2.0","m",[],"x"])", R"("x")"},
      {R"({"method":"m","id":5})", ""},
  };
  for (const auto& [body, id_json] : cases) {
    const auto request = RpcRequest::from_json(body);
    ASSERT_TRUE(request.has_value()) << body << request.error().message;
    EXPECT_EQ(request->id_json, id_json) << body;
  }
}

// Joins copies of a piece with the separator between them and none at the end: repeated("0", 3)
// gives 0,0,0 and zero times gives empty text. The count is unsigned, so callers that subtract the
// envelope's values from a total must pass a total at least that large.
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
    // Called with the bound and with one more, so it has to hit the exact count for even and odd
    // totals.
    std::function<std::string(std::size_t values)> body;
  };
  const Case cases[] = {
      // The envelope, "method" and "params" are three; each empty object one more.
      {"empty objects",
       [](std::size_t values) {
         return R"({"method":"m","params":[)" + repeated("{}", values - 3) + "]}";
       }},
      // The array form: the envelope, its three first elements, then one per number.
      {"numbers in the array form",
       [](std::size_t values) { return R"(["2.0","m",[)" + repeated("0", values - 4) + "]]"; }},
      // Keys cost nothing of their own: {"a":null} is two values.
      {"objects with a key",
       [](std::size_t values) {
         // The envelope and the params array are two values and each pair adds two, so an odd
         // total needs one loose 0. For 16385 values, 16383 / 2 gives 8191 pairs, and 2 + 16382 +
         // 1 makes up the total.
         const std::size_t pairs = (values - 2) / 2;
         return R"({"params":[)" + repeated(R"({"a":null})", pairs) +
                std::string(values % 2 == 1 ? ",0" : "") + "]}";
       }},
      // Values of a key the envelope skips count as much as the parameters do.
      {"an unknown key",
       [](std::size_t values) {
         // The envelope, the id and the array itself are the three values taken off.
         return R"({"id":1,"extra":[)" + repeated("true", values - 3) + "]}";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound is inclusive: a body with exactly that many values passes, and a single value more
    // is refused.
    const auto at_bound = RpcRequest::from_json(c.body(kMaxRequestJsonValues));
    EXPECT_TRUE(at_bound.has_value()) << (at_bound ? "" : at_bound.error().message);
    const auto over = RpcRequest::from_json(c.body(kMaxRequestJsonValues + 1));
    ASSERT_FALSE(over.has_value());
    // Going past the bound counts as a parse error, but with its own message, so that a caller can
    // tell it from broken JSON.
    EXPECT_EQ(over.error().code, kParseErrorCode);
    EXPECT_EQ(over.error().message, kTooManyJsonValues);
  }
}

// The small shape is read without a tree; whatever it reads must be the call the tree decoder
// reads from the same body, and what it leaves must be left whole to that decoder.
TEST(RpcRequestDecode, SmallShapeReadsTheCallTheTreeReads) {
  // A row with small set to false is not necessarily a bad request; it only says that the small
  // reader must give up on it.
  struct Case {
    std::string body;
    bool small;  // read without the tree
  };
  // The small shape takes flat parameters only: plain strings, non-negative integers, true, false
  // and null. A string with an escape, a control character, DEL or a non-ASCII byte goes to the
  // tree, as do unknown or repeated keys and the array form. An integer of 19 digits always fits
  // 64 bits, whereas one of 20 may not; the 20-digit id 12345678901234567890 would fit and is
  // still left to the tree.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"orv_syncHeight","params":[],"id":1})", true},
      {R"({"jsonrpc":"2.0","method":"orv_getBalance","params":["orv1qxyz",0,18446744073709551],"id":"a-1"})",
       true},
      {" {\t\"id\" : null ,\r\n\"method\":\"m\", \"params\" : [ true , false , null , \"\" ] } \n",
       true},
      {R"({"params":[0],"method":"m","jsonrpc":"1.0","id":0})", true},
      {R"({})", true},
      {R"({"id":1234567890123456789})", true},
      {R"({"method":"~ !#$%&'()*+,-./:;<=>?@[]^_`{|}"})", true},
      // Left to the tree decoder, which accepts or refuses them as it always has.
      {R"({"id":12345678901234567890})", false},
      {R"({"id":18446744073709551616})", false},
      {R"({"id":01})", false},
      {R"({"id":-1})", false},
      {R"({"id":1.5})", false},
      {R"({"id":1e2})", false},
      {R"({"id":1E2})", false},
      {R"({"id":true})", false},
      {R"({"method":"m\u0041"})", false},
      {R"({"method":"m\"q"})", false},
      {"{\"method\":\"caf\xC3\xA9\"}", false},
      {"{\"method\":\"a\x7F\"}", false},
      {"{\"method\":\"tab\there\"}", false},
      {R"({"meth\u006fd":"m"})", false},
      {R"({"method":"m","extra":1})", false},
      {R"({"method":"m","method":"n"})", false},
      {R"({"params":[[]]})", false},
      {R"({"params":[{}]})", false},
      {R"({"params":[-1]})", false},
      {R"({"params":[2.5]})", false},
      {R"({"params":[nul]})", false},
      {R"({"params":[truex]})", false},
      {R"({"params":[1,]})", false},
      {R"({"params":{}})", false},
      {R"({"method":5})", false},
      {R"({"method":"m",})", false},
      {R"({"method":"m"} x)", false},
      {R"({"method":"m"}{})", false},
      {R"({"method":"m")", false},
      {"\xEF\xBB\xBF{\"method\":\"m\"}", false},
      {R"(["2.0","m",[],1])", false},
      {"", false},
      {"  ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // All three decoders run on the same body: the small reader, the tree decoder as the
    // reference, and from_json as callers use it.
    const auto small = detail::decode_small_request(c.body);
    EXPECT_EQ(small.has_value(), c.small);
    const auto tree = detail::decode_request_tree(c.body);
    const auto decoded = RpcRequest::from_json(c.body);
    // Both must agree on acceptance before either side is read, or the lines below would take an
    // error or a request that is not there.
    ASSERT_EQ(decoded.has_value(), tree.has_value());
    // A refused body has no request to compare, so its error is checked against the tree's and the
    // row ends here.
    if (!tree) {
      EXPECT_EQ(decoded.error().code, tree.error().code);
      EXPECT_EQ(decoded.error().message, tree.error().message);
      EXPECT_EQ(decoded.error().id_json, tree.error().id_json);
      continue;
    }
    // When the small reader gave up, the public result is compared twice instead, so an empty
    // optional is never dereferenced. The pointers refer to locals that outlive the loop.
    for (const RpcRequest* request : {&*decoded, small ? &*small : &*decoded}) {
      EXPECT_EQ(request->jsonrpc, tree->jsonrpc);
      EXPECT_EQ(request->method, tree->method);
      EXPECT_EQ(json(request->params), json(tree->params));
      EXPECT_EQ(request->id, tree->id);
      EXPECT_EQ(request->id_json, tree->id_json);
    }
  }
}

// The small shape holds to the bound on values as the tree decoder does.
TEST(RpcRequestDecode, SmallShapeLeavesBodiesPastTheBoundToTheTree) {
  // The envelope, "method" and "params" are three values; each parameter one more.
  const auto body = [](std::size_t values) {
    return R"({"method":"m","params":[)" + repeated("7", values - 3) + "]}";
  };
  // The small reader reports no reason when it gives up; the message about too many values reaches
  // the caller through from_json, checked below.
  EXPECT_TRUE(detail::decode_small_request(body(kMaxRequestJsonValues)).has_value());
  EXPECT_FALSE(detail::decode_small_request(body(kMaxRequestJsonValues + 1)).has_value());
  const auto over = RpcRequest::from_json(body(kMaxRequestJsonValues + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, kTooManyJsonValues);
}

TEST(AnswerJsonRpc, AValueBombIsRefusedWithItsOwnMessage) {
  // Stays 0 if the body is refused before any dispatch, which is what keeps such a body from
  // costing a call.
  int calls = 0;
  const RpcDispatch dispatch = [&](const RpcRequest& r) {
    ++calls;
    return RpcResponse::success(r.id, 1);
  };
  // 16 MiB of empty objects as the parameters of a balance query: millions of values.
  const std::string body = R"({"jsonrpc":"2.0","method":"orv_getBalance","id":3,"params":[)" +
                           repeated("{}", (16 << 20) / 3) + "]}";
  // The answer has id 0 although the body says 3: a body refused as a parse error does not get its
  // id back. An empty object with its comma takes three bytes, so 16 MiB hold about 5.6 million of
  // them, far past the bound of 16384.
  const std::string json_text =
      R"({"jsonrpc":"2.0","result":null,"error":{"code":-32700,"message":"Parse error: the request holds more than 16384 JSON values"},"id":0})";
  EXPECT_EQ(answer_json_rpc(dispatch, body), json_rpc_http_answer(json_text));
  EXPECT_EQ(calls, 0);
}

// The outer keys follow a fixed order, and result and error are both written, with null for the
// one that does not apply. Keys inside the result are sorted by byte value, which puts "B" before
// "a".
TEST(RpcResponseText, WritesKeysInDeclaredOrderAndResultKeysSorted) {
  EXPECT_EQ(
      RpcResponse::success(7, json::parse(R"({"b":1,"a":[true,null],"B":"x"})")).to_json_text(),
      R"({"jsonrpc":"2.0","result":{"B":"x","a":[true,null],"b":1},"error":null,"id":7})");
  EXPECT_EQ(RpcResponse::success(0, json()).to_json_text(),
            R"({"jsonrpc":"2.0","result":null,"error":null,"id":0})");
  // The largest 64-bit id must keep all its digits, which would be lost if it passed through a
  // double.
  EXPECT_EQ(
      RpcResponse::failure(18446744073709551615ULL, {kMethodNotFoundCode, "Method not found: x"})
          .to_json_text(),
      R"({"jsonrpc":"2.0","result":null,"error":{"code":-32601,"message":"Method not found: x"},)"
      R"("id":18446744073709551615})");
  EXPECT_EQ(
      RpcResponse::failure(1, {-32001, "say \"hi\"\n\xE4\xBD\xA0\xE5\xA5\xBD"}).to_json_text(),
      "{\"jsonrpc\":\"2.0\",\"result\":null,\"error\":{\"code\":-32001,\"message\":"
      "\"say \\\"hi\\\"\\n\xE4\xBD\xA0\xE5\xA5\xBD\"},\"id\":1}");
}

TEST(RpcResponseText, ExactNumbersKeepEveryDigitWhereverTheySit) {
  // Complementing zero sets all 128 bits, giving 2^128 - 1.
  const core::u128 max = ~core::u128{0};
  // 2^64 is the first value that a 64-bit JSON integer cannot hold.
  const core::u128 past64 = core::u128{1} << 64;
  // A value that still fits 64 bits must equal the ordinary JSON number, so code that compares
  // results sees no difference.
  EXPECT_EQ(exact_json_number(18446744073709551615ULL), json(18446744073709551615ULL));
  EXPECT_EQ(write_json(exact_json_number(max)), "340282366920938463463374607431768211455");
  // Wide numbers sit in an array, in a nested object and beside ordinary values, because the
  // writer has to find them at any depth. The true binary value must keep the library's bytes and
  // subtype form.
  const json tree = {
      {"z", json::array({exact_json_number(past64), "t\"", 2.5})},
      {"a", {{"deep", exact_json_number(0)}, {"big", exact_json_number(past64 + 1)}}},
      {"m", json::binary({1, 2}, 7)}};
  EXPECT_EQ(
      RpcResponse::success(3, tree).to_json_text(),
      R"({"jsonrpc":"2.0","result":{"a":{"big":18446744073709551617,"deep":0},)"
      R"("m":{"bytes":[1,2],"subtype":7},"z":[18446744073709551616,"t\"",2.5]},"error":null,"id":3})");
  // Read back, the text gives the same numbers as any JSON reader would.
  const json parsed = json::parse(write_json(tree));
  // Only the kind is checked: the library's parser reads an integer beyond 64 bits as a double, so
  // the last digits would not survive the comparison.
  EXPECT_TRUE(parsed.at("a").at("big").is_number());
  EXPECT_EQ(parsed.at("a").at("deep"), 0);
  // An error answer never writes the result.
  RpcResponse both = RpcResponse::failure(4, {-32000, "no"});
  // With both members set, the error wins and result is written as null.
  both.result = exact_json_number(max);
  EXPECT_EQ(both.to_json_text(),
            R"({"jsonrpc":"2.0","result":null,"error":{"code":-32000,"message":"no"},"id":4})");
}

// Results are written while the tree is walked; without exact numbers the text is the library's
// own compact text, byte for byte.
TEST(RpcResponseText, ResultTextIsTheLibrarysCompactText) {
  // The rows cover the places where a hand-written serializer tends to drift: number extremes,
  // negative zero, control characters, empty containers, empty keys and binary values. The lowest
  // 64-bit integer is spelled as a subtraction because its magnitude does not fit a signed
  // literal, and the NUL is appended as a one-character string because it would end a plain
  // literal.
  const json cases[] = {
      json(),
      json(true),
      json(false),
      json(0),
      json(-9223372036854775807LL - 1),
      json(18446744073709551615ULL),
      json(-0.0),
      json(1e300),
      json(0.1),
      json(""),
      json("plain ~ text"),
      json("quote\" back\\slash / tab\t nl\n nul" + std::string(1, '\0') + " del\x7F"),
      json("\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80"),
      json::array(),
      json::object(),
      json::parse(R"([[],{},[[1]],{"":{"a\"b":[null]}}])"),
      json::parse(R"({"z":1,"a":{"y":"\u00e9","b":[-1,2.5e-8,"x"]},"\u0001":true})"),
      json::binary({1, 2, 3}),
      json::binary({0x31}, 0x4E + 1),
      json::array({json::binary({}, 9), 4}),
  };
  for (const auto& value : cases) {
    SCOPED_TRACE(value.dump());
    // Each value is written twice, alone and inside a response, so that the surrounding text
    // cannot hide a difference.
    EXPECT_EQ(write_json(value), value.dump());
    EXPECT_EQ(RpcResponse::success(2, value).to_json_text(),
              R"({"jsonrpc":"2.0","result":)" + value.dump() + R"(,"error":null,"id":2})");
  }
}

// The byte FF cannot occur in UTF-8, so the string has no JSON text. The failure shows as empty
// text instead of an exception reaching the caller.
TEST(RpcResponseText, UnwritableResultGivesEmptyTextAndEmptyAnswer) {
  EXPECT_EQ(RpcResponse::success(1, json("\xFF")).to_json_text(), "");
  // C3 opens a two-byte sequence whose second byte is missing, which makes this result unwritable
  // too.
  const RpcDispatch dispatch = [](const RpcRequest& r) {
    return RpcResponse::success(r.id, json("\xC3"));
  };
  // The HTTP answer is still a complete 200 with Content-Length 0, so a client is not left waiting
  // for a body.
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
  // Empty, cut off, unclosed and followed by stray text: all four give the same bytes. The id is 0
  // even for the last one, which holds a readable 7.
  for (const char* body : {"", R"({"id":"7","method":"m")", "[[]", R"({"method":"m","id":7} ,)"}) {
    EXPECT_EQ(answer_json_rpc(dispatch, body), expected) << body;
  }
  EXPECT_EQ(calls, 0);
}

// Valid JSON is never a parse error: what is not a call is refused with its reason and the id the
// caller sent, and a call's string id comes back as sent.
TEST(AnswerJsonRpc, JsonThatIsNotACallIsRefusedWithItsReasonAndId) {
  int calls = 0;
  const RpcDispatch dispatch = [&](const RpcRequest& r) {
    ++calls;
    return RpcResponse::success(r.id, 1);
  };
  // Each row pairs a body with the message naming what is wrong and the id as sent. The id -2 is
  // itself the fault, so that answer falls back to 0.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"method":"m","params":{"a":1},"id":"w-1"})",
       R"({"jsonrpc":"2.0","result":null,"error":{"code":-32602,"message":"Invalid params: `params` must be an array"},"id":"w-1"})"},
      {R"([{"method":"m","id":1},{"method":"m","id":2}])",
       R"({"jsonrpc":"2.0","result":null,"error":{"code":-32600,"message":"Invalid Request: a batch of calls is not served; send each call in its own request"},"id":null})"},
      {R"({"method":7,"id":3})",
       R"({"jsonrpc":"2.0","result":null,"error":{"code":-32600,"message":"Invalid Request: `method` must be a string"},"id":3})"},
      {R"({"method":"m","id":-2})",
       R"({"jsonrpc":"2.0","result":null,"error":{"code":-32600,"message":"Invalid Request: `id` must be a non-negative integer of at most 64 bits, a string or null"},"id":0})"},
  };
  for (const auto& [body, json_text] : cases) {
    EXPECT_EQ(answer_json_rpc(dispatch, body), json_rpc_http_answer(json_text)) << body;
  }
  // Checked before the two valid calls that follow, so the final count of 2 belongs to them alone.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(answer_json_rpc(dispatch, R"({"method":"m","id":"abc"})"),
            json_rpc_http_answer(R"({"jsonrpc":"2.0","result":1,"error":null,"id":"abc"})"));
  EXPECT_EQ(answer_json_rpc(dispatch, R"({"method":"m","id":null})"),
            json_rpc_http_answer(R"({"jsonrpc":"2.0","result":1,"error":null,"id":null})"));
  EXPECT_EQ(calls, 2);
}

// The request is copied out of the dispatch function and examined afterwards, which shows that the
// handler receives the decoded method, parameters and id and that its result is what gets written.
TEST(AnswerJsonRpc, HandsTheDecodedCallOverAndWritesItsResponse) {
  RpcRequest seen;
  const RpcDispatch dispatch = [&](const RpcRequest& r) {
    seen = r;
    return RpcResponse::success(r.id, json::parse(R"({"height":12})"));
  };
  EXPECT_EQ(
      answer_json_rpc(dispatch,
                      R"({"jsonrpc":"2.0","method":"orv_getBlockNumber","params":["a",2],"id":7})"),
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 60\r\n"
      "Access-Control-Allow-Origin: *\r\n\r\n"
      R"({"jsonrpc":"2.0","result":{"height":12},"error":null,"id":7})");
  EXPECT_EQ(seen.method, "orv_getBlockNumber");
  EXPECT_EQ(json(seen.params), json::parse(R"(["a",2])"));
  EXPECT_EQ(seen.id, 7u);
}

TEST(AnswerJsonRpc, FaultingDispatchBecomesInternalErrorWithMethodAndId) {
  // The return type has to be spelled out: a body that only throws would be deduced as void, which
  // does not fit RpcDispatch.
  const RpcDispatch throws_std = [](const RpcRequest&) -> RpcResponse {
    throw std::runtime_error("poisoned");
  };
  // An int is no std::exception, so a handler for that type alone would let it escape. Both faults
  // must give the same answer, and the exception's own text does not appear in it.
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
