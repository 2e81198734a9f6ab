/*
 * Checks the byte codec from both sides: Writer calls against hand-written hex, and Reader calls
 * against inputs that are valid, cut short or forged. The integer layout is little-endian, and
 * byte strings, texts and lists open with a u64 length or count. Between the two halves a sample
 * record is taken through to_bytes and from_bytes, which ties its encode, decode and encoded_size
 * together. Failures are compared by their exact text, so rewording an error breaks these tests.
 * The last tests cover hostile counts, repeated keys and optional values.
 */
#include "core/codec/codec.h"

#include <gtest/gtest.h>

#include "core/records/amount.h"
#include "core/crypto/hash.h"
#include "core/codec/hex.h"
#include "fixtures/bytes.h"
#include "fixtures/largest_allocation.h"

namespace orvane::core {
namespace {

using fixtures::hx;

// Runs one write against a fresh buffer, so no table entry sees bytes left by another. The Writer
// fills `out` through the reference it was given, and the hex is taken once the write has
// returned.
std::string encode_hex(const std::function<void(Writer&)>& write) {
  Bytes out;
  Writer w(out);
  write(w);
  return to_hex(out);
}

TEST(Writer, PrimitiveEncodings) {
  struct Case {
    const char* what;
    std::function<void(Writer&)> write;
    const char* hex;
  };
  // Bytes 0 to 31 all differ, so a reversed, shifted or length-prefixed copy could not match the
  // expected hex. A constant fill would hide a change of order.
  const std::array<std::uint8_t, 32> ramp = [] {
    std::array<std::uint8_t, 32> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i);
    return a;
  }();
  // Low bytes come first: 0x0102030405060708 gives 08 07 and so on down to 01, and a u128 puts its
  // low half before its high half, so (1 << 64) | 2 starts with 02 and has its 01 at byte 8. Text
  // lengths count bytes, not characters: the single character C3 A9 is written with length 2.
  const Case cases[] = {
      {"u8", [](Writer& w) { w.u8(0xAB); }, "ab"},
      {"u32 1", [](Writer& w) { w.u32(1); }, "01000000"},
      {"u32 max", [](Writer& w) { w.u32(0xFFFFFFFF); }, "ffffffff"},
      {"u64", [](Writer& w) { w.u64(0x0102030405060708ULL); }, "0807060504030201"},
      {"u128 1", [](Writer& w) { w.u128(1); }, "01000000000000000000000000000000"},
      {"u128 high half", [](Writer& w) { w.u128((u128{1} << 64) | 2); },
       "02000000000000000100000000000000"},
      {"bool",
       [](Writer& w) {
         w.boolean(true);
         w.boolean(false);
       },
       "0100"},
      {"32 bytes raw", [&](Writer& w) { w.bytes32(ramp); },
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
      {"empty byte string", [](Writer& w) { w.byte_string({}); }, "0000000000000000"},
      {"byte string",
       [](Writer& w) {
         w.byte_string(Bytes{0xAA, 0xBB});
       },
       "0200000000000000aabb"},
      {"empty text", [](Writer& w) { w.text(""); }, "0000000000000000"},
      {"text ab", [](Writer& w) { w.text("ab"); }, "02000000000000006162"},
      {"text length counts bytes", [](Writer& w) { w.text("\xC3\xA9"); }, "0200000000000000c3a9"},
      {"absent optional", [](Writer& w) { w.option_tag(false); }, "00"},
      {"present empty byte string",
       [](Writer& w) {
         // A present but empty value takes nine bytes, the tag 01 and a zero length, while an
         // absent one is the single byte 00. The two must stay distinct.
         w.option_tag(true);
         w.byte_string({});
       },
       "010000000000000000"},
      {"present text ab",
       [](Writer& w) {
         w.option_tag(true);
         w.text("ab");
       },
       "0102000000000000006162"},
      {"variant 0 without payload", [](Writer& w) { w.enum_tag(0); }, "00000000"},
      // Transaction kind 10 carries a u128 and a u64.
      {"variant 10 with payload",
       [](Writer& w) {
         // The variant index is a four-byte integer and the payload follows directly, with no
         // length or padding: 4 + 16 + 8 = 28 bytes.
         w.enum_tag(10);
         w.u128(5);
         w.u64(7);
       },
       "0a000000"
       "05000000000000000000000000000000"
       "0700000000000000"},
      {"empty list", [](Writer& w) { w.count(0); }, "0000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_hex(c.write), c.hex) << c.what;
}

// A record holding each variable kind, to check encoded_size against the bytes and the
// to_bytes / from_bytes conventions.
struct Sample {
  std::uint64_t id = 0;
  std::optional<Bytes> memo;
  std::string label;
  std::vector<Hash> parents;
  Amount amount;

  // The order of these writes is the format. decode() must read the fields in the same order, and
  // encoded_size() must count the same parts, so a new field has to be added to all three.
  void encode(Writer& w) const {
    w.u64(id);
    w.option_tag(memo.has_value());
    // The tag is written in both cases, the payload only when there is a memo. An empty memo still
    // writes its eight-byte length.
    if (memo) w.byte_string(*memo);
    w.text(label);
    w.count(parents.size());
    for (const auto& p : parents) p.encode(w);
    amount.encode(w);
  }
  // Has to equal the length encode() produces. With a three-byte memo, for example, the optional
  // part is 1 + 8 + 3 = 12 bytes.
  std::uint64_t encoded_size() const {
    return encoded_size::kU64 + encoded_size::kOptionTag +
           (memo ? encoded_size::byte_string(memo->size()) : 0) + encoded_size::text(label.size()) +
           encoded_size::kCount + Hash::kEncodedSize * parents.size() + Amount::kEncodedSize;
  }
  // Reads field by field and returns the first error unchanged, so later fields are not read and a
  // half-filled record does not reach the caller.
  static DecodeResult<Sample> decode(Reader& r) {
    Sample s;
    auto id = r.u64();
    if (!id) return std::unexpected(id.error());
    s.id = *id;
    // Two layers come back: the outer result says whether decoding worked, the inner optional
    // whether a memo was there. The single dereference below strips only the outer one, so an
    // absent memo stays absent.
    auto memo = read_option<Bytes>(r, [](Reader& rr) { return rr.byte_string(); });
    if (!memo) return std::unexpected(memo.error());
    s.memo = std::move(*memo);
    auto label = r.text();
    if (!label) return std::unexpected(label.error());
    s.label = std::move(*label);
    auto parents = read_list<Hash>(r, [](Reader& rr) { return Hash::decode(rr); });
    if (!parents) return std::unexpected(parents.error());
    s.parents = std::move(*parents);
    auto amount = Amount::decode(r);
    if (!amount) return std::unexpected(amount.error());
    s.amount = *amount;
    return s;
  }
  // Compares all fields, so one that is encoded but forgotten in decode() shows up as a failed
  // round trip once a sample gives it a non-default value.
  friend bool operator==(const Sample&, const Sample&) = default;
};

TEST(Codec, EncodedSizeIsExactAndRecordsRoundTrip) {
  Hash h1, h2;
  h1.bytes.fill(0x11);
  h2.bytes.fill(0x22);
  // The second sample has a present, empty memo where the first has none, so mixing up the two
  // states fails the comparison. The third takes the integers to their maximum and has a label
  // whose last character is three bytes long: 6 + 3 = 9.
  const Sample samples[] = {
      {},
      {7, Bytes{}, "", {}, Amount{1}},
      {~0ULL, Bytes{1, 2, 3}, "label \xE2\x82\xAC", {h1, h2}, Amount{kU128Max}},
  };
  for (const auto& s : samples) {
    const Bytes bytes = to_bytes(s);
    EXPECT_EQ(bytes.size(), s.encoded_size());
    EXPECT_EQ(bytes.capacity(), bytes.size()) << "reserved once at the exact size";
    auto back = from_bytes<Sample>(bytes);
    // Must stop the test on failure, because the next check dereferences the result.
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, s);
  }
  // Sizes from the layout: 8 + 1 + 8 + 8 + 16 for the empty record; then the memo (8 + 3), the
  // 9 label bytes and two 32-byte parents.
  EXPECT_EQ(to_bytes(samples[0]).size(), 41u);
  EXPECT_EQ(to_bytes(samples[2]).size(), 41u + 11u + 9u + 64u);
}

TEST(Codec, TrailingBytesAreIgnoredAndBothFailureFormsAreWorded) {
  // This record takes 8 + 1 + 8 + 1 + 8 + 16 = 42 bytes. The two bytes added after it are left
  // unread and do not make the decode fail.
  Bytes bytes = to_bytes(Sample{5, std::nullopt, "x", {}, Amount{9}});
  bytes.insert(bytes.end(), {0xDE, 0xAD});
  auto with_trailer = from_bytes<Sample>(bytes);
  ASSERT_TRUE(with_trailer.has_value());
  EXPECT_EQ(with_trailer->amount.value, 9u);

  // Empty input fails on the first field, the id. from_bytes puts "deserialize: " before the
  // reader's text, and from_bytes_plain passes the text on as it is.
  EXPECT_EQ(from_bytes<Sample>({}).error().text, "deserialize: io error: unexpected end of file");
  EXPECT_EQ(from_bytes_plain<Sample>({}).error().text, "io error: unexpected end of file");

  // id, absent memo, then a text that declares one byte more than remains.
  const Bytes short_text =
      hx("0000000000000000"
         "00"
         "0200000000000000"
         "61");
  // The length was read in full and only the text body is short, which is worded with nothing
  // after the colon. A cut inside the length itself gives the end-of-file wording instead.
  EXPECT_EQ(from_bytes_plain<Sample>(short_text).error().text, "io error: ");
  EXPECT_EQ(from_bytes<Sample>(short_text).error().text, "deserialize: io error: ");
}

struct FailureCase {
  const char* what;
  const char* input_hex;
  std::function<std::optional<std::string>(Reader&)> read;  // the failure text, or nullopt
  std::optional<std::string> expected;
};

// Reduces results of different value types to one type, so a single table can hold all the reads.
// The decoded value is dropped; success is reported as nullopt.
template <class T>
std::optional<std::string> failure_of(const DecodeResult<T>& r) {
  if (r) return std::nullopt;
  return r.error().text;
}

TEST(Reader, FailureTexts) {
  using Read = std::function<std::optional<std::string>(Reader&)>;
  const Read read_bool = [](Reader& r) { return failure_of(r.boolean()); };
  const Read read_tag = [](Reader& r) { return failure_of(r.option_tag()); };
  // The argument is the number of variants, not the highest index: with 22, index 21 (hex 15) is
  // accepted and 22 (hex 16) is refused.
  const Read read_tx_kind = [](Reader& r) { return failure_of(r.enum_tag(22)); };
  const Read read_msg_kind = [](Reader& r) { return failure_of(r.enum_tag(16)); };
  const Read read_u8 = [](Reader& r) { return failure_of(r.u8()); };
  const Read read_u32 = [](Reader& r) { return failure_of(r.u32()); };
  const Read read_u64 = [](Reader& r) { return failure_of(r.u64()); };
  const Read read_u128 = [](Reader& r) { return failure_of(r.u128()); };
  const Read read_32 = [](Reader& r) { return failure_of(r.bytes32()); };
  const Read read_bytes = [](Reader& r) { return failure_of(r.byte_string()); };
  const Read read_text = [](Reader& r) { return failure_of(r.text()); };
  const std::string eof = "io error: unexpected end of file";
  // UTF-8 positions count from the start of the text, not of the input: in 61 e2 82 28 the bad
  // sequence begins at index 1, after the "a". A sequence broken by a wrong byte is "invalid" and
  // gives the length of its good part, here 2, while one that runs into the end of the text is
  // "incomplete".
  const FailureCase cases[] = {
      {"bool 1", "01", read_bool, std::nullopt},
      {"bool 2", "02", read_bool, "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"bool 255", "ff", read_bool, "invalid u8 while decoding bool, expected 0 or 1, found 255"},
      {"option tag 2", "02", read_tag, "tag for enum is not valid, found 2"},
      {"variant 21 of 22", "15000000", read_tx_kind, std::nullopt},
      {"variant 22 of 22", "16000000", read_tx_kind,
       "invalid value: integer `22`, expected variant index 0 <= i < 22"},
      {"variant max of 16", "ffffffff", read_msg_kind,
       "invalid value: integer `4294967295`, expected variant index 0 <= i < 16"},
      {"u8 of nothing", "", read_u8, eof},
      {"u32 of 3 bytes", "010203", read_u32, eof},
      {"u64 of 5 bytes", "0102030405", read_u64, eof},
      {"u128 of 15 bytes", "000000000000000000000000000000", read_u128, eof},
      {"32 bytes of 31", "00000000000000000000000000000000000000000000000000000000000000", read_32,
       eof},
      {"byte string one short", "0300000000000000aabb", read_bytes, eof},
      {"byte string exact", "0200000000000000aabb", read_bytes, std::nullopt},
      {"text one short", "03000000000000006162", read_text, "io error: "},
      {"text length cut", "030000", read_text, eof},
      {"utf8 C3 28", "0200000000000000c328", read_text,
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"utf8 lone C3", "0100000000000000c3", read_text,
       "string is not valid utf8: incomplete utf-8 byte sequence from index 0"},
      {"utf8 E2 82 then ascii",
       "0400000000000000"
       "61e28228",
       read_text, "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 1"},
      {"utf8 surrogate", "0300000000000000eda080", read_text,
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"utf8 overlong", "0200000000000000c080", read_text,
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"utf8 above U+10FFFF", "0400000000000000f4908080", read_text,
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"utf8 cut four-byte",
       "0500000000000000"
       "6162f09f98",
       read_text, "string is not valid utf8: incomplete utf-8 byte sequence from index 2"},
      {"utf8 four-byte ok", "0400000000000000f09f9880", read_text, std::nullopt},
  };
  for (const auto& c : cases) {
    const Bytes input = hx(c.input_hex);
    Reader reader(input);
    EXPECT_EQ(c.read(reader), c.expected) << c.what;
  }
}

TEST(Reader, ValuesAndPositionAdvance) {
  const Bytes input =
      hx("ab"
         "01000000"
         "0807060504030201"
         "02000000000000000100000000000000"
         "01"
         "02000000000000006162");
  Reader r(input);
  EXPECT_EQ(*r.u8(), 0xAB);
  EXPECT_EQ(*r.u32(), 1u);
  EXPECT_EQ(*r.u64(), 0x0102030405060708ULL);
  EXPECT_EQ(*r.u128(), (u128{1} << 64) | 2);
  // 1 + 4 + 8 + 16 = 29 bytes so far. The tag, the length and the two letters take the remaining
  // 11, which leaves nothing at the end.
  EXPECT_EQ(r.position(), 29u);
  EXPECT_TRUE(*r.option_tag());
  EXPECT_EQ(*r.text(), "ab");
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Reader, ForgedCountsAndLengthsFailWithoutReserving) {
  // Declares 2^64 - 1 elements with five bytes behind the count, so reserving what the count asks
  // for would be far over the limit checked at the end.
  const Bytes huge_count =
      hx("ffffffffffffffff"
         "0102030405");
  // One watch spans the five reads below, so the figure at the end is the largest single
  // allocation among them all.
  fixtures::start_allocation_watch();
  {
    Reader r(huge_count);
    auto list = read_list<Hash>(r, [](Reader& rr) { return Hash::decode(rr); });
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().text, "io error: unexpected end of file");
  }
  {
    Reader r(huge_count);
    // One-byte elements get further than hashes do: five are read before the sixth finds no input,
    // so this covers a failure in mid-list rather than on the first element.
    auto list = read_list<std::uint8_t>(r, [](Reader& rr) { return rr.u8(); });
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().text, "io error: unexpected end of file");
  }
  {
    Reader r(huge_count);
    auto map = read_map<std::uint64_t, Bytes>(
        r, [](Reader& rr) { return rr.u64(); }, [](Reader& rr) { return rr.byte_string(); });
    ASSERT_FALSE(map.has_value());
  }
  {
    Reader r(huge_count);
    EXPECT_EQ(r.byte_string().error().text, "io error: unexpected end of file");
  }
  {
    Reader r(huge_count);
    EXPECT_EQ(r.text().error().text, "io error: ");
  }
  const std::size_t largest_allocation = fixtures::stop_allocation_watch();
  // Without this check, a watch that records nothing would report 0 and pass the limit below
  // without testing it.
  EXPECT_GT(largest_allocation, 0u) << "the allocation watch saw nothing";
  EXPECT_LE(largest_allocation, kMaxPreallocationBytes);
}

TEST(Reader, RepeatedMapKeysTakeTheLaterValueAndSetMembersCollapse) {
  // Three entries u64 -> u8: 1 -> 10, 2 -> 20, 1 -> 30.
  const Bytes map_bytes =
      hx("0300000000000000"
         "0100000000000000"
         "0a"
         "0200000000000000"
         "14"
         "0100000000000000"
         "1e");
  Reader r(map_bytes);
  auto map = read_map<std::uint64_t, std::uint8_t>(
      r, [](Reader& rr) { return rr.u64(); }, [](Reader& rr) { return rr.u8(); });
  ASSERT_TRUE(map.has_value());
  // The third entry replaces the 10 stored for key 1, so a map can end up smaller than its
  // declared count: three entries read, two kept.
  EXPECT_EQ(*map, (std::map<std::uint64_t, std::uint8_t>{{1, 30}, {2, 20}}));

  const Bytes set_bytes =
      hx("0300000000000000"
         "05"
         "05"
         "07");
  Reader s(set_bytes);
  auto set = read_set<std::uint8_t>(s, [](Reader& rr) { return rr.u8(); });
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, (std::set<std::uint8_t>{5, 7}));
}

TEST(Reader, OptionalValues) {
  const Bytes absent = hx("00");
  Reader a(absent);
  auto none = read_option<std::string>(a, [](Reader& r) { return r.text(); });
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  const Bytes present = hx("0102000000000000006162");
  Reader p(present);
  auto some = read_option<std::string>(p, [](Reader& r) { return r.text(); });
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(some->value(), "ab");

  // No bytes follow the tag, so trying to read the text would fail with an end-of-file message.
  // The tag's own message shows that it is refused first.
  const Bytes bad_tag = hx("02");
  Reader b(bad_tag);
  EXPECT_EQ(read_option<std::string>(b, [](Reader& r) { return r.text(); }).error().text,
            "tag for enum is not valid, found 2");
}

}  // namespace
}  // namespace orvane::core
