#include "core/base/chunk_relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace orvane::core {
namespace {

struct Received {
  Bytes bytes;
  std::size_t pieces = 0;
  std::size_t largest = 0;
};

// With `parity` 0 or 1 the pause is made only on the pieces whose number has that parity.
ChunkRelay::Reader collect(Received& into, std::chrono::microseconds pause = {}, int parity = -1) {
  return [&into, pause, parity](ByteSpan piece) {
    const bool pauses = parity < 0 || static_cast<int>(into.pieces % 2) == parity;
    if (pause.count() > 0 && pauses) std::this_thread::sleep_for(pause);
    into.bytes.insert(into.bytes.end(), piece.begin(), piece.end());
    ++into.pieces;
    into.largest = std::max(into.largest, piece.size());
  };
}

// Writes a stream of mixed room() and put() calls, small and larger than a chunk, and gives the
// bytes it wrote.
Bytes write_stream(ChunkRelay& relay, std::mt19937_64& rng, std::size_t total) {
  Bytes expected;
  while (expected.size() < total) {
    const auto kind = rng() % 4;
    if (kind == 0) {
      const std::size_t n = 1 + rng() % 200;
      std::uint8_t* at = relay.room(n);
      for (std::size_t i = 0; i < n; ++i) {
        at[i] = static_cast<std::uint8_t>(rng());
        expected.push_back(at[i]);
      }
    } else {
      const std::size_t n = kind == 3 ? rng() % (3 * ChunkRelay::kChunkBytes) : rng() % 5000;
      Bytes piece(n);
      for (auto& b : piece) b = static_cast<std::uint8_t>(rng());
      relay.put(piece);
      expected.insert(expected.end(), piece.begin(), piece.end());
    }
  }
  return expected;
}

// Every reader must see the whole stream once, in order, in pieces of at most a chunk, whether
// it runs on its own thread (fast, or slow enough that the writer waits for it) or on the
// writer's. A stream of many times the chunks a relay holds makes the writer wait for free
// chunks over and over, behind one reader or behind each of two by turns.
TEST(ChunkRelay, EveryReaderSeesTheWholeStreamInOrder) {
  using std::chrono::microseconds;
  struct Case {
    const char* name;
    bool threaded;
    std::size_t chunks;  // the stream's length
    microseconds first_pause, second_pause;
    bool by_turns;  // each reader pauses on every other piece only, the two on different ones
  };
  const Case cases[] = {{"threaded", true, 10, {}, {}, false},
                        {"threaded, one slow reader", true, 10, {}, microseconds(300), false},
                        {"threaded, a long stream behind one slow reader",
                         true,
                         3 * ChunkRelay::kChunks,
                         {},
                         microseconds(2000),
                         false},
                        {"threaded, a long stream behind two slow readers by turns", true,
                         3 * ChunkRelay::kChunks, microseconds(2000), microseconds(2000), true},
                        {"on the writer's thread", false, 10, {}, {}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(77);
    Received first, second;
    Bytes expected;
    {
      ChunkRelay relay({collect(first, c.first_pause, c.by_turns ? 0 : -1),
                        collect(second, c.second_pause, c.by_turns ? 1 : -1)},
                       c.threaded);
      expected = write_stream(relay, rng, c.chunks * ChunkRelay::kChunkBytes);
      EXPECT_EQ(relay.written(), expected.size());
      relay.finish();
    }
    for (const Received* r : {&first, &second}) {
      EXPECT_EQ(r->bytes, expected);
      EXPECT_LE(r->largest, ChunkRelay::kChunkBytes);
      EXPECT_GT(r->pieces, c.chunks);
    }
  }
}

// After drain() the readers have read everything written and are idle, so their state can be
// looked at (and changed) between two parts of the stream.
TEST(ChunkRelay, DrainLetsTheWriterSeeWhatTheReadersHold) {
  for (bool threaded : {true, false}) {
    SCOPED_TRACE(threaded ? "threaded" : "inline");
    Received seen;
    bool counting = true;
    std::size_t counted = 0;
    ChunkRelay relay({collect(seen),
                      [&](ByteSpan piece) {
                        if (counting) counted += piece.size();
                      }},
                     threaded);
    const Bytes first(ChunkRelay::kChunkBytes * 2 + 17, 0xA1);
    relay.put(first);
    relay.drain();
    EXPECT_EQ(seen.bytes.size(), first.size());
    EXPECT_EQ(counted, first.size());
    counting = false;
    relay.put(Bytes(1000, 0xB2));
    relay.drain();
    EXPECT_EQ(seen.bytes.size(), first.size() + 1000);
    EXPECT_EQ(counted, first.size());
    relay.drain();  // nothing new: nothing handed over
    EXPECT_EQ(seen.pieces, 4u);
  }
}

TEST(ChunkRelay, AnEmptyStreamReachesNoReader) {
  Received seen;
  { ChunkRelay relay({collect(seen)}); }
  EXPECT_EQ(seen.pieces, 0u);
}

}  // namespace
}  // namespace orvane::core
