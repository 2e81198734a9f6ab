/*
 * Checks how signed activity proofs earn points and how offenses take them away. A helper makes
 * key pairs whose address is their own public key and signs proofs with them; the engine checks
 * such a proof and then credits the participant. Participants sit in a table of bounded size that
 * is searched by address, and the table's index is tested separately. Offenses add bans with an
 * end epoch, and proofs are refused until the engine's epoch reaches it. The order of steps
 * matters in the ban tests, because the current epoch is read both when a ban is set and when a
 * proof is checked.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "consensus/engine.h"
#include "consensus_fixtures.h"
#include "core/codec/codec.h"

namespace orvane::consensus {
namespace {

using testing::account;
using Activity = core::ZelvanceActivity;

// A participant whose address payload is its own Ed25519 public key, as a proof signer is.
struct Worker {
  explicit Worker(core::Bytes seed = core::Bytes{0x33})
      : key(core::keypair_from_seed(seed)),
        address(core::Address::account_from_payload(key.public_key)) {}

  // Must stay declared before the address: members are initialized in order of declaration, and
  // the address is built from this key.
  core::Keypair key;
  core::Address address;

  // Signs the public key followed by the quality score. A proof whose quality is changed
  // afterwards no longer matches its signature, which one of the rejection cases uses.
  core::ZelvanceProof proof(Activity activity, std::uint32_t quality) const {
    core::ZelvanceProof p;
    p.activity_type = activity;
    p.participant = address;
    p.quality_score = quality;
    core::Bytes message(key.public_key.begin(), key.public_key.end());
    core::Writer(message).u32(quality);
    const core::Signature sig = core::sign_message(key.secret, message);
    p.proof_data.assign(sig.begin(), sig.end());
    return p;
  }
};

ConsensusEngine bare_engine() { return ConsensusEngine::make(ConsensusConfig{}); }

// Turns a result into text, so that success and each error can be compared with one expected
// string.
std::string message_of(const core::Result<void>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

TEST(ZelvanceProof, EachRejectionInOrderLeavesTheEngineUnchanged) {
  const Worker w;
  struct Case {
    const char* name;
    std::function<void(core::ZelvanceProof&, ConsensusEngine&)> spoil;
    std::string error;
  };
  // Cases with two faults at once pin the order of the checks: a zero participant is reported
  // before missing data, and so is a quality out of range. The change to 6001 stays within the
  // range, so the signature check is the one that catches it.
  const std::vector<Case> cases{
      {"banned",
       [&](auto&, auto& e) {
         // Epoch 6 lies below the end at 7, so the ban still holds.
         e.banned_until[w.address] = 7;
         e.current_epoch = 6;
       },
       "Zelvance error: Participant is banned"},
      {"zero payload with no proof data",
       [](auto& p, auto&) {
         p.participant = core::Address::account_from_payload({});
         p.proof_data.clear();
       },
       "Zelvance error: Zelvance proof has zero participant"},
      {"quality 10001", [](auto& p, auto&) { p.quality_score = 10001; },
       "Zelvance error: Zelvance proof quality out of range"},
      {"quality out of range beats missing data",
       [](auto& p, auto&) {
         p.quality_score = 20000;
         p.proof_data.clear();
       },
       "Zelvance error: Zelvance proof quality out of range"},
      {"no proof data", [](auto& p, auto&) { p.proof_data.clear(); },
       "Zelvance error: Zelvance proof has no proof data"},
      {"signature of another quality", [](auto& p, auto&) { p.quality_score = 6001; },
       "Zelvance error: Invalid zelvance proof signature"},
      {"signature altered", [](auto& p, auto&) { p.proof_data[5] ^= 1; },
       "Zelvance error: Invalid zelvance proof signature"},
      // Proof data of any other length is no signature and proves nothing.
      {"63 bytes", [](auto& p, auto&) { p.proof_data.pop_back(); },
       "Zelvance error: Invalid zelvance proof signature"},
      {"65 bytes", [](auto& p, auto&) { p.proof_data.push_back(0); },
       "Zelvance error: Invalid zelvance proof signature"},
      {"1 byte", [](auto& p, auto&) { p.proof_data.assign(1, 0xAA); },
       "Zelvance error: Invalid zelvance proof signature"},
  };
  for (const Case& c : cases) {
    ConsensusEngine engine = bare_engine();
    core::ZelvanceProof proof = w.proof(Activity::TxVerification, 6000);
    c.spoil(proof, engine);
    // Cloned after the spoiling, so the comparison shows what the verification changed and not
    // what the case itself set up.
    const ConsensusEngine before = engine.clone();
    // The check alone and the full verification must refuse with the same message, or a proof
    // could pass the one and fail the other.
    EXPECT_EQ(message_of(engine.check_zelvance_proof(proof)), c.error) << c.name;
    const auto result = engine.verify_zelvance_proof(proof);
    EXPECT_EQ(message_of(result), c.error) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().kind(), core::ErrorKind::ZelvanceError);
    }
    EXPECT_EQ(engine.participants, before.participants) << c.name;
  }
}

TEST(ZelvanceProof, CheckingAPassingProofCreditsNothing) {
  const Worker w;
  for (const Activity activity : {Activity::TxVerification, Activity::BlockAttestation,
                                  Activity::ContractAudit, Activity::Governance}) {
    ConsensusEngine engine = bare_engine();
    const core::ZelvanceProof proof = w.proof(activity, 9000);
    // The check comes first, while the table is empty, to show that passing it creates no
    // participant. Only the verification that follows adds one.
    EXPECT_TRUE(engine.check_zelvance_proof(proof)) << static_cast<int>(activity);
    EXPECT_TRUE(engine.participants.empty()) << static_cast<int>(activity);
    EXPECT_TRUE(engine.verify_zelvance_proof(proof)) << static_cast<int>(activity);
    EXPECT_EQ(engine.participants.size(), 1u) << static_cast<int>(activity);
  }
}

// A fresh participant for each number: any key pair proves work for the address of its key.
Worker worker_number(std::uint32_t n) {
  // Writing the number into the seed gives every worker its own key pair. The same number gives
  // the same worker again, which lets the test below rebuild those it credited earlier.
  core::Bytes seed(32, 0);
  core::Writer(seed).u32(n);
  return Worker(seed);
}

TEST(ZelvanceProof, FreshKeyPairsStartNoParticipantPastTheBound) {
  ConsensusEngine engine = bare_engine();
  // Fills the table exactly to its bound, each worker getting the position of its number.
  for (std::uint32_t n = 0; n < kMaxParticipants; ++n) {
    ASSERT_TRUE(
        engine.verify_zelvance_proof(worker_number(n).proof(Activity::TxVerification, 9000)));
  }
  ASSERT_EQ(engine.participants.size(), kMaxParticipants);
  // A full copy, so that the later comparison covers the scores as well as the size.
  const ParticipantTable full = engine.participants;

  // Past the bound every creating activity passes its checks and starts nobody.
  std::uint32_t n = kMaxParticipants;
  for (const Activity activity :
       {Activity::TxVerification, Activity::BlockAttestation, Activity::ContractAudit,
        Activity::NetworkReport, Activity::Governance, Activity::ComplianceWitness}) {
    // A new worker for each activity. Its proof is accepted, since the bound limits who is stored
    // and not which proofs are valid; the caller gets success although nobody was credited.
    const Worker late = worker_number(n++);
    EXPECT_TRUE(engine.verify_zelvance_proof(late.proof(activity, 9000)))
        << static_cast<int>(activity);
    EXPECT_EQ(engine.participants.find(late.address), nullptr) << static_cast<int>(activity);
  }
  EXPECT_EQ(engine.participants, full);
  EXPECT_EQ(engine.clone().participants.size(), kMaxParticipants);

  // Those already held are still found and credited, the last one included.
  for (const std::uint32_t held : {0u, 1234u, static_cast<std::uint32_t>(kMaxParticipants - 1)}) {
    // Numbers 0 and 1234 and the last one held sample both ends and the inside of the table.
    const Worker w = worker_number(held);
    ASSERT_TRUE(engine.verify_zelvance_proof(w.proof(Activity::ContractAudit, 9000)));
    const ParticipantScore* p = engine.participants.find(w.address);
    ASSERT_NE(p, nullptr) << held;
    // Compares addresses in memory, so the search must return the stored element itself, at the
    // position where it was first added.
    EXPECT_EQ(p, &engine.participants[held]) << held;
    // 100 from the transaction proof that created the participant and 200 from the audit.
    EXPECT_EQ(p->points, 100u + 200u) << held;
    EXPECT_EQ(p->proofs, 2u) << held;
  }
}

TEST(ParticipantTableIndex, FindsTheFirstOfAnAddressAfterEveryChange) {
  const core::Address a = account(0x0A);
  const core::Address b = account(0x0B);
  const core::Address c = account(0x0C);
  auto score = [](const core::Address& address, std::uint64_t points) {
    ParticipantScore p;
    p.address = address;
    p.points = points;
    return p;
  };
  struct Case {
    const char* name;
    std::function<void(ParticipantTable&)> change;
    std::vector<std::pair<core::Address, std::optional<std::size_t>>> expected;
  };
  const std::vector<Case> cases{
      {"assigned list with a repeat keeps the first",
       [&](ParticipantTable& t) {
         // Address a stands at positions 0 and 2, and the search must return position 0. An index
         // that let later entries overwrite earlier ones would return 2.
         t = ParticipantTable::List{score(a, 1), score(b, 2), score(a, 3)};
       },
       {{a, 0}, {b, 1}, {c, std::nullopt}}},
      {"pushed after assignment",
       [&](ParticipantTable& t) {
         t = ParticipantTable::List{score(b, 2)};
         // An entry pushed after a list was assigned must be found too, so the index has to follow
         // single additions as well as whole lists.
         t.push_back(score(c, 3));
       },
       {{a, std::nullopt}, {b, 0}, {c, 1}}},
      {"cleared",
       [&](ParticipantTable& t) { t.clear(); },
       {{a, std::nullopt}, {b, std::nullopt}, {c, std::nullopt}}},
      {"reassigned over an older index",
       [&](ParticipantTable& t) {
         // Both kept addresses change places relative to the starting table, and b is gone.
         // Positions left over from the old list would point at the wrong entry.
         t = ParticipantTable::List{score(c, 1), score(a, 2)};
       },
       {{a, 1}, {b, std::nullopt}, {c, 0}}},
  };
  for (const Case& k : cases) {
    // Starts with all three addresses filled in, so every change has older positions to replace.
    ParticipantTable table{ParticipantTable::List{score(a, 9), score(b, 9), score(c, 9)}};
    k.change(table);
    // Copied after the change, to show that a copy can be searched as well as the table it came
    // from.
    const ParticipantTable copy = table;
    for (const auto& [address, position] : k.expected) {
      for (const ParticipantTable* t : {static_cast<const ParticipantTable*>(&table), &copy}) {
        const ParticipantScore* found = t->find(address);
        if (!position) {
          EXPECT_EQ(found, nullptr) << k.name;
          continue;
        }
        ASSERT_NE(found, nullptr) << k.name;
        // The result must lie within the table that was searched. A copy that returned an element
        // of the original would fail here.
        EXPECT_EQ(found, &(*t)[*position]) << k.name;
      }
    }
  }
}

// The end epoch is exclusive: a ban until 7 refuses at epoch 6 and admits at 7, even with its
// entry still in the map. The proof also uses 10000, the highest quality accepted.
TEST(ZelvanceProof, BanEndsAtItsEpoch) {
  const Worker w;
  ConsensusEngine engine = bare_engine();
  engine.banned_until[w.address] = 7;
  engine.current_epoch = 7;
  EXPECT_TRUE(engine.verify_zelvance_proof(w.proof(Activity::TxVerification, 10000)));
}

TEST(ZelvanceProof, CreditsByActivity) {
  const Worker w;
  ConsensusEngine engine = bare_engine();
  // A challenge response credits only a participant that already exists, so this first one leaves
  // no trace in the totals below.
  ASSERT_TRUE(engine.verify_zelvance_proof(w.proof(Activity::ChallengeResponse, 9000)));
  EXPECT_TRUE(engine.participants.empty());  // creates no participant
  // A governance proof creates the participant but adds neither points nor a counted proof.
  ASSERT_TRUE(engine.verify_zelvance_proof(w.proof(Activity::Governance, 9000)));
  ASSERT_EQ(engine.participants.size(), 1u);
  EXPECT_EQ(engine.participants[0].points, 0u);
  ASSERT_TRUE(engine.verify_zelvance_proof(w.proof(Activity::TxVerification, 4999)));
  ASSERT_TRUE(engine.verify_zelvance_proof(w.proof(Activity::TxVerification, 4999)));  // twice
  ASSERT_TRUE(engine.verify_zelvance_proof(w.proof(Activity::ContractAudit, 5000)));
  ASSERT_TRUE(engine.verify_zelvance_proof(w.proof(Activity::ChallengeResponse, 0)));
  // Two transaction proofs at 100, an audit at 200 and the second challenge response at 250 make
  // 650. Quality does not change the points. It decides what counts as good: 5000 does, while 4999
  // and 0 do not.
  EXPECT_EQ(engine.participants[0].points, 100u + 100 + 200 + 250);
  EXPECT_EQ(engine.participants[0].proofs, 4u);
  EXPECT_EQ(engine.participants[0].good_proofs, 1u);
}

TEST(ZelvanceProof, AttestationRaisesTheSlotOnlyWhenThereIsOne) {
  const Worker w;
  ConsensusEngine engine = bare_engine();
  // An attestation earns 120 points even without a validator slot, and it does not create one.
  ASSERT_TRUE(engine.verify_zelvance_proof(w.proof(Activity::BlockAttestation, 100)));
  EXPECT_EQ(engine.participants.at(0).points, 120u);
  EXPECT_TRUE(engine.scored_validators.empty());
  // With a slot for this address in place, the next attestation also raises the slot's counter. It
  // starts at 0 and reaches 1, as the earlier attestation is not counted afterwards.
  engine.scored_validators.push_back(ValidatorSlot{0, 0, w.address, false});
  ASSERT_TRUE(engine.verify_zelvance_proof(w.proof(Activity::BlockAttestation, 100)));
  EXPECT_EQ(engine.scored_validators[0].attestations, 1u);
  EXPECT_EQ(engine.participants.at(0).points, 240u);
}

TEST(Offense, EquivocationBansForAHundredEpochsAndClearsPoints) {
  ConsensusEngine engine = bare_engine();
  // The even values 0, 2, 4 and 6 are good, which makes 4 good proofs out of 7.
  for (int i = 0; i < 7; ++i) engine.credit_tx_verification(account(1), i % 2 == 0);  // 700
  engine.current_epoch = 5;
  ASSERT_TRUE(engine.record_offense(account(1), core::SlashOffense::DoubleSign));
  // Current epoch 5 + 100 = 105.
  EXPECT_EQ(engine.banned_until.at(account(1)), 105u);
  EXPECT_EQ(engine.participants[0].points, 0u);
  // The penalty takes the points but leaves the quality ratio at 4 / 7.
  EXPECT_EQ(engine.participants[0].quality_ratio, 4.0 / 7.0);
  ASSERT_EQ(engine.offense_log.size(), 1u);
  EXPECT_EQ(engine.offense_log[0], (OffenseRecord{5, 105, 10.0, account(1), 0}));
}

TEST(Offense, DowntimeNeitherBansNorSpares) {
  ConsensusEngine engine = bare_engine();
  engine.credit_contract_audit(account(1), true);
  engine.current_epoch = 9;
  ASSERT_TRUE(engine.record_offense(account(1), core::SlashOffense::Downtime));
  EXPECT_TRUE(engine.banned_until.empty());
  EXPECT_EQ(engine.participants[0].points, 0u);  // 2 x 200 exceeds 200
  // Start and end are both epoch 9, which is how the log shows an offense without a ban.
  EXPECT_EQ(engine.offense_log.at(0), (OffenseRecord{9, 9, 2.0, account(1), 2}));
}

// The error says only that there was no score to reduce. The ban, from epoch 0 to 100, and the log
// entry are made all the same, so a caller must not read the failure as nothing having happened.
TEST(Offense, UnknownParticipantIsStillBannedAndLogged) {
  ConsensusEngine engine = bare_engine();
  const auto result = engine.record_offense(account(4), core::SlashOffense::ForkAttack);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "Unknown error: Participant not found");
  EXPECT_EQ(engine.banned_until.at(account(4)), 100u);
  EXPECT_EQ(engine.offense_log.size(), 1u);
}

TEST(Offense, BanRunsOutAtTheExactEpoch) {
  const Worker w;
  ConsensusEngine engine = bare_engine();
  engine.current_epoch = 3;
  // Shortens the ban from 100 epochs to 2, so its end at 3 + 2 = 5 is reached in two transitions.
  // It must be set before the offense is recorded, because the end epoch is fixed at that point.
  engine.equivocation_ban_epochs = 2;
  (void)engine.record_offense(w.address, core::SlashOffense::DoubleSign);  // banned until 5
  EXPECT_FALSE(engine.verify_zelvance_proof(w.proof(Activity::TxVerification, 6000)));
  engine.end_epoch();  // epoch 4
  EXPECT_FALSE(engine.verify_zelvance_proof(w.proof(Activity::TxVerification, 6000)));
  // At epoch 4 the ban is still running, so the transition must keep its entry.
  EXPECT_TRUE(engine.banned_until.contains(w.address));
  engine.end_epoch();  // epoch 5: the ban has run out, its entry goes at this transition
  EXPECT_TRUE(engine.verify_zelvance_proof(w.proof(Activity::TxVerification, 6000)));
  engine.end_epoch();
  EXPECT_FALSE(engine.banned_until.contains(w.address));
}

}  // namespace
}  // namespace orvane::consensus
