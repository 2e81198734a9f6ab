// What frames still being read may hold, per source address and in all.
#include "network/frame_budget.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/frame.h"
#include "network/wire_message.h"

namespace orvane::network {
namespace {

// The first `bytes` of a frame carrying a Transaction of `payload` bytes.
core::Bytes frame_start(std::size_t payload, std::size_t bytes) {
  core::Bytes frame = encode_frame(
      WireMessage::with_payload(WireMessage::Kind::Transaction, core::Bytes(payload, 0x42))
          ->to_bytes());
  frame.resize(std::min(bytes, frame.size()));
  return frame;
}

TEST(FrameBudgetTest, FramesInProgressStayWithinTheirSourcesShareAndTheWhole) {
  constexpr std::size_t kShare = 1 << 20;
  constexpr std::size_t kWhole = 3 << 20;
  struct Reader {
    std::string source;
    std::size_t sent;  // bytes of a 2 MiB frame
    bool refused;      // the reader ends the stream for want of room
  };
  struct Case {
    std::string name;
    std::vector<Reader> readers;
  };
  const std::vector<Case> cases = {
      {"one source, within its share",
       {{"198.51.100.1", 400'000, false}, {"198.51.100.1", 400'000, false}}},
      {"one source past its share",
       {{"198.51.100.1", 600'000, false}, {"198.51.100.1", 600'000, true}}},
      {"other sources keep their own share",
       {{"198.51.100.1", 900'000, false},
        {"198.51.100.2", 900'000, false},
        {"198.51.100.3", 900'000, false}}},
      {"the whole is shared out",
       {{"198.51.100.1", 900'000, false},
        {"198.51.100.2", 900'000, false},
        {"198.51.100.3", 900'000, false},
        {"198.51.100.4", 900'000, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<FrameBudget>(FrameBudgetLimits{kShare, kWhole});
    std::vector<std::unique_ptr<FrameReader>> readers;
    for (const Reader& r : c.readers) {
      readers.push_back(std::make_unique<FrameReader>());
      readers.back()->set_room(budget->open(r.source));
      readers.back()->feed(frame_start(2 << 20, r.sent));
      const auto next = readers.back()->next();
      EXPECT_EQ(next.has_value(), r.refused) << r.source;
      if (next) {
        EXPECT_FALSE(next->has_value());
      }
      EXPECT_LE(budget->held_by(r.source), kShare);
      EXPECT_LE(budget->held_in_all(), kWhole);
    }
    readers.clear();
    EXPECT_EQ(budget->held_in_all(), 0u);
  }
}

TEST(FrameBudgetTest, AWholeFrameGivesItsRoomBack) {
  auto budget = std::make_shared<FrameBudget>(FrameBudgetLimits{1 << 20, 1 << 20});
  FrameReader reader;
  reader.set_room(budget->open("198.51.100.1"));
  // Three frames of 700,000 bytes in a row: each fits only once the one before has left.
  const core::Bytes whole = frame_start(700'000, std::size_t{1} << 30);
  for (int i = 0; i < 3; ++i) {
    reader.feed(core::ByteSpan(whole).first(500'000));
    EXPECT_FALSE(reader.next().has_value());
    EXPECT_GE(budget->held_by("198.51.100.1"), 500'000u - 4);  // the prefix is not body
    reader.feed(core::ByteSpan(whole).subspan(500'000));
    const auto next = reader.next();
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(next->has_value()) << next->error().text;
    EXPECT_EQ((*next)->payload()->size(), 700'000u);
    EXPECT_EQ(budget->held_in_all(), 0u);
  }
}

}  // namespace
}  // namespace orvane::network
