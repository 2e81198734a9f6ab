// The sync peers' HTTP client and its JSON-RPC call, against a small server on a loopback socket.
#include "network/http_client.h"

#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fixtures/bytes.h"
#include "network/http_peer.h"
#include "network/loopback.h"
#include "network/rpc_call.h"

namespace orvane::network {
namespace {

using namespace std::chrono_literals;
using testing::IoThread;
using testing::Listener;

TEST(HttpClientTest, SyncPeerUrlTable) {
  struct Case {
    std::string peer;
    std::string host;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3:8545", "10.1.2.3", 8545},
      {"10.1.2.3", "10.1.2.3", 8545},
      {"http://10.1.2.3:9000", "10.1.2.3", 9000},
      {"http://http://h:9000", "h", 9000},
      {"h", "h", 8545},
      {"h:", "h:", 8545},
      {"h:abc", "h:abc", 8545},
      {"h:+80", "h", 80},
      {"h:-80", "h:-80", 8545},
      {"h:+", "h:+", 8545},
      {"h:70000", "h:70000", 8545},
      {"h:0080", "h", 80},
      {"[::1]:8545", "[::1]", 8545},
      {"http://10.1.2.3:8545/", "10.1.2.3:8545/", 8545},
      {"HTTP://h:1", "HTTP://h", 1},
  };
  for (const auto& c : cases) {
    auto parsed = parse_sync_peer_url(c.peer);
    ASSERT_TRUE(parsed.has_value()) << c.peer;
    EXPECT_EQ(parsed->first, c.host) << c.peer;
    EXPECT_EQ(parsed->second, c.port) << c.peer;
  }
  auto tls = parse_sync_peer_url("https://10.1.2.3:8545");
  ASSERT_FALSE(tls.has_value());
  EXPECT_EQ(
      tls.error().text,
      "http-sync peer 'https://10.1.2.3:8545' uses https:// but this channel has no TLS "
      "support (a plain-text downgrade would be silent); deploy a TLS reverse proxy and point "
      "at the http:// internal address instead");
}

TEST(HttpClientTest, ResponseSplit) {
  auto ok = split_http_response(
      fixtures::text_bytes("HTTP/1.1 200 OK\r\nX-Snapshot-Height: 42\r\n\r\nabc"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->headers,
            (std::vector<std::pair<std::string, std::string>>{{"x-snapshot-height", "42"}}));
  EXPECT_EQ(ok->body, fixtures::text_bytes("abc"));

  struct Case {
    std::string raw;
    std::uint16_t status;
    std::size_t headers;
    std::string body;
  };
  // A status that is missing, not a number or over 65535 becomes 0 and is no error. In the 404
  // case lines may end in a bare newline, the line without a colon is dropped, leaving two
  // headers, and the head ends at the first CR LF CR LF, so the second one belongs to the body.
  const std::vector<Case> cases = {
      {"HTTP/1.1 abc\r\n\r\n", 0, 0, ""},
      {"HTTP/1.1\r\n\r\nx", 0, 0, "x"},
      {"HTTP/1.1 +204 No Content\r\n\r\n", 204, 0, ""},
      {"HTTP/1.1 70000\r\n\r\n", 0, 0, ""},
      {"  HTTP/1.1   404  \nA:1\nno colon\nB : two words \r\n\r\n\r\n\r\n", 404, 2, "\r\n\r\n"},
      {"\r\n\r\nbody", 0, 0, "body"},
  };
  for (const auto& c : cases) {
    auto r = split_http_response(fixtures::text_bytes(c.raw));
    ASSERT_TRUE(r.has_value()) << c.raw;
    EXPECT_EQ(r->status, c.status) << c.raw;
    EXPECT_EQ(r->headers.size(), c.headers) << c.raw;
    EXPECT_EQ(r->body, fixtures::text_bytes(c.body)) << c.raw;
  }
  auto two = split_http_response(fixtures::text_bytes("HTTP/1.1 200\nA:1\nB : two words \r\n\r\n"));
  EXPECT_EQ(two->headers[1], (std::pair<std::string, std::string>{"b", "two words"}));

  // The last of these has whole header lines but no empty line after them: without CR LF CR LF
  // there is no telling where the body begins.
  for (const std::string raw : {"", "abc", "\r\n\r", "HTTP/1.1 200 OK\r\nA: 1\r\n"}) {
    auto bad = split_http_response(fixtures::text_bytes(raw));
    ASSERT_FALSE(bad.has_value()) << raw;
    EXPECT_EQ(bad.error().text, "bad http response (no header terminator)");
  }
  // Invalid UTF-8 in the head is replaced, and the body is kept byte for byte.
  core::Bytes raw = fixtures::text_bytes("HTTP/1.1 200 OK\r\nX-N\xff: v\r\n\r\n");
  raw.push_back(0xff);
  auto lossy = split_http_response(raw);
  ASSERT_TRUE(lossy.has_value());
  EXPECT_EQ(lossy->headers[0].first, "x-n\xEF\xBF\xBD");
  EXPECT_EQ(lossy->body, core::Bytes{0xff});

  EXPECT_EQ(parse_header_line("no colon"), std::nullopt);
  // Only the first colon splits the line, so the value a:b keeps its own. The name is trimmed and
  // lower-cased, the value just trimmed.
  EXPECT_EQ(parse_header_line(" Content-TYPE :a:b "),
            (std::pair<std::string, std::string>{"content-type", "a:b"}));
  EXPECT_EQ(parse_header_line(":"), (std::pair<std::string, std::string>{"", ""}));
}

TEST(HttpClientTest, RpcRequestBodyAndResult) {
  // The comparison is of exact text: nlohmann::json keeps object keys sorted, so id comes first
  // whatever order they were set in.
  EXPECT_EQ(rpc_request_body("orv_syncHeight", nlohmann::json::array()),
            R"({"id":1,"jsonrpc":"2.0","method":"orv_syncHeight","params":[]})");
  EXPECT_EQ(rpc_request_body("orv_getBlocks", nlohmann::json::array({5, 10})),
            R"({"id":1,"jsonrpc":"2.0","method":"orv_getBlocks","params":[5,10]})");

  struct Case {
    std::string answer;
    nlohmann::json result;
  };
  // The HTTP status plays no part, as the 500 with a result shows. An answer without a head is
  // parsed whole as JSON. Valid JSON that has no result, be it an error object or an array, gives
  // null and not a failure.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"result\":42}", 42},
      {"HTTP/1.1 200 OK\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32601}}",
       nullptr},
      {"{\"result\":{\"a\":[1]}}", nlohmann::json{{"a", {1}}}},
      {"HTTP/1.1 500 Oops\r\n\r\n{\"result\":\"x\"}", "x"},
      {"HTTP/1.1 200 OK\r\n\r\n[1,2]", nullptr},
  };
  for (const auto& c : cases) {
    auto r = rpc_result_of(fixtures::text_bytes(c.answer));
    ASSERT_TRUE(r.has_value()) << c.answer;
    EXPECT_EQ(*r, c.result) << c.answer;
  }
  for (const std::string answer :
       {"HTTP/1.1 200 OK\r\n\r\nnot json", "HTTP/1.1 200 OK\r\n\r\n{\"result\":4",
        "HTTP/1.1 200 OK\r\n\r\n"}) {
    auto r = rpc_result_of(fixtures::text_bytes(answer));
    ASSERT_FALSE(r.has_value()) << answer;
    EXPECT_FALSE(r.error().text.empty());
  }
}

// One connection served by a thread: it reads the request (head and Content-Length body) and
// answers with `respond`, then closes; or holds the connection until the server is destroyed.
class OneShotServer {
 public:
  using Respond = std::function<void(testing::tcp::socket&)>;

