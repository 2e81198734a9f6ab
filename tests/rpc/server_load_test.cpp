// What hostile clients do with the server's resources: slots held by slow connections, memory
// held by large requests in flight, and refusals that must reach a client still sending.
#include "rpc/server.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/allocations.h"

#include "rpc/server_support.h"

namespace orvane::rpc {
namespace {

using fixtures::allocated_bytes;
using fixtures::kAllocatorCounts;

using testing::Client;
using testing::exchange;
using testing::LogCapture;
using testing::TestServer;

RpcResponse constant(const RpcRequest& request) { return RpcResponse::success(request.id, 7); }

std::string post(std::string_view body) {
  return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

const std::string kCall = R"({"jsonrpc":"2.0","method":"orv_x","params":[],"id":1})";
const std::string kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 48\r\nAccess-Control-Allow-Origin: "
    "*\r\n\r\n{\"jsonrpc\":\"2.0\",\"result\":7,\"error\":null,\"id\":1}";
const std::string kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 5\r\n\r\n";
const std::string kUnauthorizedAnswer =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nContent-Length: 0\r\n\r\n";
const std::string kParseErrorAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 86\r\nAccess-Control-Allow-Origin: "
    "*\r\n\r\n{\"jsonrpc\":\"2.0\",\"result\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":0}";

TEST(RpcServerLoad, SlowConnectionsOfOneAddressLeaveRoomForOthers) {
  LogCapture log;
  RpcServerSettings settings;
  settings.request_deadline = std::chrono::seconds(120);
  settings.upload_stall = settings.request_deadline;
  TestServer server(RpcHandlers{constant, nullptr}, settings);

  // One address opens as many slow connections as the whole cap; only its share is served, the
  // rest are closed at once, without an answer and without a reset.
  const std::string head =
      "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kCall.size()) + "\r\n\r\n";
  std::vector<std::unique_ptr<Client>> slow;
  for (std::uint64_t i = 0; i < kMaxRpcConnections; ++i) {
    slow.push_back(std::make_unique<Client>(server.port(), "127.0.0.1"));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send(head);
  }
  const std::string dropped =
      "RPC: 127.0.0.1 already holds 16 connection(s), dropping incoming connection";
  ASSERT_TRUE(server.wait_until(
      [&] { return log.count(dropped) == kMaxRpcConnections - kDefaultConnectionsPerAddress; }));
  EXPECT_EQ(server.server().active_connections(), kDefaultConnectionsPerAddress);

  // Another client is served while the first address holds its share; the first gets no more.
  EXPECT_EQ(exchange(server.port(), post(kCall)), "");
  Client other(server.port(), "127.0.0.2");
  ASSERT_TRUE(other.send(post(kCall)));
  EXPECT_EQ(other.read_to_end(), kAnswer);

  std::size_t served = 0;
  for (auto& client : slow) {
    client->send(kCall);
    bool reset = false;
    const std::string answer = client->read_to_end(&reset);
    if (answer == kAnswer) ++served;
  }
  EXPECT_EQ(served, kDefaultConnectionsPerAddress);
  EXPECT_TRUE(server.wait_until([&] { return server.server().active_connections() == 0; }));
}

TEST(RpcServerLoad, LargeRequestsInFlightShareOneByteBudget) {
  if (!kAllocatorCounts)
    GTEST_SKIP() << "allocations are not counted under the sanitizer's allocator";
  RpcServerSettings settings;
  settings.request_deadline = std::chrono::seconds(120);
  settings.upload_stall = settings.request_deadline;
  TestServer server(RpcHandlers{constant, nullptr}, settings);

  // Sixteen clients, each of its own address, send all but the last byte of a 15 MiB body and
  // wait. Unbounded, the server would hold 16 x 15 MiB at once.
  constexpr std::size_t kBody = 15 << 20;
  constexpr int kClients = 16;
  const std::string head =
      "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  const std::string filler(kBody - 1, ' ');
  const std::size_t before = allocated_bytes();
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::thread> senders;
  for (int i = 0; i < kClients; ++i) {
    const std::string source = "127.0.1." + std::to_string(i + 1);
    clients.push_back(std::make_unique<Client>(server.port(), source.c_str()));
    ASSERT_TRUE(clients.back()->connected());
  }
  for (auto& client : clients) {
    senders.emplace_back([&client, &head, &filler] { client->send(head) && client->send(filler); });
  }
  for (auto& sender : senders) sender.join();
  // The answers of the refused ones are in; the others are still waiting for their last byte.
  ASSERT_TRUE(server.wait_until([&] { return server.server().active_connections() <= 4; }));
  const std::size_t peak = allocated_bytes();
  EXPECT_LT(peak - std::min(peak, before), std::size_t{100} << 20);

  int refused = 0;
  int answered = 0;
  for (auto& client : clients) {
    client->send("[");  // the last byte: what was held becomes a request the parser refuses
    const std::string answer = client->read_to_end();
    if (answer == kBusy) ++refused;
    if (answer.starts_with("HTTP/1.1 200 OK")) ++answered;
  }
  EXPECT_GE(refused, kClients - 4);
  EXPECT_GE(answered, 1);
  // What the finished requests held is back: an ordinary call goes through.
  EXPECT_EQ(exchange(server.port(), post(kCall)), kAnswer);
}

// Uploads that announce the largest body and send a trickle of it hold only what they sent: one
// address's four of them keep out neither another address nor a token holder, and a stranger's
// are turned away on their header when a token is configured.
TEST(RpcServerLoad, TricklingUploadsOfOneSourceStopNeitherAnotherSourceNorATokenHolder) {
  struct Case {
    std::string name;
    std::optional<std::string> token;
    const char* client_source;
    std::string client_headers;
  };
  const Case cases[] = {
      {"no token, another source", std::nullopt, "127.0.0.6", ""},
      {"no token, the same source", std::nullopt, "127.0.0.5", ""},
      {"a token holder on the uploads' own address", "s3cret", "127.0.0.5",
       "Authorization: Bearer s3cret\r\n"},
  };
  const std::string upload_head = "POST / HTTP/1.1\r\nContent-Length: 16777150\r\n\r\n";
  const std::string trickle(1024, ' ');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RpcServerSettings settings;
    settings.auth_token = c.token;
    settings.request_deadline = std::chrono::seconds(120);
    settings.upload_stall = settings.request_deadline;  // the uploads stay for the whole test
    TestServer server(RpcHandlers{constant, nullptr}, settings);
    std::vector<std::unique_ptr<Client>> uploads;
    for (int i = 0; i < 4; ++i) {
      uploads.push_back(std::make_unique<Client>(server.port(), "127.0.0.5"));
      ASSERT_TRUE(uploads.back()->connected());
      ASSERT_TRUE(uploads.back()->send(upload_head + trickle));
    }
    const auto& budget = server.server().request_budget();
    if (c.token) {
      // Refused on their headers, having taken nothing.
      for (auto& upload : uploads) EXPECT_EQ(upload->read_to_end(), kUnauthorizedAnswer);
    } else {
      const std::uint64_t sent = 4 * (upload_head.size() + trickle.size());
      ASSERT_TRUE(server.wait_until([&] { return budget.held_by("127.0.0.5") == sent; }));
    }
    const std::string call = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kCall.size()) +
                             "\r\n" + c.client_headers + "\r\n" + kCall;
    Client client(server.port(), c.client_source);
    ASSERT_TRUE(client.send(call));
    EXPECT_EQ(client.read_to_end(), kAnswer);
    if (!c.token) {
      // The uploads are still in once the client's connection is gone.
      EXPECT_TRUE(server.wait_until([&] { return server.server().active_connections() == 4; }));
      EXPECT_EQ(budget.held_by("127.0.0.5"), 4 * (upload_head.size() + trickle.size()));
    }
  }
}

