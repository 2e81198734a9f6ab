/*
 * Describes the header and its VRF proof once, as a field tuple with names, and lets the record
 * macros supply members from that description. Two byte forms are produced here: the block id
 * hashes the complete encoding, while the signing bytes are written by hand, field by field. A
 * field added to the header reaches the signature only if signing_bytes() writes it too.
 */
#include "core/records/header.h"

#include <tuple>

#include "core/codec/record_codec.h"
#include "core/crypto/sha256.h"

namespace orvane::core {
namespace {

// Signing bytes before the VRF proof and key.
constexpr std::size_t kSigningFixedSize = 212;

}  // namespace

template <>
struct RecordInfo<VrfProof> {
  static constexpr std::string_view kName = "VrfProof";
  static constexpr std::array<std::string_view, 3> kFieldNames{"public_key", "proof", "output"};
  static auto fields(auto& v) { return std::tie(v.public_key, v.proof, v.output); }
};

template <>
struct RecordInfo<BlockHeader> {
  static constexpr std::string_view kName = "BlockHeader";
  static constexpr std::array<std::string_view, 11> kFieldNames{
      "version",           "height",          "parent_hash", "state_root",
      "transactions_root", "zelvance_root",   "timestamp",   "proposer",
      "vrf_proof",         "proposer_pubkey", "signature"};
  // Keep this order in step with kFieldNames, since names and values are matched by position.
  static auto fields(auto& h) {
    return std::tie(h.version, h.height, h.parent_hash, h.state_root, h.transactions_root,
                    h.zelvance_root, h.timestamp, h.proposer, h.vrf_proof, h.proposer_pubkey,
                    h.signature);
  }
};

ORVANE_DESCRIBED_RECORD_MEMBERS(VrfProof)
ORVANE_DESCRIBED_RECORD_MEMBERS(BlockHeader)

Hash BlockHeader::hash() const { return sha256(to_bytes()); }

Bytes BlockHeader::signing_bytes() const {
  Bytes out;
  // The fixed part is 4 + 8 + 4 * 32 + 8 + 32 + 32 = 212 bytes: version, height, four roots,
  // timestamp, payload and VRF output.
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

}  // namespace orvane::core