  // The thread uses this object's members, so the object must stay where it was built until the
  // destructor has joined the thread. The request is published before respond runs, so a test can
  // read it even while the answer is still being written. The socket is local to the thread's
  // function, and its closing marks the end of answers sent without a Content-Length.
  explicit OneShotServer(Respond respond) : listener_(io_) {
    thread_ = std::thread([this, respond = std::move(respond)] {
      auto socket = listener_.accept();
      if (!socket) return;
      timeval tv{10, 0};
      ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string got;
      testing::read_http_request(*socket, got);
      request_.set_value(got);
      respond(*socket);
      if (hold_) hold_released_.get_future().wait_for(20s);
    });
  }
  // Releases a held connection before joining; in the other order join() would wait out the 20
  // seconds.
  ~OneShotServer() {
    if (hold_) hold_released_.set_value();
    thread_.join();
  }
  // Keeps the connection open without answering until destruction.
  static OneShotServer silent() {
    // The object is built directly in the caller's variable, without a move, so the pointer that
    // the thread holds stays good.
    return OneShotServer([](testing::tcp::socket&) {}, true);
  }

  std::string url() const { return "http://" + listener_.address(); }
  std::uint16_t port() const { return listener_.port(); }
  // Can be called once for each server, since a promise gives out its future only once. The wait
  // is bounded, so a client that sends nothing fails the comparison with a readable text instead
  // of hanging the test.
  std::string request() {
    auto f = request_.get_future();
    if (f.wait_for(15s) != std::future_status::ready) return "<no request>";
    return f.get();
  }

