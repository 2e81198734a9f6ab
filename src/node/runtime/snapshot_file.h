// ChainSnapshot: everything a node needs to continue the chain from one height without the blocks
// below it, its checksummed file form and the Ed25519 signature an importer demands.
//
// File: SHA-256 of the body (32 bytes), then the body, the record encoding of ChainSnapshot. The
// same bytes travel in files, peer chunks and HTTP downloads; the carriers never look inside.
// Re-encoding a decoded snapshot gives back its body byte for byte (bytes after the last field
// excepted): every map-valued part travels as opaque bytes and the lists keep their order, which
// is what lets the signature be checked on the decoded record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/codec/codec.h"
#include "core/crypto/hash.h"
#include "core/crypto/keys.h"
#include "core/records/amount.h"
#include "core/records/utxo.h"
#include "storage/chain_state.h"

namespace orvane::node {

// The version export writes. Version 9 adds the engine's offences, bans and scores, the rewards
// tracker and the chain-state maps version 8 left out, after the 22 fields of version 8.
inline constexpr std::uint32_t kSnapshotVersion = 9;
// The oldest version import still takes: it lacks the four ledgers above, which the import then
// starts as a node without that history would (no offences, bans or scores; locked rewards
// counted from the outputs, nothing unlocked or burned; the other maps empty; no stake locks, so
// stakes made before it are not released when spent after it).
inline constexpr std::uint32_t kOldestSnapshotVersion = 8;
// Whether the version is one import takes.
constexpr bool snapshot_version_supported(std::uint32_t version) {
  return version >= kOldestSnapshotVersion && version <= kSnapshotVersion;
}
// The most a snapshot file may hold, checksum included: what is read into memory from a file or
// a peer is bounded by it.
inline constexpr std::uint64_t kMaxSnapshotFileBytes = 4'294'967'296ULL;
inline constexpr std::size_t kSnapshotChecksumBytes = 32;
// The variable the daemon reads the operator's snapshot key from, once, at start-up.
inline constexpr std::string_view kSnapshotSecretEnv = "ORVANE_SNAPSHOT_SECRET";

struct SnapshotUtxo {
  core::Hash tx_hash;
  std::uint32_t output_index = 0;
  core::u128 amount_raw = 0;
  std::string recipient;  // Address::to_string of the recipient
  core::Bytes lock_data;
  bool is_shielded = false;

  friend bool operator==(const SnapshotUtxo&, const SnapshotUtxo&) = default;
};

struct SnapshotValidator {
  std::string address;       // Address::to_string of the validator
  std::uint64_t weight = 1;  // always written 1; importers ignore it
  std::uint64_t expiry_height = 0;

  friend bool operator==(const SnapshotValidator&, const SnapshotValidator&) = default;
};

struct ChainSnapshot {
  std::uint32_t version = kSnapshotVersion;
  std::uint64_t height = 0;
  core::Hash tip_hash;
  core::Hash state_root;
  std::uint64_t created_at = 0;  // Unix seconds
  core::Bytes tip_block;         // Block::to_bytes of the tip block
  std::vector<SnapshotUtxo> utxos;
  std::vector<SnapshotValidator> validators;
  core::Bytes governance;
  std::uint64_t last_block_timestamp = 0;
  core::Bytes staking_vault;
  core::Bytes applied_stakes;  // always written empty, never read
  core::Bytes contracts;       // ContractStateBlob
  core::Bytes consensus;       // EngineSnapshotState
  core::Bytes pending_step_unlocks;
  core::Bytes activity_ledger;
  core::Bytes activity_action_counts;
  core::Bytes activity_report_credited;
  core::Bytes step_device_day;
  core::Bytes signature;  // empty, or 64 bytes
  core::Bytes seen_txs;
  core::Bytes invite_devices;
  // Version 9 on, after the 22 fields above (snapshot_ledgers.h); absent from older versions.
  core::Bytes engine_ledgers;
  core::Bytes reward_ledgers;
  core::Bytes chain_state_extras;
  core::Bytes stake_ledger;  // StakeCheckpoint at the tip: applied Stake ids and stake locks

  // Whether the version carries the four fields of version 9.
  bool carries_ledgers() const { return version >= 9; }

  void encode(core::Writer& w) const;
  std::uint64_t encoded_size() const;
  // The 22 fields in order, then the four of version 9 when the version says so; bytes after the
  // last are left unread.
  [[nodiscard]] static core::DecodeResult<ChainSnapshot> decode(core::Reader& r);

  // The encoding with `signature` written as an empty byte string: what the signature covers.
  core::Bytes signing_bytes() const;

