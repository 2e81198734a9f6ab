/*
 * Fixes the byte formats of governance data and the rules for reading them back: proposal
 * payloads, treasury and parameter execution data, proposal ids and the whole ledger. Encodings
 * are compared with hex written out by hand, then decoded again, and cut or altered copies must be
 * refused as a whole. The ledger tests also cover which accounts count as having voted, a set that
 * is stored only when the voters and delegations do not already imply it. The last tests check the
 * order of proposals and which passed parameter value applies.
 */
#include "governance/governance_ledger.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/codec/hex.h"
#include "governance_fixtures.h"

namespace orvane::governance {
namespace {

using testing::account;
using testing::filled_hash;

using fixtures::hx;
std::string hex_of(core::ByteSpan bytes) { return core::to_hex(bytes); }

// Kind 2, "Raise the cap", "d", 100 blocks, execution data AA BB: each field as the record
// layout lays it out (u8, then u64 lengths before the texts and bytes, u64 duration).
constexpr std::string_view kSampleProposalHex =
    "02"
    "0d00000000000000"
    "526169736520746865206361"
    "70"
    "0100000000000000"
    "64"
    "6400000000000000"
    "0200000000000000"
    "aabb";

ChainProposalData sample_proposal() {
  return ChainProposalData{2, "Raise the cap", "d", 100, {0xAA, 0xBB}};
}

TEST(ChainProposalDataTest, EncodesFieldByFieldAndReadsBack) {
  const ChainProposalData data = sample_proposal();
  EXPECT_EQ(hex_of(data.to_bytes()), kSampleProposalHex);
  // encoded_size is worked out apart from the bytes, so it has to be kept in step with to_bytes
  // when a field changes.
  EXPECT_EQ(data.encoded_size(), data.to_bytes().size());
  auto decoded = ChainProposalData::from_bytes(hx(kSampleProposalHex));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, data);
}

TEST(ChainProposalDataTest, RefusesShortOrMalformedPayloads) {
  const core::Bytes full = hx(kSampleProposalHex);
  struct Case {
    const char* what;
    core::Bytes bytes;
    std::string error;
  };
  core::Bytes bad_utf8 = full;
  // Index 9 follows the kind byte and the eight length bytes. The byte 0xFF never occurs in valid
  // UTF-8, so the lengths stay right and only the text check can fail.
  bad_utf8[9] = 0xFF;  // first byte of the title
  const Case cases[] = {
      {"empty", {}, "io error: unexpected end of file"},
      {"ends inside the execution data", core::Bytes(full.begin(), full.end() - 1),
       "io error: unexpected end of file"},
      {"title is not UTF-8", bad_utf8, ""},
  };
  for (const Case& c : cases) {
    auto decoded = ChainProposalData::from_bytes(c.bytes);
    ASSERT_FALSE(decoded.has_value()) << c.what;
    // An empty error stands for a case where only the failure matters, not its wording.
    if (!c.error.empty()) {
      EXPECT_EQ(decoded.error().text, c.error) << c.what;
    }
  }
}

TEST(TreasuryExecutionDataTest, IsTheTargetTextThenWholeCoins) {
  const TreasuryExecutionData data{"ov1abc", 5};
  EXPECT_EQ(hex_of(data.to_bytes()),
            "0600000000000000"
            "6f7631616263"
            "0500000000000000");
  auto decoded = TreasuryExecutionData::from_bytes(data.to_bytes());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, data);
  // The length announces six bytes of text but five follow, and the amount is missing as well.
  EXPECT_FALSE(
      TreasuryExecutionData::from_bytes(hx("0600000000000000"
                                           "6f76316162")));
}

// The ids below were computed apart from this code: SHA-256 over "orvane-gov-proposal", the
// proposer's 87-character address text and the payload bytes, by a short script.
TEST(ProposalIdTest, HashesDomainProposerTextAndPayload) {
  const core::Bytes payload = hx(kSampleProposalHex);
  EXPECT_EQ(
      account(1).to_string(),
      "ov1010001010101010101010101010101010101010101010101010101010101010101015f36f4f710f998ce");
  EXPECT_EQ(hex_of(proposal_id(account(1), payload).bytes),
            "0d78efc26da8972f82e941ba336ce9aa451cbf2b2ae9c224fd9df23d42d677df");
  // The payload is the same as above and only the proposer differs, so two accounts sending
  // identical proposals get different ids.
  EXPECT_EQ(hex_of(proposal_id(account(2), payload).bytes),
            "2de6925271d3e870d694efd035ee3ac36cfb25f96caf1451fdfb99e43266ebce");
}

