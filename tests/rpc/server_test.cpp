#include "rpc/server.h"

#include <atomic>
#include <stdexcept>

#include <poll.h>

#include <gtest/gtest.h>

#include "rpc/server_support.h"

namespace orvane::rpc {
namespace {

using nlohmann::json;
using testing::Client;
using testing::exchange;
using testing::LogCapture;
using testing::TestServer;
namespace ip = boost::asio::ip;

// Answers {"method": ..., "params": ...}; "orv_boom" faults.
RpcResponse echo(const RpcRequest& request) {
  if (request.method == "orv_boom") throw std::runtime_error("boom");
  return RpcResponse::success(request.id,
                              json{{"method", request.method}, {"params", request.params}});
}

std::string get_handler(std::string_view text) { return "GET handled: " + std::string(text); }

RpcHandlers test_handlers() { return RpcHandlers{echo, get_handler}; }

// The deadline alone ends a request: no receive is cut for a stall before it.
RpcServerSettings short_deadline(std::chrono::milliseconds deadline) {
  RpcServerSettings settings;
  settings.request_deadline = deadline;
  settings.upload_stall = deadline;
  return settings;
}

RpcServerSettings with_token(std::optional<std::string> token, RpcServerSettings settings = {}) {
  settings.auth_token = std::move(token);
  return settings;
}

std::string post(std::string_view body, std::string_view headers = "") {
  return "POST / HTTP/1.1\r\nHost: node\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

// The 200 template around a JSON text written out by hand.
std::string ok(std::string_view json_text) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(json_text.size()) + "\r\nAccess-Control-Allow-Origin: *\r\n\r\n" +
         std::string(json_text);
}

const std::string kEchoCall = R"({"jsonrpc":"2.0","method":"orv_echo","params":[1],"id":3})";
const std::string kEchoAnswer =
    ok(R"({"jsonrpc":"2.0","result":{"method":"orv_echo","params":[1]},"error":null,"id":3})");
const std::string kParseError =
    ok(R"({"jsonrpc":"2.0","result":null,"error":{"code":-32700,"message":"Parse error"},"id":0})");
const std::string kUnauthorizedBytes =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nContent-Length: 0\r\n\r\n";
const std::string kTooLargeBytes = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n";
const std::string kTooManyBytes =
    "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 10\r\nContent-Length: 0\r\n\r\n";

struct Exchange {
  std::string name;
  std::string request;
  std::string answer;
};

TEST(RpcServer, AnswersEachKindOfRequestWithItsExactBytes) {
  TestServer server(test_handlers());
  const std::string chunked_call =
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "1a\r\n" +
      kEchoCall.substr(0, 26) + "\r\n" + "1f\r\n" + kEchoCall.substr(26) + "\r\n0\r\n\r\n";
  const Exchange cases[] = {
      {"call", post(kEchoCall), kEchoAnswer},
      {"call in chunks", chunked_call, kEchoAnswer},
      {"expect continue", post(kEchoCall, "Expect: 100-continue\r\n"),
       "HTTP/1.1 100 Continue\r\n\r\n" + kEchoAnswer},
      {"unknown token without token configured",
       post(kEchoCall, "Authorization: Bearer anything\r\n"), kEchoAnswer},
      {"broken json", post("{\"method\":"), kParseError},
      {"batch", post("[" + kEchoCall + "]"),
       ok(R"({"jsonrpc":"2.0","result":null,"error":{"code":-32600,"message":"Invalid Request: a batch of calls is )"
          R"(not served; send each call in its own request"},"id":null})")},
      {"empty body", post(""), kParseError},
      {"lower-case get", "get /snapshot/info HTTP/1.1\r\n\r\n", kParseError},
      {"options", "OPTIONS / HTTP/1.1\r\n\r\n", kParseError},
      {"head", "HEAD /snapshot/info HTTP/1.1\r\n\r\n", kParseError},
      {"get", "GET /snapshot/info?x=1 HTTP/1.0\r\n\r\n",
       "GET handled: GET /snapshot/info?x=1 HTTP/1.0\r\n\r\n"},
      {"declared too large",
       "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 16777217\r\n\r\n",
       kTooLargeBytes},
      {"internal fault", post(R"({"method":"orv_boom","id":12})"),
       ok(R"({"jsonrpc":"2.0","result":null,"error":{"code":-32603,"message":"Internal error while handling orv_boom"},"id":12})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(server.port(), c.request), c.answer);
  }
  // Every handler, the faulting one included, gave its slot back.
  EXPECT_TRUE(server.wait_until([&] { return server.server().active_connections() == 0; }));
}

TEST(RpcServer, GetWithoutSnapshotEndpointsIsNotFound) {
  TestServer server(RpcHandlers{echo, nullptr});
  EXPECT_EQ(exchange(server.port(), "GET /snapshot/info HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

TEST(RpcServer, TooManyBytesReceivedIsRefused) {
  TestServer server(test_handlers());
  // The declared length is within the limit, the request is not: 45 header bytes and a body
  // that takes the total one byte past 16 MiB. The server reads every byte sent, so it closes
  // cleanly after answering.
  const std::string header = "POST / HTTP/1.1\r\nContent-Length: 16777172\r\n\r\n";
  ASSERT_EQ(header.size(), 45u);
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(header + std::string(16777172, ' ')));
  EXPECT_EQ(client.read_to_end(), kTooLargeBytes);
}

struct AuthCase {
  std::string headers;
  bool admitted;
};

TEST(RpcServer, BearerTokenIsCheckedExactly) {
  TestServer server(test_handlers(), with_token("s3cret"));
  const AuthCase cases[] = {
      {"", false},
      {"Authorization: Bearer s3cret\r\n", true},
      {"authorization: \t  Bearer s3cret  \r\n", true},
      {"AUTHORIZATION:Bearer s3cret\r\n", true},
      {"Authorization: bearer s3cret\r\n", false},
      {"Authorization: Bearer  s3cret\r\n", false},
      {"Authorization: Bearer s3cre\r\n", false},
      {"Authorization: Bearer s3cretX\r\n", false},
      {"Authorization: Bearer S3CRET\r\n", false},
      {"Authorization: s3cret\r\n", false},
      {"Authorization: Bearer s3cret\r\nAuthorization: Bearer wrong\r\n", false},
      {"Authorization: Bearer wrong\r\nAuthorization: Bearer s3cret\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    EXPECT_EQ(exchange(server.port(), post(kEchoCall, c.headers)),
              c.admitted ? kEchoAnswer : kUnauthorizedBytes);
  }
  // GET requests need the token as well.
  EXPECT_EQ(exchange(server.port(), "GET /snapshot/info HTTP/1.1\r\n\r\n"), kUnauthorizedBytes);
}

// The operator's text as the server takes it: none or empty opens the endpoint, anything else
// must be matched exactly.
TEST(RpcServer, TheOperatorsTokenTextDecidesWhatIsAdmitted) {
  struct Case {
    std::optional<std::string> text;
    std::string headers;
    bool admitted;
  };
  const Case cases[] = {
      {std::nullopt, "", true},
      {"first", "Authorization: Bearer first\r\n", true},
      {"second", "Authorization: Bearer first\r\n", false},
      {"", "", true},
      // Trailing white space can never be matched: the header value is trimmed, the token not.
      {"tok ", "Authorization: Bearer tok \r\n", false},
      // A token that is not UTF-8 keeps the endpoint closed instead of opening it.
      {"\xFF\xFE", "Authorization: Bearer \xFF\xFE\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    TestServer server(test_handlers(), with_token(rpc_token_from(c.text)));
    EXPECT_EQ(exchange(server.port(), post(kEchoCall, c.headers)),
              c.admitted ? kEchoAnswer : kUnauthorizedBytes);
  }
}

TEST(RpcServer, DebugLineMasksTheAuthorizationLine) {
  LogCapture log(spdlog::level::debug);
  TestServer server(test_handlers(), with_token("s3cret"));
  const std::string request =
      "POST / HTTP/1.1\r\nAuThOrIzAtIoN: Bearer s3cret\r\nContent-Length: 2\r\n\r\n{}";
  exchange(server.port(), request);
  ASSERT_TRUE(server.wait_until([&] { return server.server().active_connections() == 0; }));
  EXPECT_TRUE(log.contains(spdlog::level::debug,
                           "RPC raw received (70 bytes, chunked=false): POST / HTTP/1.1\r\n"
                           "authorization: <redacted>\r\nContent-Length: 2\r\n\r\n{}\r\n"));
  for (const auto& line : log.lines())
    EXPECT_EQ(line.text.find("s3cret"), std::string::npos) << line.text;
  // A refused request is not logged at all.
  const auto before = log.lines().size();
  exchange(server.port(),
           "POST / HTTP/1.1\r\nAuthorization: Bearer s3cre\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(server.wait_until([&] { return server.server().active_connections() == 0; }));
  EXPECT_EQ(log.lines().size(), before);
}

TEST(RpcServer, MaskingCoversEveryLineAndEndsEachPiece) {
  EXPECT_EQ(mask_authorization("A\r\nauthorization:x\r\nAUTHORIZATION: y\r\nAuthorizatio: z"),
            "A\r\nauthorization: <redacted>\r\nauthorization: <redacted>\r\nAuthorizatio: z\r\n");
  EXPECT_EQ(mask_authorization(""), "\r\n");
  EXPECT_EQ(mask_authorization("x\r\n"), "x\r\n\r\n");
  // A bare line feed ends a header line for the reader, so it ends one for the mask too.
  EXPECT_EQ(mask_authorization("x\nAuthorization: t"), "x\nauthorization: <redacted>\r\n");
  EXPECT_EQ(mask_authorization("POST / HTTP/1.1\nauthorization: Bearer s3cret\n\n{}"),
            "POST / HTTP/1.1\nauthorization: <redacted>\n\n{}\r\n");
}

TEST(RpcServer, SilentClientGetsParseErrorOrRefusalAtTheDeadline) {
  {
    TestServer server(test_handlers(), short_deadline(std::chrono::milliseconds(200)));
    Client client(server.port());
    EXPECT_EQ(client.read_to_end(), kParseError);
  }
  {
    TestServer server(test_handlers(),
                      with_token("s3cret", short_deadline(std::chrono::milliseconds(200))));
    Client client(server.port());
    EXPECT_EQ(client.read_to_end(), kUnauthorizedBytes);
  }
}

TEST(RpcServer, TricklingClientIsCutAtTheOverallDeadlineWhileOthersAreServed) {
  TestServer server(test_handlers(), short_deadline(std::chrono::milliseconds(300)));
  Client slow(server.port());
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.send("POST / HTTP/1.1\r\n"));
  // Each byte comes well within the deadline, so only a bound on the whole request can end
  // this; the trickle gives up after 500 bytes (at least 10 s) if the server never answers.
  bool answered = false;
  for (int i = 0; i < 500 && !answered; ++i) {
    if (!slow.send("X")) {
      answered = true;  // the server closed the connection
      break;
    }
    pollfd entry{slow.fd(), POLLIN, 0};
    answered = ::poll(&entry, 1, 20) > 0;
    if (i == 2) {
      EXPECT_EQ(exchange(server.port(), post(kEchoCall)), kEchoAnswer);
    }
  }
  ASSERT_TRUE(answered);
  bool reset = false;
  const std::string answer = slow.read_to_end(&reset);
  // A byte that crossed the server's close may turn the close into a reset, which can cost the
  // client the tail of the answer; whatever arrived is the parse-error answer.
  EXPECT_EQ(answer, kParseError.substr(0, answer.size()));
  if (!reset) {
    EXPECT_EQ(answer, kParseError);
  }
  EXPECT_TRUE(server.wait_until([&] { return server.server().active_connections() == 0; }));
}

// Slow clients holding every slot cannot keep others out: a newcomer closes the connection
// served longest (once it has been served a moment) and is answered; while every slot is
// fresh, the newcomer is the one closed.
TEST(RpcServer, AtTheCapTheConnectionServedLongestMakesRoom) {
  LogCapture log;
  auto settings = short_deadline(std::chrono::seconds(120));
  // Every client of this test is on 127.0.0.1; its share is set above the cap, so that only the
  // cap itself is met.
  settings.max_connections_per_address = kMaxRpcConnections + 8;
  TestServer server(test_handlers(), settings);
  // 64 clients whose bodies have not arrived yet hold every slot.
  const std::string head =
      "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kEchoCall.size()) + "\r\n\r\n";
  std::vector<std::unique_ptr<Client>> held;
  // No slot can have been served longer than this instant's age.
  const auto first_held = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < kMaxRpcConnections; ++i) {
    held.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(held.back()->connected());
    ASSERT_TRUE(held.back()->send(head));
  }
  ASSERT_TRUE(server.wait_until(
      [&] { return server.server().active_connections() == kMaxRpcConnections; }));
  // Every slot was taken by now, so from this instant on each has been served at least as long.
  const auto all_held = std::chrono::steady_clock::now();
  // A thread for each slot and the one that meets the surplus below, never more.
  EXPECT_LE(server.server().pool_threads(), kRpcConnectionThreads);

  {
    // On a loaded machine the slots may already have been served past the bound when the
    // surplus client arrives; it then makes room as the newcomer below does, and holds a slot
    // without sending anything, so it must go before the rest of the test.
    const auto dropped = [&] {
      return log.contains(spdlog::level::warn,
                          "RPC: connection cap (64) reached, dropping incoming connection");
    };
    const auto made_room = [&] {
      return log.contains(
          spdlog::level::warn,
          "RPC: connection cap (64) reached, closing the connection served longest");
    };
    Client surplus(server.port());
    ASSERT_TRUE(surplus.connected());
    ASSERT_TRUE(server.wait_until([&] { return dropped() || made_room(); }));
    // The server weighed the slots' age before its warning showed, and none was accepted before
    // `first_held`: if even now that is less than the bound ago, every slot was fresh then.
    const bool all_fresh = std::chrono::steady_clock::now() - first_held < kEvictionMinAge;
    if (all_fresh) {
      EXPECT_TRUE(dropped());
    }
    if (dropped()) {
      EXPECT_EQ(surplus.read_to_end(), "");
    }
  }

  // Once the first has been served past the bound, a legitimate client gets in and is answered,
  // and the first is closed without an answer. The bound is an age, so only time reaches it.
  std::this_thread::sleep_until(all_held + kEvictionMinAge);
  EXPECT_EQ(exchange(server.port(), post(kEchoCall)), kEchoAnswer);
  EXPECT_TRUE(
      log.contains(spdlog::level::warn,
                   "RPC: connection cap (64) reached, closing the connection served longest"));
  EXPECT_EQ(held.front()->read_to_end(), "");

  for (std::size_t i = 1; i < held.size(); ++i) {
    if (!held[i]->send(kEchoCall)) continue;  // closed for a newcomer too
    const std::string answer = held[i]->read_to_end();
    if (!answer.empty()) {
      EXPECT_EQ(answer, kEchoAnswer);
    }
  }
  EXPECT_TRUE(server.wait_until([&] { return server.server().active_connections() == 0; }));
}

TEST(RpcServer, HundredTwentyFirstConnectionInAWindowIsRefusedUnread) {
  auto clock_offset = std::make_shared<std::atomic<int>>(0);
  const auto frozen = std::chrono::steady_clock::now();
  RpcServerSettings settings;
  // A frozen clock, so the test does not depend on how fast 121 connections are made.
  settings.rate_clock = [clock_offset, frozen] {
    return frozen + std::chrono::seconds(clock_offset->load());
  };
  TestServer server(test_handlers(), settings);
  for (int i = 0; i < 120; ++i)
    ASSERT_EQ(exchange(server.port(), post(kEchoCall)), kEchoAnswer) << i;
  // Nothing is sent: the refusal comes without reading the request.
  Client refused(server.port());
  EXPECT_EQ(refused.read_to_end(), kTooManyBytes);
  clock_offset->store(10);
  EXPECT_EQ(exchange(server.port(), post(kEchoCall)), kEchoAnswer);
}

TEST(RpcServer, StartLogsListeningAndBindFailure) {
  LogCapture log;
  TestServer first(test_handlers());
  EXPECT_TRUE(log.contains(spdlog::level::info, "RPC HTTP server listening on 127.0.0.1:0"));
  // Loopback only: no warning about an open endpoint.
  for (const auto& line : log.lines()) EXPECT_NE(line.level, spdlog::level::warn) << line.text;

  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  const auto second = RpcServer::start(taken, test_handlers());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), std::errc::address_in_use);
  EXPECT_TRUE(log.contains(spdlog::level::err,
                           "Failed to bind RPC HTTP server on " + taken + ": " +
                               std::error_code(EADDRINUSE, std::system_category()).message()));
  for (const char* bad : {"127.0.0.1", "127.0.0.1:port", "127.0.0.1:65536", "[::1"}) {
    EXPECT_FALSE(RpcServer::start(bad, test_handlers()).has_value()) << bad;
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             "Failed to bind RPC HTTP server on " + std::string(bad) + ": " +
                                 std::make_error_code(std::errc::invalid_argument).message()))
        << bad;
  }
}

TEST(RpcServer, LoopbackAddressesAreTold) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},        {"127.255.0.9", true}, {"::1", true},
      {"::ffff:127.0.0.1", true}, {"0.0.0.0", false},    {"::", false},
      {"192.168.1.2", false},     {"10.0.0.1", false},   {"::ffff:10.0.0.1", false},
      {"fe80::1", false},         {"128.0.0.1", false},
  };
  for (const auto& [text, loopback] : cases) {
    EXPECT_EQ(is_loopback_address(ip::make_address(text)), loopback) << text;
  }
}

}  // namespace
}  // namespace orvane::rpc
