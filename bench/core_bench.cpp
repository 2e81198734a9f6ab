// Throughput of the primitives every block and transaction goes through: SHA-256, Ed25519 signing
// and verification, VRF proofs and the record codec on a typical header.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/codec/codec.h"
#include "core/records/header.h"
#include "core/crypto/keys.h"
#include "core/crypto/sha256.h"
#include "core/crypto/vrf.h"
#include "fixtures/crypto_reference.h"

using namespace orvane::core;

namespace {

// Each *Reference benchmark runs the former path (a fresh digest context per call; a key object
// and context built per check) in the same run as the node's own path beside it.
void BM_Sha256Reference(benchmark::State& state) {
  const Bytes data(static_cast<std::size_t>(state.range(0)), 0xA5);
  for (auto _ : state) benchmark::DoNotOptimize(orvane::fixtures::one_shot_sha256(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256Reference)->Arg(32)->Arg(1024)->Arg(1 << 20);

void BM_Sha256(benchmark::State& state) {
  const Bytes data(static_cast<std::size_t>(state.range(0)), 0xA5);
  for (auto _ : state) benchmark::DoNotOptimize(sha256(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(32)->Arg(1024)->Arg(1 << 20);

void BM_Sign(benchmark::State& state) {
  const Keypair pair = keypair_from_seed(Bytes{1, 2, 3});
  const Bytes message(200, 0x42);
  for (auto _ : state) benchmark::DoNotOptimize(sign_message(pair.secret, message));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Sign);

void BM_Verify(benchmark::State& state) {
  const Keypair pair = keypair_from_seed(Bytes{1, 2, 3});
  const Bytes message(200, 0x42);
  const Signature signature = sign_message(pair.secret, message);
  for (auto _ : state)
    benchmark::DoNotOptimize(verify_signature(pair.public_key, message, signature));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Verify);

// The same check by libcrypto alone, the rule verify_signature's faster check must agree with: the
// reference that shows what the faster check gains.
void BM_VerifyByLibcrypto(benchmark::State& state) {
  const Keypair pair = keypair_from_seed(Bytes{1, 2, 3});
  const Bytes message(200, 0x42);
  const Signature signature = sign_message(pair.secret, message);
  for (auto _ : state) {
    benchmark::DoNotOptimize(verify_signature_by_libcrypto(pair.public_key, message, signature));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_VerifyByLibcrypto);

// Transfers of a block signed by range(0) senders, checked round-robin: with few senders the key
// objects are reused, with more senders than the per-thread table holds every check builds one.
struct SenderSet {
  std::vector<Keypair> keys;
  std::vector<Bytes> messages;
  std::vector<Signature> signatures;
  explicit SenderSet(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      keys.push_back(keypair_from_seed(
          Bytes{9, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}));
      messages.emplace_back(200, static_cast<std::uint8_t>(i));
      signatures.push_back(sign_message(keys.back().secret, messages.back()));
    }
  }
};

template <bool (*Verify)(const PublicKey&, ByteSpan, const Signature&)>
void verify_senders(benchmark::State& state) {
  const SenderSet set(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Verify(set.keys[i].public_key, set.messages[i], set.signatures[i]));
    if (++i == set.keys.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
void BM_VerifySendersReference(benchmark::State& state) {
  verify_senders<orvane::fixtures::fresh_key_verify>(state);
}
void BM_VerifySenders(benchmark::State& state) { verify_senders<verify_signature>(state); }
BENCHMARK(BM_VerifySendersReference)->Arg(1)->Arg(64)->Arg(4096);
BENCHMARK(BM_VerifySenders)->Arg(1)->Arg(64)->Arg(4096);

void BM_VrfProveVerify(benchmark::State& state) {
  const Keypair pair = keypair_from_seed(Bytes{4, 5, 6});
  const Bytes input(32, 0x17);
  for (auto _ : state) {
    const VrfOutput vrf = vrf_prove(pair.secret, input);
    benchmark::DoNotOptimize(vrf_verify(vrf, input));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_VrfProveVerify);

BlockHeader typical_header() {
  const Keypair pair = keypair_from_seed(Bytes{9});
  BlockHeader h;
  h.version = 1;
  h.height = 1'234'567;
  h.parent_hash = sha256(Bytes{1});
  h.state_root = sha256(Bytes{2});
  h.transactions_root = sha256(Bytes{3});
  h.timestamp = 1'700'000'000;
  h.proposer = address_from_public_key(pair.public_key);
  const VrfOutput vrf = vrf_prove(pair.secret, h.parent_hash.bytes);
  h.vrf_proof.public_key.assign(vrf.public_key.begin(), vrf.public_key.end());
  h.vrf_proof.proof = vrf.proof;
  h.vrf_proof.output = vrf.output.bytes;
  h.proposer_pubkey = pair.public_key;
  const Signature sig = sign_message(pair.secret, h.signing_bytes());
  h.signature.assign(sig.begin(), sig.end());
  return h;
}

void BM_HeaderEncode(benchmark::State& state) {
  const BlockHeader header = typical_header();
  for (auto _ : state) benchmark::DoNotOptimize(to_bytes(header));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_HeaderEncode);

void BM_HeaderDecode(benchmark::State& state) {
  const Bytes bytes = to_bytes(typical_header());
  for (auto _ : state) benchmark::DoNotOptimize(from_bytes<BlockHeader>(bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_HeaderDecode);

}  // namespace

BENCHMARK_MAIN();