 private:
  OneShotServer(Respond respond, bool hold) : OneShotServer(std::move(respond)) { hold_ = hold; }

  boost::asio::io_context io_;
  Listener listener_;
  std::promise<std::string> request_;
  std::promise<void> hold_released_;
  bool hold_ = false;
  std::thread thread_;
};

void reply(testing::tcp::socket& socket, const std::string& bytes) {
  // Write errors are ignored: a client that refuses an answer may close the connection while it is
  // still being sent.
  boost::system::error_code ec;
  boost::asio::write(socket, boost::asio::buffer(bytes), ec);
}

template <class T>
T run(IoThread& io, boost::asio::awaitable<T> task) {
  // The task runs on the IoThread while the test's thread waits for the future; get() hands over
  // the result, or rethrows what the coroutine threw.
  auto f = boost::asio::co_spawn(io.io(), std::move(task), boost::asio::use_future);
  EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
  return f.get();
}

TEST(RpcCallTest, SendsTheExactRequestAndReturnsTheResult) {
  IoThread io;
  OneShotServer server([](auto& s) {
    reply(
        s,
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":42}");
  });
  auto result = run(io, rpc_call(server.url(), "orv_syncHeight", nlohmann::json::array(), ""));
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(*result, 42);
  const std::string body = R"({"id":1,"jsonrpc":"2.0","method":"orv_syncHeight","params":[]})";
  // The whole request is pinned, header order included. Host carries the address without the port
  // that the URL had.
  EXPECT_EQ(
      server.request(),
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(RpcCallTest, BearerTokenIsTheOneGiven) {
  IoThread io;
  // An empty token sends no Authorization header. The other ends in a space, which must reach the
  // server untrimmed.
  for (const std::string token : {"", "s3cret "}) {
    // Each server takes one connection, so each token gets its own. An answer with an error and no
    // result still counts as a success holding null.
    OneShotServer server([](auto& s) { reply(s, "HTTP/1.1 200 OK\r\n\r\n{\"error\":{}}"); });
    auto result = run(io, rpc_call(server.url(), "m", nlohmann::json::array(), token));
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_TRUE(result->is_null());
    const std::string request = server.request();
    if (token.empty()) {
      EXPECT_EQ(request.find("Authorization"), std::string::npos);
    } else {
      const std::string body = R"({"id":1,"jsonrpc":"2.0","method":"m","params":[]})";
      EXPECT_TRUE(request.ends_with("Content-Length: " + std::to_string(body.size()) +
                                    "\r\nAuthorization: Bearer s3cret \r\n\r\n" + body))
          << request;
    }
  }
}

TEST(RpcCallTest, FailuresAreReturnedCleanly) {
  IoThread io;
  {  // A peer that never answers.
    OneShotServer server = OneShotServer::silent();
    auto result = run(io, rpc_call(server.url(), "m", nlohmann::json::array(), "", 300ms));
    ASSERT_FALSE(result.has_value());
    // The text is fixed: it names 30s although this call is given 300 ms.
    EXPECT_EQ(result.error().text, "http-sync rpc_call timed out (30s)");
  }
  {  // A peer that stops in the middle of its body.
    // The head promises 40 bytes and 14 come before the close. Just the failure is checked, not
    // its text.
    OneShotServer server(
        [](auto& s) { reply(s, "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"result\":[1,2"); });
    auto result = run(io, rpc_call(server.url(), "m", nlohmann::json::array(), ""));
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().text.empty());
  }
  {  // Not JSON.
    OneShotServer server([](auto& s) { reply(s, "HTTP/1.1 502 Bad Gateway\r\n\r\n<html>"); });
    auto result = run(io, rpc_call(server.url(), "m", nlohmann::json::array(), ""));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().text.find("parse"), std::string::npos) << result.error().text;
  }
  {  // https is refused before any connection.
    auto result = run(io, rpc_call("https://127.0.0.1:1", "m", nlohmann::json::array(), ""));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(
        result.error().text.starts_with("http-sync peer 'https://127.0.0.1:1' uses https://"));
  }
  {  // Nobody listening.
    std::uint16_t closed_port = 0;
    {
      // The listener takes a port and gives it up at the end of the block, which leaves a number
      // where no listener is expected.
      boost::asio::io_context scratch;
      Listener gone(scratch);
      closed_port = gone.port();
    }
    auto result = run(io, http_post_json("127.0.0.1", closed_port, "{}", ""));
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().text.empty());
  }
}

// An answer is bounded by what its head announces: a length past the bound fails as soon as the
// head has arrived, without waiting for (or holding) the body.
TEST(RpcCallTest, AnAnswerAnnouncedPastTheBoundFailsAtItsHead) {
  IoThread io;
  OneShotServer server([](auto& s) {
    reply(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxHttpPostResponse + 1) +
                 "\r\n\r\n{\"result\":\"");
    // Then nothing more, until the client gives up on the connection.
    std::array<char, 16> sink{};
    boost::system::error_code ec;
    // Blocks until the client closes its side and so keeps the connection open meanwhile: the
    // client's error can then come from the announced length, not from the stream ending.
    s.read_some(boost::asio::buffer(sink), ec);
  });
  auto result = run(io, rpc_call(server.url(), "m", nlohmann::json::array(), "", 15s));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "http-sync response too large");
}

