/*
 * Pins the stored layout of the collection codecs against bytes worked out by hand. A shared table
 * holds one single-entry case per codec, with its encoding, the expected bytes and two decoding
 * checks, and the byte-for-byte and truncation tests both run over it. Further tests cover what
 * one entry cannot show: empty collections, key order, repeated keys and damaged input with its
 * exact error text. The remaining tests fix the layouts of the contract storage row, the byte pair
 * and the vote choice, which have no leading count.
 */
#include "core/records/collections.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/codec_fixtures.h"

namespace orvane::core {
namespace {

using fixtures::cat;
using fixtures::filled_address;
using fixtures::hx;
using fixtures::repeat;
using testing::expect_every_truncation_fails;
using testing::filled_address_bytes;

using fixtures::filled_hash;

// The entry count that opens a collection, here 1 as a little-endian u64.
const Bytes kOne = hx("0100000000000000");

// One codec under test: its single-entry encoding against hand-derived bytes, and a decoder that
// reports whether the bytes read back to the collection that produced them.
struct CodecCase {
  // The collections have different types, so the decoders are kept behind two predicates over
  // bytes. decodes_back also compares the value. decodes_at_all does not, because a truncated
  // input that decodes to some other value must count as decoded too.
  const char* name;
  Bytes encoded;
  Bytes expected;
  std::function<bool(ByteSpan)> decodes_back;
  std::function<bool(ByteSpan)> decodes_at_all;
};

// The value moves into the first closure and the decoder is copied into both, so a case stays
// usable after the collection it was built from has gone out of scope.
template <class T, class Decode>
CodecCase make_case(const char* name, Bytes encoded, Bytes expected, T value, Decode decode) {
  return {name, std::move(encoded), std::move(expected),
          [value = std::move(value), decode](ByteSpan bytes) {
            // The comparison runs only after has_value(), so a failed decode gives false and is
            // not dereferenced.
            auto decoded = decode(bytes);
            return decoded.has_value() && *decoded == value;
          },
          [decode](ByteSpan bytes) { return decode(bytes).has_value(); }};
}

// Fields within an entry mostly hold different small numbers, so swapping two of them changes the
// bytes. To cover a new codec, add a block here, and both table tests pick it up.
std::vector<CodecCase> single_entry_cases() {
  std::vector<CodecCase> cases;
  {
    const HashU64Map m = {{filled_hash(0x01), 2}};
    cases.push_back(make_case("hash_u64_map", encode_hash_u64_map(m),
                              cat({kOne, repeat(0x01, 32), hx("0200000000000000")}), m,
                              decode_hash_u64_map));
  }
  {
    const AddressAmountMap m = {{filled_address(0x02), 3}};
    cases.push_back(
        make_case("address_amount_map", encode_address_amount_map(m),
                  cat({kOne, filled_address_bytes(0x02), hx("03000000000000000000000000000000")}),
                  m, decode_address_amount_map));
  }
  {
    ActivityEntry e;
    // A value of two different bytes shows the byte order: 0x0102 is written as 02 01 and then
    // fourteen zeros. The five fields take 16 + 8 + 16 + 8 + 16 = 64 bytes after the address.
    e.points = 0x0102;
    e.credit_day = 4;
    e.credited_today = 5;
    e.unlock_day = 6;
    e.unlocked_today = 7;
    const ActivityLedger ledger({{filled_address(0x03), e}});
    cases.push_back(make_case("activity_ledger", encode_activity_ledger(ledger),
                              cat({kOne, filled_address_bytes(0x03),
                                   hx("02010000000000000000000000000000 0400000000000000"
                                      "05000000000000000000000000000000 0600000000000000"
                                      "07000000000000000000000000000000")}),
                              ledger, decode_activity_ledger));
  }
  {
    // The key has three parts, written in order without a separator: the address with its length
    // (50 bytes), a u64 and a single byte. The u64 count 6 follows as the value.
    const ActivityActionCounts m = {{{filled_address(0x04), 5, 9}, 6}};
    cases.push_back(make_case(
        "activity_action_counts", encode_activity_action_counts(m),
        cat({kOne, filled_address_bytes(0x04), hx("0500000000000000 09"), hx("0600000000000000")}),
        m, decode_activity_action_counts));
  }
  {
    const StringU64Map m = {{"ab", 1}};
    cases.push_back(make_case("string_u64_map", encode_string_u64_map(m),
                              cat({kOne, hx("0200000000000000 6162 0100000000000000")}), m,
                              decode_string_u64_map));
  }
  {
    // The value is itself a pair and is written flat after the key: the text "m" with its length,
    // then the u64 4.
    const DeviceMiners m = {{"d", {"m", 4}}};
    cases.push_back(
        make_case("device_miners", encode_device_miners(m),
                  cat({kOne, hx("0100000000000000 64 0100000000000000 6d 0400000000000000")}), m,
                  decode_device_miners));
  }
  {
    const AppliedInviteDevices m = {{filled_hash(0x07), "x"}};
    cases.push_back(make_case("applied_invite_devices", encode_applied_invite_devices(m),
                              cat({kOne, repeat(0x07, 32), hx("0100000000000000 78")}), m,
                              decode_applied_invite_devices));
  }
  {
    const AppliedStepKeys m = {{filled_hash(0x08), {"k", 5}}};
    cases.push_back(
        make_case("applied_step_keys", encode_applied_step_keys(m),
                  cat({kOne, repeat(0x08, 32), hx("0100000000000000 6b 0500000000000000")}), m,
                  decode_applied_step_keys));
  }
  {
    // A set writes its members alone after the count, with nothing in the place of a value.
    const InviteDevices s = {"ab"};
    cases.push_back(make_case("invite_devices", encode_invite_devices(s),
                              cat({kOne, hx("0200000000000000 6162")}), s, decode_invite_devices));
  }
  {
    const HashSet s = {filled_hash(0x09)};
    cases.push_back(make_case("hash_set", encode_hash_set(s), cat({kOne, repeat(0x09, 32)}), s,
                              decode_hash_set));
  }
  {
    const ValidatorExpiries l = {{filled_address(0x0a), 100}};
    cases.push_back(make_case("validator_expiries", encode_validator_expiries(l),
                              cat({kOne, filled_address_bytes(0x0a), hx("6400000000000000")}), l,
                              decode_validator_expiries));
  }
  {
    ZelvanceProof p;
    // The activity type is written as a four-byte variant index and the score as a four-byte
    // integer, so the two have the same width and only their values, 2 and 7, tell them apart.
    p.activity_type = ZelvanceActivity::ContractAudit;
    p.participant = filled_address(0x0b);
    p.quality_score = 7;
    p.proof_data = {0xee};
    const std::vector<ZelvanceProof> l = {p};
    cases.push_back(make_case("zelvance_proof_list", encode_zelvance_proof_list(l),
                              cat({kOne, hx("02000000"), filled_address_bytes(0x0b), hx("07000000"),
                                   hx("0100000000000000 ee")}),
                              l, [](ByteSpan b) {
                                // The other cases pass a decoder that takes bytes. This list is
                                // read through a Reader, so the lambda adapts it to the form
                                // make_case calls.
                                Reader r(b);
                                return read_list<ZelvanceProof>(r, ZelvanceProof::decode);
                              }));
  }
  return cases;
}

TEST(Collections, SingleEntryEncodingsByteForByte) {
  for (const auto& c : single_entry_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encoded, c.expected);
    // Decodes the hand-written bytes rather than the encoder's output, so an encoder and a decoder
    // that agree on a wrong layout cannot pass together.
    EXPECT_TRUE(c.decodes_back(c.expected));
  }
}

TEST(Collections, EveryTruncationFails) {
  for (const auto& c : single_entry_cases()) {
    SCOPED_TRACE(c.name);
    expect_every_truncation_fails(c.encoded, [&](ByteSpan b) {
      // The helper asks its result for has_value(), which a bool lacks, so the answer is turned
      // into an optional whose content does not matter.
      return c.decodes_at_all(b) ? std::optional<int>(1) : std::nullopt;
    });
  }
}

// The zero count is still written, so an empty collection is eight bytes and not an empty string
// of bytes.
TEST(Collections, EmptyCollectionsAreEightZeroBytes) {
  const Bytes zero = repeat(0, 8);
  EXPECT_EQ(encode_hash_u64_map({}), zero);
  EXPECT_EQ(encode_address_amount_map({}), zero);
  EXPECT_EQ(encode_activity_ledger(ActivityLedger{}), zero);
  EXPECT_EQ(encode_activity_action_counts({}), zero);
  EXPECT_EQ(encode_string_u64_map({}), zero);
  EXPECT_EQ(encode_device_miners({}), zero);
  EXPECT_EQ(encode_applied_invite_devices({}), zero);
  EXPECT_EQ(encode_applied_step_keys({}), zero);
  EXPECT_EQ(encode_invite_devices({}), zero);
  EXPECT_EQ(encode_hash_set({}), zero);
  EXPECT_EQ(encode_validator_expiries({}), zero);
  EXPECT_EQ(encode_zelvance_proof_list({}), zero);
  EXPECT_TRUE(decode_activity_ledger(zero)->entries().empty());
  EXPECT_TRUE(decode_hash_set(zero)->empty());
  EXPECT_TRUE(decode_validator_expiries(zero)->empty());
}

TEST(Collections, SameContentsGiveTheSameBytesInKeyOrder) {
  // Built in opposite insertion orders, the two maps encode alike, keys ascending.
  HashU64Map forward, backward;
  for (std::uint8_t b = 1; b <= 3; ++b) forward[filled_hash(b)] = b;
  // With an unsigned counter the loop must end on b >= 1: after 1 it reaches 0 and stops. A test
  // for b >= 0 would hold forever, as 0 wraps to 255.
  for (std::uint8_t b = 3; b >= 1; --b) backward[filled_hash(b)] = b;
  EXPECT_EQ(encode_hash_u64_map(forward), encode_hash_u64_map(backward));
  EXPECT_EQ(encode_hash_u64_map(forward),
            cat({hx("0300000000000000"), repeat(1, 32), hx("0100000000000000"), repeat(2, 32),
                 hx("0200000000000000"), repeat(3, 32), hx("0300000000000000")}));

  // Texts order by their bytes: "B" (0x42) before "a" (0x61) before "ab".
  const InviteDevices devices = {"ab", "a", "B"};
  EXPECT_EQ(encode_invite_devices(devices),
            hx("0300000000000000 0100000000000000 42 0100000000000000 61 0200000000000000 6162"));

  // Decoding entries written in another order gives an equal map, which re-encodes in key order.
  const Bytes unordered = cat({hx("0200000000000000"), repeat(2, 32), hx("0200000000000000"),
                               repeat(1, 32), hx("0100000000000000")});
  auto decoded = decode_hash_u64_map(unordered);
  ASSERT_TRUE(decoded.has_value());
  // The input held key 2 before key 1. Decoding does not demand ascending keys, so different bytes
  // can stand for the same map.
  EXPECT_EQ(*decoded, (HashU64Map{{filled_hash(1), 1}, {filled_hash(2), 2}}));
}

TEST(Collections, RepeatedKeysKeepTheLaterValue) {
  const Bytes repeated = cat({hx("0200000000000000"), hx("0100000000000000 61 0500000000000000"),
                              hx("0100000000000000 61 0700000000000000")});
  auto decoded = decode_string_u64_map(repeated);
  ASSERT_TRUE(decoded.has_value());
  // Both entries have the key "a", first with 5 and then with 7. The repeat is not an error, and
  // the later value wins.
  EXPECT_EQ(*decoded, (StringU64Map{{"a", 7}}));

  const Bytes repeated_member = cat({hx("0200000000000000"), repeat(4, 32), repeat(4, 32)});
  auto set = decode_hash_set(repeated_member);
  ASSERT_TRUE(set.has_value());
  // The declared count was 2, so the count in the bytes is the number of entries to read and not
  // the size of the result.
  EXPECT_EQ(set->size(), 1u);
}

TEST(Collections, DamagedEntriesFailTheWholeCollection) {
  struct Damage {
    const char* name;
    Bytes bytes;
    std::function<std::optional<std::string>(ByteSpan)> decode_error;
    std::string text;
  };
  // Wraps a decoder so that it yields its error text, or nullopt on success. As nullopt equals no
  // string, damaged input that decodes after all fails the comparison in the loop.
  auto error_of = [](auto decode) {
    return [decode](ByteSpan b) -> std::optional<std::string> {
      auto r = decode(b);
      if (r.has_value()) return std::nullopt;
      return r.error().text;
    };
  };
  // A full ledger entry: the 50-byte address and 64 zero bytes for its five numbers. Declaring two
  // entries in front of it makes the second one run out of input.
  const Bytes ledger_entry = cat({filled_address_bytes(3), repeat(0, 64)});
  // The length says 41 (hex 29) and 41 bytes do follow, so the input does not run short there.
  // What is refused is the address length itself.
  const Bytes short_address = cat({hx("2900000000000000"), repeat(3, 41), repeat(0, 64)});
  // The texts show how far each decode got. An address that declares 255 bytes with 10 present
  // gives the bare "io error: ", while input that ends where a number or a length should start
  // gives the end-of-file text. The forged count fails on its first entry, whose address length
  // needs eight bytes and finds one.
  const Damage cases[] = {
      {"ledger declares two entries, holds one", cat({hx("0200000000000000"), ledger_entry}),
       error_of(decode_activity_ledger), "io error: unexpected end of file"},
      {"ledger address of 41 bytes", cat({kOne, short_address}), error_of(decode_activity_ledger),
       "expected 42 bytes"},
      {"address longer than the input", cat({kOne, hx("ff00000000000000"), repeat(3, 10)}),
       error_of(decode_address_amount_map), "io error: "},
      {"text key not UTF-8", cat({kOne, hx("0200000000000000 c328 0100000000000000")}),
       error_of(decode_string_u64_map),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"text value cut inside a character", cat({kOne, repeat(7, 32), hx("0100000000000000 c3")}),
       error_of(decode_applied_invite_devices),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 0"},
      {"action-count key cut after its address", cat({kOne, filled_address_bytes(4)}),
       error_of(decode_activity_action_counts), "io error: unexpected end of file"},
      {"forged count", hx("ffffffffffffffff 00"), error_of(decode_validator_expiries),
       "io error: unexpected end of file"},
  };
  for (const auto& d : cases) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(d.decode_error(d.bytes), d.text);
  }
}

TEST(ContractStorageRow, KeyLayout) {
  const Bytes empty_key = encode_contract_storage_row(filled_address(0x0c), {});
  EXPECT_EQ(empty_key, cat({filled_address_bytes(0x0c), repeat(0, 8)}));
  // 8 + 42 for the address with its length, then 8 for the zero length of the empty key.
  ASSERT_EQ(empty_key.size(), 58u);

  const Bytes key = {0x01, 0x02, 0x03};
  const Bytes row = encode_contract_storage_row(filled_address(0x0c), key);
  EXPECT_EQ(row, cat({filled_address_bytes(0x0c), hx("0300000000000000 010203")}));
  auto back = decode_contract_storage_row(row);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (ContractStorageKey{filled_address(0x0c), key}));

