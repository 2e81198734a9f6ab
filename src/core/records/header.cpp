#include "core/records/header.h"

#include <fmt/format.h>

#include "core/crypto/sha256.h"

namespace orvane::core {
namespace {

// Everything of a header but the three variable byte strings: 4 + 8 + 4 x 32 + 8 + 50 + 48 +
// 32 + 8.
constexpr std::uint64_t kHeaderFixedSize = 286;
// The two length prefixes and the output of a VRF proof.
constexpr std::uint64_t kVrfFixedSize = 48;
// Signing bytes before the VRF proof and key.
constexpr std::size_t kSigningFixedSize = 212;

}  // namespace

std::string debug_byte_list(ByteSpan bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("{}", bytes[i]);
  }
  out += "]";
  return out;
}

std::uint64_t VrfProof::encoded_size() const {
  return kVrfFixedSize + public_key.size() + proof.size();
}

void VrfProof::encode(Writer& w) const {
  w.byte_string(public_key);
  w.byte_string(proof);
  w.bytes32(output);
}

DecodeResult<VrfProof> VrfProof::decode(Reader& r) {
  VrfProof v;
  auto key = r.byte_string();
  if (!key) return std::unexpected(key.error());
  v.public_key = std::move(*key);
  auto proof = r.byte_string();
  if (!proof) return std::unexpected(proof.error());
  v.proof = std::move(*proof);
  auto output = r.bytes32();
  if (!output) return std::unexpected(output.error());
  v.output = *output;
  return v;
}

std::string VrfProof::debug() const {
  return fmt::format("VrfProof {{ public_key: {}, proof: {}, output: {} }}",
                     debug_byte_list(public_key), debug_byte_list(proof), debug_byte_list(output));
}

std::uint64_t BlockHeader::encoded_size() const {
  return kHeaderFixedSize + vrf_proof.public_key.size() + vrf_proof.proof.size() +
         signature.size();
}

void BlockHeader::encode(Writer& w) const {
  w.u32(version);
  w.u64(height);
  parent_hash.encode(w);
  state_root.encode(w);
  transactions_root.encode(w);
  zelvance_root.encode(w);
  w.u64(timestamp);
  proposer.encode(w);
  vrf_proof.encode(w);
  w.bytes32(proposer_pubkey);
  w.byte_string(signature);
}

DecodeResult<BlockHeader> BlockHeader::decode(Reader& r) {
  BlockHeader h;
  auto version = r.u32();
  if (!version) return std::unexpected(version.error());
  h.version = *version;
  auto height = r.u64();
  if (!height) return std::unexpected(height.error());
  h.height = *height;
  for (Hash* root : {&h.parent_hash, &h.state_root, &h.transactions_root, &h.zelvance_root}) {
    auto value = Hash::decode(r);
    if (!value) return std::unexpected(value.error());
    *root = *value;
  }
  auto timestamp = r.u64();
  if (!timestamp) return std::unexpected(timestamp.error());
  h.timestamp = *timestamp;
  auto proposer = Address::decode(r);
  if (!proposer) return std::unexpected(proposer.error());
  h.proposer = *proposer;
  auto vrf = VrfProof::decode(r);
  if (!vrf) return std::unexpected(vrf.error());
  h.vrf_proof = std::move(*vrf);
  auto pubkey = r.bytes32();
  if (!pubkey) return std::unexpected(pubkey.error());
  h.proposer_pubkey = *pubkey;
  auto signature = r.byte_string();
  if (!signature) return std::unexpected(signature.error());
  h.signature = std::move(*signature);
  return h;
}

Hash BlockHeader::hash() const { return sha256(to_bytes()); }

Bytes BlockHeader::signing_bytes() const {
  Bytes out;
  out.reserve(kSigningFixedSize + vrf_proof.proof.size() + vrf_proof.public_key.size());
  Writer w(out);
  w.u32(version);
  w.u64(height);
  w.raw(parent_hash.bytes);
  w.raw(state_root.bytes);
  w.raw(transactions_root.bytes);
  w.raw(zelvance_root.bytes);
  w.u64(timestamp);
  const AddressPayload payload = proposer.payload();
  w.raw(payload);
  w.raw(vrf_proof.output);
  w.raw(vrf_proof.proof);
  w.raw(vrf_proof.public_key);
  return out;
}

std::string BlockHeader::debug() const {
  return fmt::format(
      "BlockHeader {{ version: {}, height: {}, parent_hash: {}, state_root: {}, "
      "transactions_root: {}, zelvance_root: {}, timestamp: {}, proposer: {}, vrf_proof: {}, "
      "proposer_pubkey: {}, signature: {} }}",
      version, height, parent_hash.to_string(), state_root.to_string(),
      transactions_root.to_string(), zelvance_root.to_string(), timestamp, proposer.to_string(),
      vrf_proof.debug(), debug_byte_list(proposer_pubkey), debug_byte_list(signature));
}

}  // namespace orvane::core