TEST(ParameterChangeTest, ReadsVariantZeroAndItsValue) {
  // A u32 variant comes first, then the value as u64, both little-endian: 0x1234 is written as 34
  // 12 and six zero bytes. That makes 4 + 8 = 12 bytes, the least the decoder accepts.
  EXPECT_EQ(hex_of(encode_parameter_change(0x1234)),
            "00000000"
            "3412000000000000");
  struct Case {
    std::string_view bytes;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"00000000"
       "3412000000000000",
       0x1234},
      {"00000000"
       "3412000000000000"
       "ff",
       0x1234},  // bytes after the twelfth are ignored
      {"00000000"
       "34120000000000",
       std::nullopt},  // 11 bytes
      {"000000", std::nullopt},
      {"01000000"
       "3412000000000000",
       std::nullopt},  // another variant
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_parameter_change(hx(c.bytes)), c.value) << c.bytes;
  }
}

// Builds a bare record for ledger tests. The id is a filled hash and not derived from the content,
// so a test can choose how proposals sort. Voting ends 60 blocks after creation, which turns 7
// into 67. The tallies, voters and status keep their defaults.
OnChainProposal proposal(std::uint8_t id_fill, std::uint64_t created) {
  OnChainProposal p;
  p.id = filled_hash(id_fill);
  p.kind = 2;
  p.title = std::string("t");
  p.proposer = account(9);
  p.created_height = created;
  p.voting_end_height = created + 60;
  return p;
}

GovernanceLedger ledger_of(std::initializer_list<OnChainProposal> proposals) {
  GovernanceLedger ledger;
  // Each record is stored under its own id, and the encoding writes that id twice, as key and as
  // field. The ids in one list must differ, because emplace keeps the first record and drops a
  // later one with the same key.
  for (const auto& p : proposals) ledger.proposals.emplace(p.id, p);
  return ledger;
}

TEST(GovernanceLedgerTest, EncodesProposalsThenDelegations) {
  OnChainProposal p = proposal(0x01, 7);
  p.title = "T";
  p.description = "";
  p.yes_votes = 2;
  p.voters = {account(3)};
  p.counted = {account(3)};  // what the record implies: nothing is stored beside it
  p.status = ProposalStatus::Passed;
  p.settled_height = 70;
  p.execution_data = {0xEE};
  GovernanceLedger ledger = ledger_of({p});
  // Account 4 delegates to account 5, which did not vote, so the delegation adds nobody to the
  // accounts the proposal counts. The implied set stays at account 3.
  ledger.delegations[account(4)] = account(5);

  const std::string address_len = "2a00000000000000";
  // Numbers are little-endian, and each address carries a u64 length of 0x2a = 42 in front. The
  // voting end 0x43 is 67 and the settled height 0x46 is 70. After the delegations the bytes
  // simply end.
  const std::string expected =
      "0100000000000000" + hex_of(filled_hash(0x01).bytes) +  // one proposal, its key
      hex_of(filled_hash(0x01).bytes) + "02" +                // id, kind
      "0100000000000000"
      "54" +
      "0000000000000000" +                      // title "T", empty description
      address_len + hex_of(account(9).bytes) +  // proposer
      "0700000000000000"
      "4300000000000000" +                  // created 7, end 67
      "02000000000000000000000000000000" +  // yes 2
      std::string(64, '0') +                // no and abstain 0
      "0100000000000000" +
      address_len + hex_of(account(3).bytes) +  // one voter
      "01"
      "4600000000000000" +  // Passed, settled 70
      "0100000000000000"
      "ee" +  // execution data
      "0100000000000000" +
      address_len + hex_of(account(4).bytes) + address_len + hex_of(account(5).bytes);
  EXPECT_EQ(hex_of(ledger.to_bytes()), expected);
  EXPECT_EQ(ledger.encoded_size(), ledger.to_bytes().size());

  auto decoded = GovernanceLedger::from_bytes(hx(expected));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  EXPECT_EQ(*decoded, ledger);
  // An empty ledger is two u64 counts of zero, 16 bytes or 32 hex digits.
  EXPECT_EQ(hex_of(GovernanceLedger{}.to_bytes()), std::string(32, '0'));
}