  Bytes short_address = row;
  // Byte 0 is the low byte of the little-endian address length, so this turns 42 into 41 and
  // leaves the rest of the row alone.
  short_address[0] = 41;
  EXPECT_EQ(decode_contract_storage_row(short_address).error().text, "expected 42 bytes");
  Bytes cut = row;
  // The key still declares three bytes but only two remain.
  cut.pop_back();
  EXPECT_EQ(decode_contract_storage_row(cut).error().text, "io error: unexpected end of file");
}

TEST(BytePair, TwoByteStrings) {
  const std::string label = "zelvance/5";
  const Bytes first(label.begin(), label.end());
  // Each half carries its own length, so the border between them can be found: "zelvance/5" is 10
  // bytes, hence 0a. Two empty halves are two zero lengths, 16 bytes.
  EXPECT_EQ(encode_byte_pair(first, Bytes{0xaa, 0xbb}),
            hx("0a00000000000000 7a656c76616e63652f35 0200000000000000 aabb"));
  EXPECT_EQ(encode_byte_pair({}, {}), repeat(0, 16));
}

TEST(VoteChoice, ThirtyThreeBytes) {
  // The hash and the one-byte choice are written bare, 32 + 1 bytes, with no length or count.
  const Bytes encoded = encode_vote_choice(filled_hash(0x5a), 2);
  EXPECT_EQ(encoded, cat({repeat(0x5a, 32), hx("02")}));

  EXPECT_EQ(decode_vote_choice(encoded), (VoteChoice{filled_hash(0x5a), 2}));
  Bytes longer = encoded;
  longer.push_back(0x77);
  // Bytes after the 33rd are ignored, so a longer value decodes to the same vote.
  EXPECT_EQ(decode_vote_choice(longer), (VoteChoice{filled_hash(0x5a), 2}));
  // The hash is complete here and only the choice byte is missing. The result is nullopt, with no
  // error text as the collection decoders give.
  EXPECT_EQ(decode_vote_choice(ByteSpan(encoded.data(), 32)), std::nullopt);
  EXPECT_EQ(decode_vote_choice({}), std::nullopt);
}

}  // namespace
}  // namespace orvane::core