  friend bool operator==(const ChainSnapshot&, const ChainSnapshot&) = default;
};

// The key from a key text (none: the variable is unset): white space trimmed, every leading "0x"
// removed ("0X" is no prefix), then an even number of hex digits of which the first 32 bytes
// are the seed of keypair_from_seed. Anything else is no key.
std::optional<core::Keypair> snapshot_key_from_text(std::optional<std::string_view> text);

// Replaces `signature` with the signature of the signing bytes under `secret`.
void sign_snapshot(ChainSnapshot& snapshot, const core::SecretKey& secret);

enum class SnapshotSignatureStatus { NoKey, Invalid, Valid };
// Checks the signature against the public half of the operator's snapshot key (none: NoKey);
// only Valid is to be accepted.
SnapshotSignatureStatus verify_snapshot_signature(const ChainSnapshot& snapshot,
                                                  const std::optional<core::PublicKey>& key);

// Checksum, then body.
core::Bytes encode_snapshot_file(const ChainSnapshot& snapshot);
// The same file for the snapshot with the unspent entries of `outputs`, in output order, as its
// output list and, when `secret` is given, signed under it: the list and the signature the record
// holds are not read. What an export writes without copying the outputs into the record first;
// `outputs_written`, when given, is set to the length of the list.
core::Bytes encode_snapshot_file(const ChainSnapshot& snapshot, const storage::UtxoMap& outputs,
                                 const core::SecretKey* secret,
                                 std::uint64_t* outputs_written = nullptr);
// The size, the checksum, the body, the version (8 or 9) and the height, in that order; the first
// that fails is the error, whose message() is the text shown to the user.
[[nodiscard]] core::Result<ChainSnapshot> decode_snapshot_file(core::ByteSpan bytes);
// A snapshot file read for import: what decode_snapshot_file checks, in the same order and with the
// same texts, but the outputs read straight into the entries the chain state holds instead of into
// the record, and the file kept, so that the signature is checked over the bytes as they were read
// rather than over a re-encoding of them. The record's encoding is canonical (fixed-width integers,
// length-prefixed strings and lists in their order, a bool only 0 or 1, texts only UTF-8), so the
// bytes read are exactly those a re-encoding of the decoded record would give; bytes after the last
// field lie outside the record and outside what is signed.
class SnapshotFileRead {
 public:
  // Every field but the output list, which stays empty (its entries are outputs()).
  const ChainSnapshot& record() const { return record_; }
  // The list as the file holds it, in file order; complete only when no recipient was refused.
  std::vector<core::UtxoEntry>& outputs() { return outputs_; }
  // The length of the file's output list.
  std::uint64_t output_count() const { return output_count_; }
  // The first recipient text of the list that is no address, with the parse failure; outputs()
  // stops before it.
  const std::optional<std::pair<std::string, core::CoreError>>& refused_recipient() const {
    return refused_recipient_;
  }
  // The record as the file holds it: the body without the bytes after its last field, which is
  // what core::to_bytes(record) would give with the outputs in place.
  core::ByteSpan record_bytes() const;
  // The signature checked against `key` as verify_snapshot_signature checks it, over the record's
  // bytes with the signature's place empty, the bytes as read: arranged in place for the check
  // and put back.
  SnapshotSignatureStatus verify_signature(const std::optional<core::PublicKey>& key);

 private:
  friend core::Result<SnapshotFileRead> read_snapshot_for_import(core::Bytes file);
  [[nodiscard]] core::Result<void> read_outputs(core::Reader& r);
  core::Bytes file_;
  ChainSnapshot record_;
  std::vector<core::UtxoEntry> outputs_;
  std::uint64_t output_count_ = 0;
  std::optional<std::pair<std::string, core::CoreError>> refused_recipient_;
  std::size_t signature_at_ = 0;  // where, in the record's bytes, the signature's length starts
  std::size_t record_end_ = 0;    // the record's length
};
// Fails as decode_snapshot_file(file) would, with the same text.
[[nodiscard]] core::Result<SnapshotFileRead> read_snapshot_for_import(core::Bytes file);

// Writes the file (replacing what the path held) and gives the bytes written, checksum
// included. The bytes go to a temporary file beside it, are synced, then renamed over the path,
// so a crash leaves either the old file or the whole new one.
[[nodiscard]] core::Result<std::uint64_t> write_snapshot_file(const ChainSnapshot& snapshot,
                                                              const std::filesystem::path& path);
// The same for a file already encoded.
[[nodiscard]] core::Result<std::uint64_t> write_snapshot_file(core::ByteSpan file,
                                                              const std::filesystem::path& path);
// The file encode_snapshot_file(snapshot, outputs, secret, outputs_written) gives, written as
// above, but streamed to the file as it is encoded, signed and checksummed instead of built whole
// in memory first: the outputs are read twice (the signature hashes its message twice over), and
// must not change meanwhile; a change is found and fails the write.
[[nodiscard]] core::Result<std::uint64_t> write_snapshot_file(
    const ChainSnapshot& snapshot, const storage::UtxoMap& outputs, const core::SecretKey* secret,
    const std::filesystem::path& path, std::uint64_t* outputs_written = nullptr);
// Reads the whole file (refused before reading when it is larger than a snapshot may be), then
// decode_snapshot_file.
[[nodiscard]] core::Result<ChainSnapshot> read_snapshot_file(const std::filesystem::path& path);
// The whole file's bytes, refused before reading as read_snapshot_file refuses them.
[[nodiscard]] core::Result<core::Bytes> read_snapshot_file_bytes(const std::filesystem::path& path);

// The first 8 bytes of the hash as 16 lower-case hex digits, as reports name a tip.
std::string short_hash_hex(const core::Hash& hash);

}  // namespace orvane::node