TEST(GovernanceLedgerTest, RefusesDamagedBlobsWholly) {
  OnChainProposal p = proposal(0x01, 7);
  p.voters = {account(3), account(4)};
  // This is just what the voters imply, since account 4 delegates to someone who did not vote. No
  // sets follow the maps, and the delegations are therefore the last bytes of the blob.
  p.counted = {account(3), account(4)};
  GovernanceLedger ledger = ledger_of({p, proposal(0x02, 8)});
  ledger.delegations[account(4)] = account(5);
  const core::Bytes good = ledger.to_bytes();

  core::Bytes short_address = good;
  // The length of the proposer address of the first proposal: count, key, id, kind, title "t",
  // empty description come first.
  const std::size_t proposer_length_at = 8 + 32 + 32 + 1 + 9 + 8;
  // The sum gives offset 90. Finding 42 there proves the arithmetic before the byte is changed; if
  // the layout moves, this stops the test instead of damaging some other field.
  ASSERT_EQ(short_address[proposer_length_at], 42);
  short_address[proposer_length_at] = 41;

  core::Bytes huge_count = good;
  huge_count[7] = 0x7F;  // announces about 9 * 10^18 proposals

  struct Case {
    const char* what;
    core::Bytes bytes;
    std::string error;
  };
  // The first cut removes 10 bytes of the last delegate address and leaves 32 of its 42. The
  // second ends 71 bytes after the start of the proposer length: 8 + 42 for the address and 8 + 8
  // for the two heights make 66, so 5 of the 16 bytes of the yes tally remain. A number cut short
  // and an address cut short are worded differently.
  const Case cases[] = {
      // An address longer than the bytes left fails as the encoding words it.
      {"cut inside the delegations", core::Bytes(good.begin(), good.end() - 10), "io error: "},
      {"cut inside a tally", core::Bytes(good.begin(), good.begin() + proposer_length_at + 71),
       "io error: unexpected end of file"},
      {"address of length 41", short_address, "expected 42 bytes"},
      {"count far beyond the bytes", huge_count, ""},  // whatever entry runs out first
      {"nothing", {}, "io error: unexpected end of file"},
  };
  for (const Case& c : cases) {
    auto decoded = GovernanceLedger::from_bytes(c.bytes);
    ASSERT_FALSE(decoded.has_value()) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(decoded.error().text, c.error) << c.what;
    }
  }
}

TEST(GovernanceLedgerTest, CountedSetsTheRecordsDoNotImplyFollowTheMaps) {
  OnChainProposal implied = proposal(0x01, 7);
  implied.voters = {account(3)};
  // The implied set is the voters plus everyone who delegates to one of them. With account 4
  // delegating to account 3 that is {3, 4}, exactly what is counted here, so this proposal needs
  // no stored set.
  implied.counted = {account(3), account(4)};  // account(4) delegates to the voter
  OnChainProposal beyond = proposal(0x02, 8);
  beyond.voters = {account(3)};
  // The same delegation implies {3, 4} here as well, but {3, 7} was counted. The difference cannot
  // be rebuilt from the maps, so this set has to be written out.
  beyond.counted = {account(3), account(7)};  // account(7) was carried in, then moved on
  GovernanceLedger ledger = ledger_of({implied, beyond});
  ledger.delegations[account(4)] = account(3);

  GovernanceLedger old_layout = ledger;  // the two maps alone, as stored before the sets
  // With this change both proposals count exactly what is implied, so to_bytes writes no sets and
  // yields the two maps alone.
  old_layout.proposals.at(beyond.id).counted = {account(3), account(4)};
  const core::Bytes maps = old_layout.to_bytes();
  const std::string address_len = "2a00000000000000";
  // One proposal has a set: its id, the number of accounts, then accounts 3 and 7. The set is
  // stored whole, not as a difference from the implied one.
  const std::string sets = "0100000000000000" + hex_of(beyond.id.bytes) + "0200000000000000" +
                           address_len + hex_of(account(3).bytes) + address_len +
                           hex_of(account(7).bytes);
  EXPECT_EQ(hex_of(ledger.to_bytes()), hex_of(maps) + sets);
  EXPECT_EQ(ledger.encoded_size(), ledger.to_bytes().size());

  auto decoded = GovernanceLedger::from_bytes(ledger.to_bytes());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  // The stored set replaces the implied one and is not added to it; otherwise account 4 would show
  // up among the counted accounts of the second proposal.
  EXPECT_EQ(*decoded, ledger);

  // Stored without the sets, each proposal counts its voters and their delegators.
  auto from_old = GovernanceLedger::from_bytes(maps);
  ASSERT_TRUE(from_old.has_value()) << from_old.error().text;
  EXPECT_EQ(*from_old, old_layout);

  // Sets cut short are damage, not a ledger without them.
  const core::Bytes whole = ledger.to_bytes();
  // Bytes that end right after the maps are a valid ledger, but once a set has begun it must be
  // complete. Treating the cut blob as the older form would silently count account 4 in place of
  // account 7.
  EXPECT_FALSE(GovernanceLedger::from_bytes(core::Bytes(whole.begin(), whole.end() - 1)));
}

