/*
 * Feeds scripted byte pieces to read_rpc_request and checks where it stops, what it keeps and what
 * it answers. The reader receives until the header and the body it announces are in, the peer ends
 * or a limit is passed; unread_pieces() shows whether it received once too often, and sent() holds
 * its reply. Calls with a second argument also charge the received bytes to a RequestByteBudget
 * under a source and may demand a token. The last tests take the other half of the path, from the
 * received text to the body, through extract_rpc_body and decode_chunked_body.
 */
#include "rpc/request_reader.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "rpc/scripted_stream.h"

namespace orvane::rpc {
namespace {

using testing::cut;
using testing::ScriptedStream;

// The check here is an EXPECT because a gtest ASSERT needs a function returning void. On a refusal
// the caller gets an empty request, so its own comparisons fail rather than dereferencing an empty
// optional.
ReceivedRequest read_all(ScriptedStream& stream) {
  auto request = read_rpc_request(stream);
  EXPECT_TRUE(request.has_value());
  return request ? std::move(*request) : ReceivedRequest{};
}

struct HeaderCase {
  // Each line carries its own line ending, because the text is pasted in front of the blank line
  // as it stands.
  std::string header_lines;  // between the request line and the blank line
  // Zero stands both for no Content-Length line and for one whose value can't be used.
  std::uint64_t content_length;
  bool chunked;
  // Empty optional means no such line; an empty string means the line was there without a value.
  std::optional<std::string> authorization;
};

// Names match in any letter case, but a space before the colon spoils the match. Of repeated
// Content-Length lines the last decides, even when it is unusable: 3 then x gives 0. The value
// 18446744073709551616 is 2^64, one more than 64 bits hold, and also gives 0. For
// Transfer-Encoding one chunked line is enough, and a later identity doesn't take it back.
TEST(ReadRpcRequest, PicksTheFourFieldsByTheirRules) {
  const HeaderCase cases[] = {
      {"Content-Length: 12\r\n", 12, false, std::nullopt},
      {"content-length:+12\r\n", 12, false, std::nullopt},
      {"CONTENT-LENGTH: \t 7  \r\n", 7, false, std::nullopt},
      {"Content-Length: -1\r\n", 0, false, std::nullopt},
      {"Content-Length: 1a\r\n", 0, false, std::nullopt},
      {"Content-Length: +\r\n", 0, false, std::nullopt},
      {"Content-Length:\r\n", 0, false, std::nullopt},
      {"Content-Length: 18446744073709551616\r\n", 0, false, std::nullopt},
      {"Content-Length : 5\r\n", 0, false, std::nullopt},
      {"Content-Length: 3\r\nContent-Length: 4\r\n", 4, false, std::nullopt},
      {"Content-Length: 3\r\nContent-Length: x\r\n", 0, false, std::nullopt},
      {"Transfer-Encoding: gzip, chunked\r\n", 0, true, std::nullopt},
      {"transfer-encoding: CHUNKED\r\nTransfer-Encoding: identity\r\n", 0, true, std::nullopt},
      {"Transfer-Encoding: identity\r\n", 0, false, std::nullopt},
      {"Authorization:   Bearer Abc  \r\n", 0, false, "Bearer Abc"},
      {"AUTHORIZATION:Bearer X:Y\r\nauthorization: Basic Zm9v\r\n", 0, false, "Basic Zm9v"},
      {"Authorization:\r\n", 0, false, ""},
      {"X-Authorization: Bearer no\n", 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header_lines);
    // The body is exactly as long as the expected length, so the whole text belongs to the request
    // and can be compared with its bytes.
    const std::string body = c.content_length > 0 ? std::string(c.content_length, 'b') : "";
    const std::string text = "POST / HTTP/1.1\r\nHost: x\r\n" + c.header_lines + "\r\n" + body;
    ScriptedStream stream({text});
    const auto request = read_all(stream);
    EXPECT_EQ(request.bytes, text);
    EXPECT_EQ(request.content_length, c.content_length);
    EXPECT_EQ(request.chunked, c.chunked);
    EXPECT_EQ(request.authorization, c.authorization);
    // With no Expect line and nothing over a limit, the reader has no reason to write to the
    // stream.
    EXPECT_EQ(stream.sent(), "");
  }
}

TEST(ReadRpcRequest, RequestLineMatchesNoRule) {
  // The Content-Length text stands where the request line belongs, so it isn't read as a field:
  // the length stays 0, not 99.
  ScriptedStream stream({"Content-Length: 99\r\nX: y\r\n\r\n"});
  const auto request = read_all(stream);
  EXPECT_EQ(request.content_length, 0u);
}

TEST(ReadRpcRequest, StopsAsSoonAsTheAnnouncedBodyIsIn) {
  // Without a usable length the request ends with its header; what came with it is kept.
  ScriptedStream no_length({"POST / HTTP/1.1\r\n\r\n{\"a\"", "never read"});
  EXPECT_EQ(read_all(no_length).bytes, "POST / HTTP/1.1\r\n\r\n{\"a\"");
  EXPECT_EQ(no_length.unread_pieces(), 1u);

  // The header arrives with two of the five body bytes; "llo" completes them, so the third piece
  // must stay unread.
  ScriptedStream with_length({"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhe", "llo", "extra"});
  EXPECT_EQ(read_all(with_length).bytes, "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(with_length.unread_pieces(), 1u);

  // The first piece holds a whole chunk but no end marker, so one more receive is needed, and only
  // one.
  ScriptedStream chunked({"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
                          "0\r\n\r\n", "after"});
  EXPECT_TRUE(read_all(chunked).chunked);
  EXPECT_EQ(chunked.unread_pieces(), 1u);

  // The end marker counts wherever it shows up after the header, even inside chunk data.
  ScriptedStream marker_in_data(
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nab0\r\n\r\n", "rest"});
  // The size line says 10, which is 16 in hex, yet only seven bytes follow. Reading stops all the
  // same, because the reader looks for the marker text and doesn't follow chunk sizes.
  read_all(marker_in_data);
  EXPECT_EQ(marker_in_data.unread_pieces(), 1u);

  ScriptedStream bare_lf_marker(
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\n", "rest"});
  read_all(bare_lf_marker);
  EXPECT_EQ(bare_lf_marker.unread_pieces(), 1u);

  // Chunked decides even when a length is given too.
  ScriptedStream both(
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab",
       "\r\n0\r\n\r\n", "rest"});
  read_all(both);
  // After the header the first piece already has more than the two bytes of Content-Length.
  // Stopping by length would leave two pieces unread; one left shows that the reader waited for
  // the end marker.
  EXPECT_EQ(both.unread_pieces(), 1u);
}

// With pieces of one byte, both the blank line and the end marker are spread over several
// receives, so a search confined to the newest piece would miss them. Pieces of 4096 bytes bring
// each text whole, as the plain case.
TEST(ReadRpcRequest, MarkersSplitAcrossReceivesAreFound) {
  const std::string header = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunked = header + "5\r\nhello\r\n0\r\n\r\n";
  const std::string sized = "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world";
  for (const std::string& text : {chunked, sized}) {
    for (std::size_t size : {1u, 2u, 3u, 4u, 5u, 7u, 4096u}) {
      SCOPED_TRACE(::testing::Message() << text.size() << " bytes in pieces of " << size);
      auto pieces = cut(text, size);
      // This extra piece shows a receive too many: it must be the one piece left when the request
      // is complete.
      pieces.push_back("beyond the request");
      ScriptedStream stream(pieces);
      EXPECT_EQ(read_all(stream).bytes, text);
      EXPECT_EQ(stream.unread_pieces(), 1u);
    }
  }
}

// A peer that ends early is not an error to the reader: it returns what came. Content-Length is
// not picked up until the blank line with full CRLFs is found, so both unfinished headers report 0
// although they name a length.
TEST(ReadRpcRequest, IncompleteRequestsEndWithThePeer) {
  // A header that never ends, or ends with bare line feeds, is read until the stream gives out.
  for (const std::string& text : {std::string("POST / HTTP/1.1\r\nContent-Length: 5"),
                                  std::string("POST / HTTP/1.1\nContent-Length: 2\n\n{}")}) {
    ScriptedStream stream(cut(text, 3));
    const auto request = read_all(stream);
    EXPECT_EQ(request.bytes, text);
    EXPECT_EQ(request.content_length, 0u);
  }
  // Here the header is complete and only three of ten body bytes come; they are kept without
  // padding.
  ScriptedStream short_body({"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"});
  EXPECT_EQ(read_all(short_body).bytes, "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
}

// The declared 16777217 is one above the limit of 16777216. The 413 takes the place of the 100
// Continue the client asked for, and the body piece stays unread.
TEST(ReadRpcRequest, DeclaredLengthAboveTheLimitIsRefusedBeforeTheBody) {
  ScriptedStream over(
      {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 16777217\r\n\r\n", "body"});
  EXPECT_FALSE(read_rpc_request(over).has_value());
  EXPECT_EQ(over.sent(), "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(over.unread_pieces(), 1u);

  // At the limit the header is taken, and the client is told to go on.
  ScriptedStream at(
      {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 16777216\r\n\r\n"});
  // No body follows in this script, so the request ends with the peer right after the go-ahead was
  // sent.
  const auto request = read_all(at);
  EXPECT_EQ(request.content_length, 16777216u);
  EXPECT_EQ(at.sent(), "HTTP/1.1 100 Continue\r\n\r\n");
}

// The limit covers header and body together. The declared 16777200 passes on its own, but with the
// 45-byte header the total is 16777245, which is 29 too many.
TEST(ReadRpcRequest, ReceivedBytesAboveTheLimitAreRefused) {
  const std::string header = "POST / HTTP/1.1\r\nContent-Length: 16777200\r\n\r\n";
  ScriptedStream within_length({header + std::string(16777200, 'x')});
  EXPECT_FALSE(read_rpc_request(within_length).has_value());
  EXPECT_EQ(within_length.sent(), "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n");

  // No blank line ever comes, so there is no declared length to judge; the count of received bytes
  // is what stops this one.
  ScriptedStream endless_header({"POST / HTTP/1.1\r\n" + std::string(16777216, 'h')});
  EXPECT_FALSE(read_rpc_request(endless_header).has_value());

  // Exactly at the limit in total is still a request.
  // A 45-byte header and a body of 16777171 bytes.
  const std::string exact = "POST / HTTP/1.1\r\nContent-Length: 16777171\r\n\r\n";
  ScriptedStream fits({exact + std::string(16777171, 'x')});
  const auto request = read_all(fits);
  EXPECT_EQ(request.bytes.size(), 16777216u);
  EXPECT_EQ(fits.sent(), "");
}

// Hands out one script and, before each receive, runs `before` with the number of receives so
// far: what the budget holds while the request is read, or another request arriving meanwhile.
class WatchedStream final : public RpcStream {
 public:
  WatchedStream(std::vector<std::string> pieces, std::function<void(std::size_t receives)> before)
      : script_(std::move(pieces)), before_(std::move(before)) {}
  std::size_t receive(std::span<char> buffer) override {
    // The callback runs ahead of the actual receive, so it sees the budget as it stands after the
    // earlier pieces and before the next one.
    before_(script_.receives());
    return script_.receive(buffer);
  }
  bool send_all(std::string_view bytes) override { return script_.send_all(bytes); }
  const std::string& sent() const { return script_.sent(); }
  std::size_t unread_pieces() const { return script_.unread_pieces(); }

 private:
  ScriptedStream script_;
  std::function<void(std::size_t)> before_;
};

TEST(ReadRpcRequest, BytesAreTakenAsTheyArriveNotAsTheyAreAnnounced) {
  // A header announcing nearly the largest body, then 1 KiB of it a piece at a time: at no point
  // does the request hold more than what it has sent.
  const std::string header = "POST / HTTP/1.1\r\nContent-Length: 16777150\r\n\r\n";
  RequestByteBudget budget;
  std::uint64_t most_held = 0;
  // Upper bound for the next check. It starts at 0, and each callback first compares and then adds
  // the piece about to arrive: 0, then 45 for the header, then 557, then 1069.
  std::size_t received = 0;
  WatchedStream stream({header, std::string(512, 'b'), std::string(512, 'b')},
                       [&](std::size_t receives) {
                         most_held = std::max(most_held, budget.held());
                         EXPECT_LE(budget.held(), received) << "before receive " << receives;
                         received = receives == 0 ? header.size() : received + 512;
                       });
  const auto request = read_rpc_request(stream, {&budget, "10.0.0.1", std::nullopt});
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->bytes.size(), header.size() + 1024);
  // The request is still alive here and holds its bytes in the budget, header included: 45 + 1024
  // = 1069, far from the announced 16777150.
  EXPECT_EQ(budget.held(), request->bytes.size());
  EXPECT_EQ(budget.held_by("10.0.0.1"), request->bytes.size());
  EXPECT_LE(most_held, request->bytes.size());
}

TEST(ReadRpcRequest, ARequestIsRefusedOnlyForBytesItSentPastItsShare) {
  const std::string header = "POST / HTTP/1.1\r\nContent-Length: 6000\r\n\r\n";
  const std::string body(6000, 'b');
  const auto pieces = [&] { return cut(header + body, 2000); };
  struct Case {
    std::string name;
    // In order: the total for requests without a token, the total for those with a valid one, and
    // the part one source may hold of the open share.
    RequestBudgetLimits limits;
    std::string
        held_source;  // another request from this source holds `held` bytes of the open share
    std::uint64_t held;
    bool served;
  };
  // The header is 41 bytes, so whole is 6041. A source already holding 10 has room for 6031 and is
  // refused. In the last case the open share is 12082 and another source holds 6042, leaving 6040,
  // one byte short.
  const std::uint64_t whole = header.size() + body.size();
  const Case cases[] = {
      {"room in the share and the source", {whole, whole, whole}, "", 0, true},
      {"the source's part already taken by its other request",
       {10 * whole, whole, whole},
       "10.0.0.1",
       10,
       false},
      {"another source's request leaves this one its part",
       {10 * whole, whole, whole},
       "10.0.0.2",
       whole,
       true},
      {"the share taken by other sources",
       {2 * whole, whole, 2 * whole},
       "10.0.0.2",
       whole + 1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestByteBudget budget(c.limits);
    if (c.held > 0) {
      // False books the bytes in the open share, the one the request under test draws on as well,
      // since it is read without a token.
      ASSERT_TRUE(budget.take(false, c.held_source, c.held));
    }
    ScriptedStream stream(pieces());
    const auto request = read_rpc_request(stream, {&budget, "10.0.0.1", std::nullopt});
    EXPECT_EQ(request.has_value(), c.served);
    EXPECT_EQ(stream.sent(), c.served ? "" : std::string(kRequestsBusy));
    // A refused request gives back at once what it took; a served one holds what it sent.
    EXPECT_EQ(budget.held_by("10.0.0.1"),
              (c.served ? whole : 0) + (c.held_source == "10.0.0.1" ? c.held : 0));
    EXPECT_EQ(budget.held(), (c.served ? whole : 0) + c.held);
  }
}

TEST(ReadRpcRequest, TheTokenIsCheckedOnTheHeaderBeforeAnyBytesAreTaken) {
  const std::string body(8000, 'b');
  // The head has no blank line yet, so each case can add its Authorization line before the header
  // is closed.
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 8000\r\n";
  // The open share is full of a stranger's uploads.
  const RequestBudgetLimits limits{100, 64 << 10, 100};
  struct Case {
    std::string name;
    std::string authorization_line;
    bool served;
  };
  const Case cases[] = {
      {"the token", "Authorization: Bearer s3cret\r\n", true},
      {"a wrong token", "Authorization: Bearer s3cre\r\n", false},
      {"no Authorization line", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestByteBudget budget(limits);
    ASSERT_TRUE(budget.take(false, "10.0.0.9", 100));
    std::uint64_t most_held_by_request = 0;
    WatchedStream stream(
        {head + c.authorization_line + "\r\n", body.substr(0, 4000), body.substr(4000)},
        [&](std::size_t) {
          // The stranger's 100 bytes stay held throughout, so the subtraction leaves this
          // request's part and doesn't go below zero.
          most_held_by_request = std::max(most_held_by_request, budget.held() - 100);
        });
    const auto request = read_rpc_request(stream, {&budget, "10.0.0.1", std::string("s3cret")});
    EXPECT_EQ(request.has_value(), c.served);
    if (c.served) {
      EXPECT_EQ(stream.sent(), "");
      EXPECT_EQ(budget.held_authenticated(), request->bytes.size());
    } else {
      // Refused on its header: the body is never read and nothing was taken.
      EXPECT_EQ(stream.sent(), kUnauthorized);
      EXPECT_EQ(stream.unread_pieces(), 2u);
      EXPECT_EQ(most_held_by_request, 0u);
    }
    // Served or refused, the request leaves the open share as the stranger filled it.
    EXPECT_EQ(budget.held_open(), 100u);
  }
}

// Two Expect lines that differ in letter case still give one answer, and the two body bytes that
// came along are kept within the 84. An expectation other than 100-continue is passed over without
// a reply.
TEST(ReadRpcRequest, ContinueIsAnsweredOnceEvenWithTheBodyAlreadySent) {
  ScriptedStream stream(
      {"POST / HTTP/1.1\r\nEXPECT: 100-Continue\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}"});
  EXPECT_EQ(read_all(stream).bytes.size(), 84u);
  EXPECT_EQ(stream.sent(), "HTTP/1.1 100 Continue\r\n\r\n");
  ScriptedStream other({"POST / HTTP/1.1\r\nExpect: something-else\r\n\r\n"});
  read_all(other);
  EXPECT_EQ(other.sent(), "");
}

struct BodyCase {
  std::string request_text;
  bool chunked;
  std::uint64_t content_length;
  std::string body;
};

// Only the first CRLF blank line separates header and body; later ones are body text. A length of
// 0 means no cut, and one beyond the text gives all there is. The character in the middle cases
// takes three bytes, so a cut at 2 falls inside it and leaves "a", while a cut at 4 keeps it
// whole. In chunked mode the length of 3 is ignored.
TEST(ExtractRpcBody, TakesWhatFollowsTheBlankLine) {
  const BodyCase cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 2", false, 2, ""},
      {"POST / HTTP/1.1\n\n{}", false, 0, ""},
      {"POST / HTTP/1.1\r\n\r\n{\"a\":1}", false, 0, "{\"a\":1}"},
      {"POST / HTTP/1.1\r\n\r\nhello world", false, 5, "hello"},
      {"POST / HTTP/1.1\r\n\r\nhello", false, 50, "hello"},
      {"POST / HTTP/1.1\r\n\r\nx\r\n\r\ny", false, 0, "x\r\n\r\ny"},
      // A cut inside a character keeps only the characters before it.
      {"POST / HTTP/1.1\r\n\r\na\xE4\xBD\xA0z", false, 2, "a"},
      {"POST / HTTP/1.1\r\n\r\na\xE4\xBD\xA0z", false, 4, "a\xE4\xBD\xA0"},
      {"POST / HTTP/1.1\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true, 3, "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_text);
    EXPECT_EQ(extract_rpc_body(c.request_text, c.chunked, c.content_length), c.body);
  }
}

// Decoding returns what it has gathered when it meets a size line it can't use, instead of
// failing. Sixteen f digits still fit 64 bits and are clipped to the data present;
// 10000000000000000 is 2^64 in hex and ends the decoding. A line break after the data is optional,
// as in "1\r\na3\r\n", where the 3 directly after "a" is the next size. After a chunk that would
// split a character, the later "ok" isn't reached either.
TEST(DecodeChunkedBody, LenientRules) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  const std::pair<std::string, std::string> cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"1A\r\n" + alphabet + "\r\n0\r\n\r\n", alphabet},
      {"1a\r\n" + alphabet + "tail", alphabet},
      {"5;name=value\r\nhello\r\n0\r\n\r\n", "hello"},
      {"+5\r\nhello", "hello"},
      {" 5 \t\r\nhello", "hello"},
      {"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},
      {"3\nabc\n2\nde\n0\n\n", "abcde"},
      // Line breaks at the start of the data belong to the size line.
      {"3\r\n\r\n\nabcdef", "abc"},
      {"3\r\nabc\r\n\r\n\r\n2\r\nde", "abcde"},
      {"zz\r\nabc", ""},
      {"3\r\nabc\r\nxyz\r\nmore", "abc"},
      {"0\r\n\r\n3\r\nabc", ""},
      {"ff\r\nabc", "abc"},
      {"ffffffffffffffff\r\nabc", "abc"},
      {"10000000000000000\r\nabc", ""},
      {"5", ""},
      {"", ""},
      {"-5\r\nhello", ""},
      // A chunk that would split a character adds nothing.
      {"2\r\n\xE4\xBD\xA0", ""},
      {"1\r\na3\r\n\xE4\xBD\xA0", "a\xE4\xBD\xA0"},
      {"1\r\n\xE4\xBD\xA0\r\n2\r\nok", ""},
  };
  for (const auto& [body, decoded] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(decode_chunked_body(body), decoded);
  }
}

}  // namespace
}  // namespace orvane::rpc
