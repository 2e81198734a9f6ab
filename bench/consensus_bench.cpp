// Leader election and header verification: committee selection over registries of several sizes
// and the strict header check, beside the raw Ed25519 verification rate measured in the same run
// (a strict check costs about two verifications plus the committee); and the crediting of work
// proofs with the participant table empty and full, beside that same verification rate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "consensus/election.h"
#include "consensus/engine.h"
#include "core/crypto/keys.h"
#include "core/crypto/vrf.h"

using namespace orvane;

namespace {

constexpr std::uint64_t kHeight = 1000;

// One validator with the secrets the benchmarks need to act for it. The address follows from the
// signing key and the VRF pair from the address, so the fields have to be filled in that order.
struct Member {
  core::Keypair signing;
  core::Address address;
  core::Keypair vrf;
};

// Builds the same member for the same index on every run, so rows are comparable between runs.
// Only the low 16 bits of the index enter the seed: 300 gives the bytes 44 and 1 before the two
// fixed ones, and indices 65,536 apart would give the same member.
Member member(std::uint32_t i) {
  Member m;
  const std::uint8_t seed[4] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                                0x42, 0x17};
  m.signing = core::keypair_from_seed(seed);
  m.address = core::address_from_public_key(m.signing.public_key);
  m.vrf = core::keypair_from_seed(m.address.payload());
  return m;
}

// Writes the members straight into the registry, keyed by address, so two members with one address
// would leave a single entry.
consensus::ConsensusEngine engine_with(const std::vector<Member>& members) {
  auto engine = consensus::ConsensusEngine::make(consensus::ConsensusConfig{});
  for (const Member& m : members) {
    engine.validator_registry[m.address] = consensus::ValidatorEntry{1, kHeight + 500, 0};
  }
  // The engine stands at 999, which makes kHeight the next height to elect for.
  engine.current_height = kHeight - 1;
  return engine;
}

std::vector<Member> members(std::int64_t n) {
  std::vector<Member> out;
  for (std::int64_t i = 0; i < n; ++i) out.push_back(member(static_cast<std::uint32_t>(i)));
  return out;
}

void BM_RawEd25519Verify(benchmark::State& state) {
  const core::Keypair pair = core::keypair_from_seed(core::Bytes{1, 2, 3});
  const core::Bytes message(308, 0x42);
  // Signed once outside the loop, so that only verification is timed.
  const core::Signature signature = core::sign_message(pair.secret, message);
  for (auto _ : state) {
    benchmark::DoNotOptimize(core::verify_signature(pair.public_key, message, signature));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RawEd25519Verify);

void BM_SelectCommittee(benchmark::State& state) {
  const auto engine = engine_with(members(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(engine.select_committee(kHeight));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SelectCommittee)->Arg(21)->Arg(100)->Arg(101)->Arg(500);

// Runs the election first, since the header has to come from the member elected for kHeight, then
// proves and signs as that member.
void BM_VerifyHeaderLeaderStrict(benchmark::State& state) {
  const auto all = members(state.range(0));
  const auto engine = engine_with(all);
  const auto committee = engine.select_committee(kHeight);
  const std::size_t primary = *consensus::primary_pick(committee, engine.leader_seed(kHeight));
  // The pick is an index into the committee, not into `all`. The engine was given only addresses,
  // so the member holding the secret keys is found again by address.
  const Member& proposer = *std::find_if(all.begin(), all.end(), [&](const Member& m) {
    return m.address == committee[primary].address;
  });

  core::BlockHeader header;
  header.version = 1;
  header.height = kHeight;
  header.parent_hash.bytes.fill(0xAB);
  header.timestamp = 1'700'000'000;
  header.proposer = proposer.address;
  const core::Hash input = consensus::epoch_vrf_input(kHeight);
  core::VrfOutput vrf = core::vrf_prove(proposer.vrf.secret, input.span());
  header.vrf_proof.public_key.assign(vrf.public_key.begin(), vrf.public_key.end());
  header.vrf_proof.proof = vrf.proof;
  header.vrf_proof.output = vrf.output.bytes;
  header.proposer_pubkey = proposer.signing.public_key;
  // Signed after the other fields are set: a later change to anything the signing bytes cover
  // would invalidate the signature.
  const core::Signature sig = core::sign_message(proposer.signing.secret, header.signing_bytes());
  header.signature.assign(sig.begin(), sig.end());
  // Checked once before timing, so that a rejected header, which may return early, is not reported
  // as the cost of a full check.
  if (!engine.verify_header_leader(header, header.proposer, header.vrf_proof, kHeight,
                                   header.timestamp)) {
    state.SkipWithError("the benchmark header does not verify");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.verify_header_leader(header, header.proposer, header.vrf_proof,
                                                         kHeight, header.timestamp));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_VerifyHeaderLeaderStrict)->Arg(21)->Arg(101);

}  // namespace

// Crediting a work proof's participant with `range(0)` participants held already, the table full
// at kMaxParticipants: a look-up whatever the count, well below the one signature verification
// each proof also costs (BM_RawEd25519Verify above).
consensus::ConsensusEngine engine_holding(std::int64_t participants) {
  auto engine = consensus::ConsensusEngine::make(consensus::ConsensusConfig{});
  for (std::int64_t i = 0; i < participants; ++i) {
    core::AddressPayload payload{};
    // The index is spread over the first four bytes, lowest first, and the rest stay zero: 300
    // becomes 44, 1, 0, 0. Each index thus gives a different address, and no credit here repeats
    // an earlier participant.
    for (int b = 0; b < 4; ++b) payload[b] = static_cast<std::uint8_t>(i >> (8 * b));
    engine.credit_tx_verification(core::Address::account_from_payload(payload), true);
  }
  return engine;
}

void BM_CreditHeldParticipant(benchmark::State& state) {
  auto engine = engine_holding(state.range(0));
  // Takes the last entry, which a front-to-back scan would reach latest, so a cost growing with
  // the table would show. It is a copy, not a reference into the table that the loop's credits
  // modify.
  const core::Address held = engine.participants.back().address;
  for (auto _ : state) engine.credit_tx_verification(held, true);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CreditHeldParticipant)->Arg(1)->Arg(1000)->Arg(consensus::kMaxParticipants);

void BM_CreditFreshParticipantWhenFull(benchmark::State& state) {
  auto engine = engine_holding(consensus::kMaxParticipants);
  core::AddressPayload payload{};
  // Cannot match a held participant, whose payload bytes after the fourth are zero.
  payload.fill(0xEE);
  const core::Address fresh = core::Address::account_from_payload(payload);
  for (auto _ : state) engine.credit_tx_verification(fresh, true);
  // The table's size after the loop, so growth past kMaxParticipants would show in the row.
  state.counters["participants"] = static_cast<double>(engine.participants.size());
}
BENCHMARK(BM_CreditFreshParticipantWhenFull);

// The copy a caller takes before each block, with the table full.
void BM_CloneEngineWithFullTable(benchmark::State& state) {
  const auto engine = engine_holding(state.range(0));
  // Each turn also destroys its copy, so the time covers both making and freeing it.
  for (auto _ : state) benchmark::DoNotOptimize(engine.clone());
}
BENCHMARK(BM_CloneEngineWithFullTable)->Arg(1)->Arg(consensus::kMaxParticipants);

BENCHMARK_MAIN();