TEST(RpcServerLoad, AStalledUploadIsReleasedWithinItsStallPeriod) {
  RpcServerSettings settings;
  settings.request_deadline = std::chrono::seconds(120);
  settings.upload_stall = std::chrono::seconds(1);
  TestServer server(RpcHandlers{constant, nullptr}, settings);
  const auto& budget = server.server().request_budget();

  // 4 KiB of an announced mebibyte, then nothing: long before the deadline, the request is taken
  // as it stands (a body that does not parse) and everything it held is back.
  Client stalled(server.port(), "127.0.0.7");
  ASSERT_TRUE(
      stalled.send("POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(4096, ' ')));
  ASSERT_TRUE(server.wait_until([&] { return server.server().active_connections() == 0; }));
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(stalled.read_to_end(), kParseErrorAnswer);

  // One that keeps sending is not stalled, however slowly the whole request comes.
  Client steady(server.port(), "127.0.0.8");
  const std::string request = post(kCall);
  for (std::size_t at = 0; at < request.size(); at += 8) {
    ASSERT_TRUE(steady.send(request.substr(at, 8)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(steady.read_to_end(), kAnswer);
}

// A refusal written while the client is still sending reaches it as an answer and an orderly
// close, not as a reset that may destroy the answer on its way.
TEST(RpcServerLoad, RefusedClientsStillSendingReadTheAnswer) {
  const std::string extra(256 << 10, ' ');
  struct Case {
    std::string name;
    std::function<void(RpcServerSettings&)> setup;
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"413", [](RpcServerSettings&) {},
       "POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n" + extra,
       "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n"},
      {"429",
       [](RpcServerSettings& settings) {
         const auto now = std::chrono::steady_clock::now();
         settings.rate_clock = [now] { return now; };
         settings.rate_limiter = std::make_shared<RpcRateLimiter>();
         for (int i = 0; i < 120; ++i)
           settings.rate_limiter->admit(boost::asio::ip::make_address("127.0.0.1"), now);
       },
       post(kCall) + extra,
       "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 10\r\nContent-Length: 0\r\n\r\n"},
      {"503", [](RpcServerSettings& settings) { settings.request_budget.open = 64 << 10; },
       "POST / HTTP/1.1\r\nContent-Length: 300000\r\n\r\n" + extra, kBusy},
  };
  for (const auto& c : cases) {
    RpcServerSettings settings;
    c.setup(settings);
    TestServer server(RpcHandlers{constant, nullptr}, settings);
    Client client(server.port());
    ASSERT_TRUE(client.connected()) << c.name;
    client.send(c.request);
    bool reset = true;
    EXPECT_EQ(client.read_to_end(&reset), c.answer) << c.name;
    EXPECT_FALSE(reset) << c.name;
  }
}

// Connections of one address served by many threads at once are counted one by one: the
// window's budget admits exactly 120 of them, whichever threads take them, and refuses the rest.
TEST(RpcServerLoad, ParallelConnectionsOfOneAddressGetExactlyTheWindowBudget) {
  RpcServerSettings settings;
  const auto frozen = std::chrono::steady_clock::now();
  settings.rate_clock = [frozen] { return frozen; };
  TestServer server(RpcHandlers{constant, nullptr}, settings);
  constexpr int kClients = 8;
  constexpr int kEach = 20;
  std::atomic<int> answered{0};
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        Client client(server.port(), "127.0.0.9");
        client.send(post(kCall));
        const std::string answer = client.read_to_end();
        if (answer == kAnswer) {
          ++answered;
        } else if (
            answer ==
            "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 10\r\nContent-Length: 0\r\n\r\n") {
          ++refused;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered.load(), static_cast<int>(kConnectionsPerWindow));
  EXPECT_EQ(refused.load(), kClients * kEach - static_cast<int>(kConnectionsPerWindow));
  EXPECT_EQ(other.load(), 0);
}

// Once stopped, the server takes no connection, and its threads waiting for one end.
TEST(RpcServerLoad, StopEndsListeningAndTheWaitingThreads) {
  TestServer server(RpcHandlers{constant, nullptr});
  const std::uint16_t port = server.port();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(testing::exchange(port, post(kCall)), kAnswer) << i;
  ASSERT_GE(server.server().pool_threads(), 1u);
  server.server().stop();
  EXPECT_TRUE(server.wait_until([&] { return server.server().pool_threads() == 0; }));
  const Client late(port);
  EXPECT_FALSE(late.connected());
}

TEST(RpcServerLoad, ConnectionThreadsAreKeptForTheNextConnections) {
  TestServer server(RpcHandlers{constant, nullptr});
  for (int i = 0; i < 100; ++i) ASSERT_EQ(exchange(server.port(), post(kCall)), kAnswer) << i;
  EXPECT_LE(server.server().pool_threads(), 8u);
  EXPECT_GE(server.server().pool_threads(), 1u);
}

}  // namespace
}  // namespace orvane::rpc