TEST(GovernanceLedgerTest, SortsNewestFirstThenByDescendingId) {
  const GovernanceLedger ledger =
      ledger_of({proposal(0x01, 10), proposal(0x03, 5), proposal(0x02, 10), proposal(0x04, 1)});
  std::vector<std::uint8_t> order;
  for (const auto& p : ledger.sorted_proposals()) order.push_back(p.id.bytes[0]);
  // Creation heights 10, 10, 5 and 1 come in falling order. The two proposals of height 10 are
  // settled by id, 0x02 before 0x01, and the high id 0x04 does not help the oldest one.
  EXPECT_EQ(order, (std::vector<std::uint8_t>{0x02, 0x01, 0x03, 0x04}));
}

// The settled height is taken as given and not checked against the voting end, which is 61 for
// each of these. The cases below use heights such as 10 and 50, and those proposals still count.
OnChainProposal parameter(std::uint8_t id_fill, ProposalStatus status, std::uint64_t settled,
                          core::Bytes execution) {
  OnChainProposal p = proposal(id_fill, 1);
  p.kind = kKindParameter;
  p.status = status;
  p.settled_height = settled;
  p.execution_data = std::move(execution);
  return p;
}

TEST(GovernanceLedgerTest, LatestPassedParameterTakesTheLastSettled) {
  using enum ProposalStatus;
  const core::Bytes eleven_bytes(11, 0);
  struct Case {
    const char* what;
    GovernanceLedger ledger;
    std::optional<std::uint64_t> value;
  };
  OnChainProposal other_kind = parameter(0x09, Passed, 90, encode_parameter_change(9));
  // Apart from its kind this proposal would win its case: it passed, settled at 90 and holds a
  // readable value of 9.
  other_kind.kind = 2;
  // A proposal competes if it is a parameter change, is Passed or Executed, and holds a readable
  // value. The greatest settled height wins, and the id decides only between equal heights. In the
  // last case the unreadable proposal settled at 90 is passed over, so the older value 5 stays in
  // force instead of the answer becoming empty.
  const Case cases[] = {
      {"none", GovernanceLedger{}, std::nullopt},
      {"equal heights: the greater id",
       ledger_of({parameter(0x01, Passed, 50, encode_parameter_change(11)),
                  parameter(0x02, Passed, 50, encode_parameter_change(22))}),
       22},
      {"a later settlement beats a greater id",
       ledger_of({parameter(0x01, Executed, 60, encode_parameter_change(11)),
                  parameter(0x02, Passed, 50, encode_parameter_change(22))}),
       11},
      {"rejected, open and other kinds do not count",
       ledger_of({parameter(0x01, Passed, 10, encode_parameter_change(5)),
                  parameter(0x02, Rejected, 90, encode_parameter_change(6)),
                  parameter(0x03, Open, 0, encode_parameter_change(7)), other_kind}),
       5},
      {"eleven bytes of execution data are ignored",
       ledger_of({parameter(0x01, Passed, 10, encode_parameter_change(5)),
                  parameter(0x02, Passed, 90, eleven_bytes)}),
       5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.ledger.latest_passed_parameter(), c.value) << c.what;
  }
}

}  // namespace
}  // namespace orvane::governance
