#include "core/records/attestation.h"

namespace orvane::core {
namespace {

// 50-byte address + the signature's u64 length + u64 timestamp + 32-byte key.
constexpr std::uint64_t kFixedSize = 98;

}  // namespace

std::uint64_t Attestation::encoded_size() const { return kFixedSize + signature.size(); }

void Attestation::encode(Writer& w) const {
  attester.encode(w);
  w.byte_string(signature);
  w.u64(timestamp);
  w.bytes32(pubkey);
}

DecodeResult<Attestation> Attestation::decode(Reader& r) {
  Attestation a;
  auto attester = Address::decode(r);
  if (!attester) return std::unexpected(attester.error());
  a.attester = *attester;
  auto signature = r.byte_string();
  if (!signature) return std::unexpected(signature.error());
  a.signature = std::move(*signature);
  auto timestamp = r.u64();
  if (!timestamp) return std::unexpected(timestamp.error());
  a.timestamp = *timestamp;
  auto pubkey = r.bytes32();
  if (!pubkey) return std::unexpected(pubkey.error());
  a.pubkey = *pubkey;
  return a;
}

}  // namespace orvane::core