TEST(HttpGetTest, ResponseCapAndSplit) {
  IoThread io;
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // The bound is on the whole response, head included, so the filler is shortened by the head's
  // length. Exactly the bound is accepted, one byte more is refused.
  for (std::size_t total : {kMaxHttpGetResponse, kMaxHttpGetResponse + 1}) {
    OneShotServer server([&](auto& s) { reply(s, head + std::string(total - head.size(), 'z')); });
    auto result = run(io, http_get("127.0.0.1", server.port(), "/snapshot/chunk?i=0", ""));
    if (total == kMaxHttpGetResponse) {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      // The size matches because http_get returns the raw response with its head still on;
      // http_get_with_timeout, tested below, returns it split.
      EXPECT_EQ(result->size(), total);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text, "http-get response too large");
    }
    EXPECT_EQ(server.request(),
              "GET /snapshot/chunk?i=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }

  OneShotServer server(
      [](auto& s) { reply(s, "HTTP/1.1 200 OK\r\nX-Snapshot-Height: 42\r\n\r\nabc"); });
  auto split = run(io, http_get_with_timeout(server.url(), "/snapshot/info", "s3cret"));
  ASSERT_TRUE(split.has_value()) << split.error().text;
  EXPECT_EQ(split->status, 200);
  EXPECT_EQ(split->body, fixtures::text_bytes("abc"));
  EXPECT_EQ(server.request(),
            "GET /snapshot/info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            "Authorization: Bearer s3cret\r\n\r\n");

  OneShotServer silent = OneShotServer::silent();
  // The server takes the request but never answers, so the 300 ms run out; the text differs from
  // the one rpc_call gives for the same cause.
  auto late = run(io, http_get_with_timeout(silent.url(), "/snapshot/info", "", 300ms));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text, "deadline has elapsed");
}

}  // namespace
}  // namespace orvane::network
