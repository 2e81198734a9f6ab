// The snapshot file: its layout, the decode checks in their order, the key text rules and the
// signature over the body with the signature left out.
#include <sys/mman.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/codec/codec.h"
#include "core/crypto/sha256.h"
#include "fixtures/values.h"
#include "node/runtime/snapshot_file.h"

namespace orvane::node {
namespace {

constexpr std::string_view kHex64 =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr std::string_view kOtherHex64 =
    "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// The public half of the key of a key text, as a check is given it; none without a key.
std::optional<core::PublicKey> public_key_of(std::optional<std::string_view> text) {
  const auto key = snapshot_key_from_text(text);
  if (!key) return std::nullopt;
  return key->public_key;
}

ChainSnapshot sample_snapshot() {
  ChainSnapshot s;
  s.height = 5;
  s.tip_hash.bytes.fill(0xAB);
  s.state_root.bytes.fill(0xCD);
  s.created_at = 1'700'000'000;
  s.tip_block = {1, 2, 3};
  SnapshotUtxo utxo;
  utxo.tx_hash.bytes.fill(0x11);
  utxo.output_index = 2;
  utxo.amount_raw = core::u128{7} << 64 | 9;
  utxo.recipient = "ov1recipient";
  utxo.lock_data = {0x4C};
  utxo.is_shielded = true;
  s.utxos = {utxo, utxo};
  s.validators = {{"ov1validator", 1, 900}};
  s.governance = {0xAA};
  s.last_block_timestamp = 1'700'000'005;
  s.consensus = {0xBB, 0xBC};
  s.seen_txs = {0xEE};
  return s;
}

template <class T>
std::string error_of(const core::Result<T>& result) {
  return result ? std::string("<decoded>") : result.error().message();
}

core::Bytes with_checksum(core::Bytes body) {
  const core::Hash checksum = core::sha256(body);
  body.insert(body.begin(), checksum.bytes.begin(), checksum.bytes.end());
  return body;
}

TEST(SnapshotFileTest, FixedHeadSitsAtItsOffsetsAndChecksumCoversTheBody) {
  const ChainSnapshot s = sample_snapshot();
  const core::Bytes file = encode_snapshot_file(s);
  // 26 fields: 4+8+32+32+8 fixed, then tip_block 8+3, utxos 8 + 2*(32+4+16+8+12+8+1+1),
  // validators 8 + (8+12+8+8), governance 9, timestamp 8, staking_vault 8, applied 8,
  // contracts 8, consensus 10, five empty maps 40, signature 8, seen_txs 9, invite_devices 8,
  // then the four ledger fields of version 9, empty, 32.
  const std::uint64_t body =
      84 + 11 + (8 + 2 * 82) + (8 + 36) + 9 + 8 + 8 + 8 + 8 + 10 + 40 + 8 + 9 + 8 + 32;
  ASSERT_EQ(file.size(), 32 + body);
  EXPECT_EQ(file[32], 9);  // version, little-endian
  EXPECT_EQ(file[36], 5);  // height
  EXPECT_EQ(file[44], 0xAB);
  EXPECT_EQ(file[75], 0xAB);
  EXPECT_EQ(file[76], 0xCD);
  EXPECT_EQ(file[116], 3);  // length of tip_block
  EXPECT_EQ(file[124], 1);
  EXPECT_EQ(file[126], 3);
  const core::Hash checksum = core::sha256(core::ByteSpan(file).subspan(32));
  EXPECT_TRUE(std::equal(checksum.bytes.begin(), checksum.bytes.end(), file.begin()));
}

TEST(SnapshotFileTest, DecodeRoundTripsAndReEncodesByteForByte) {
  const ChainSnapshot s = sample_snapshot();
  const core::Bytes file = encode_snapshot_file(s);
  auto decoded = decode_snapshot_file(file);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, s);
  EXPECT_EQ(encode_snapshot_file(*decoded), file);

  // Bytes after the last field are ignored by decoding (and by the re-encoding).
  core::Bytes longer(file.begin() + 32, file.end());
  longer.push_back(0x99);
  longer.push_back(0x98);
  auto extended = decode_snapshot_file(with_checksum(longer));
  ASSERT_TRUE(extended) << extended.error().message();
  EXPECT_EQ(encode_snapshot_file(*extended), file);
}

TEST(SnapshotFileTest, DecodeChecksRunInOrderWithTheirTexts) {
  const core::Bytes good = encode_snapshot_file(sample_snapshot());
  const core::Bytes good_body(good.begin() + 32, good.end());

  core::Bytes tampered_body = good;
  tampered_body[200] ^= 1;
  core::Bytes tampered_checksum = good;
  tampered_checksum[0] ^= 1;
  core::Bytes version7 = good_body;
  version7[0] = 7;
  core::Bytes height0 = good_body;
  height0[4] = 0;
  const core::Hash empty_hash = core::sha256(core::ByteSpan());
  core::Bytes only_checksum(empty_hash.bytes.begin(), empty_hash.bytes.end());
  // Cut inside the utxo list, checksum recomputed: the decoder's own text comes through.
  core::Bytes cut(good_body.begin(), good_body.begin() + 150);

  struct Case {
    const char* name;
    core::Bytes input;
    std::string error;
  };
  const Case cases[] = {
      {"31 bytes", core::Bytes(31, 0), "snapshot truncated (missing checksum)"},
      {"empty", core::Bytes(), "snapshot truncated (missing checksum)"},
      {"checksum of nothing", only_checksum, "io error: unexpected end of file"},
      {"tampered body", tampered_body, "snapshot checksum mismatch (corrupted or tampered file)"},
      {"tampered checksum", tampered_checksum,
       "snapshot checksum mismatch (corrupted or tampered file)"},
      {"cut body", with_checksum(cut), "io error: unexpected end of file"},
      {"version 7", with_checksum(version7), "unsupported snapshot version 7"},
      {"height 0", with_checksum(height0), "snapshot height must be non-zero"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(decode_snapshot_file(c.input)), c.error) << c.name;
  }
}

TEST(SnapshotFileTest, HostileLengthsFailWithoutAllocating) {
  // A tip_block claiming 2^63 bytes and a utxo list claiming 2^60 entries, checksum valid.
  core::Bytes body = encode_snapshot_file(sample_snapshot());
  body.erase(body.begin(), body.begin() + 32);
  core::Bytes huge_block = body;
  huge_block[84 + 7] = 0x80;
  EXPECT_EQ(error_of(decode_snapshot_file(with_checksum(huge_block))),
            "io error: unexpected end of file");
  core::Bytes huge_list = body;
  huge_list[84 + 11 + 7] = 0x10;
  // The list's elements run out of input (here in a recipient text, whose error is "io error: ").
  EXPECT_TRUE(error_of(decode_snapshot_file(with_checksum(huge_list))).starts_with("io error: "));
}

TEST(SnapshotFileTest, MoreThanFourGibibytesIsRefusedBeforeItIsRead) {
  // Reserved, never touched: the size check comes before the checksum reads a byte.
  const std::size_t size = kMaxSnapshotFileBytes + 1;
  void* region =
      ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  const auto result =
      decode_snapshot_file(core::ByteSpan(static_cast<const std::uint8_t*>(region), size));
  ::munmap(region, size);
  EXPECT_EQ(error_of(result), "snapshot too large (4294967297 bytes)");
}

TEST(SnapshotKeyTest, KeyTextRules) {
  const auto base = snapshot_key_from_text(kHex64);
  ASSERT_TRUE(base.has_value());
  const std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  EXPECT_EQ(snapshot_key_from_text(upper), base);
  EXPECT_EQ(snapshot_key_from_text("0x0x" + std::string(kHex64)), base);
  EXPECT_EQ(snapshot_key_from_text(" \t0x" + std::string(kHex64) + "\n"), base);
  EXPECT_EQ(snapshot_key_from_text(std::string(kHex64) + std::string(kOtherHex64)), base);
  EXPECT_NE(snapshot_key_from_text(kOtherHex64), base);

  EXPECT_FALSE(snapshot_key_from_text("0X" + std::string(kHex64)));
  EXPECT_FALSE(snapshot_key_from_text(kHex64.substr(0, 63)));
  EXPECT_FALSE(snapshot_key_from_text(kHex64.substr(0, 62)));  // 31 bytes
  EXPECT_FALSE(snapshot_key_from_text(""));
  EXPECT_FALSE(snapshot_key_from_text("zz" + std::string(kHex64.substr(2))));
  EXPECT_FALSE(snapshot_key_from_text(std::nullopt));
}

TEST(SnapshotSignatureTest, SignatureCoversEverythingButItself) {
  const auto key = public_key_of(kHex64);
  ChainSnapshot s = sample_snapshot();
  EXPECT_EQ(verify_snapshot_signature(s, key), SnapshotSignatureStatus::Invalid);  // unsigned

  const core::Bytes unsigned_body = core::to_bytes(s);
  EXPECT_EQ(s.signing_bytes(), unsigned_body);
  sign_snapshot(s, snapshot_key_from_text(kHex64)->secret);
  ASSERT_EQ(s.signature.size(), 64u);
  EXPECT_EQ(s.signing_bytes(), unsigned_body);
  EXPECT_EQ(verify_snapshot_signature(s, key), SnapshotSignatureStatus::Valid);

  // The signature survives the file round trip, and a changed field breaks it.
  auto decoded = decode_snapshot_file(encode_snapshot_file(s));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(verify_snapshot_signature(*decoded, key), SnapshotSignatureStatus::Valid);
  decoded->last_block_timestamp += 1;
  EXPECT_EQ(verify_snapshot_signature(*decoded, key), SnapshotSignatureStatus::Invalid);

  ChainSnapshot short_sig = s;
  short_sig.signature.pop_back();
  EXPECT_EQ(verify_snapshot_signature(short_sig, key), SnapshotSignatureStatus::Invalid);
  ChainSnapshot long_sig = s;
  long_sig.signature.push_back(0);
  EXPECT_EQ(verify_snapshot_signature(long_sig, key), SnapshotSignatureStatus::Invalid);

  EXPECT_EQ(verify_snapshot_signature(s, public_key_of(kOtherHex64)),
            SnapshotSignatureStatus::Invalid);
  // An unusable text is no key, never a fallback.
  EXPECT_EQ(verify_snapshot_signature(s, public_key_of(kHex64.substr(1))),
            SnapshotSignatureStatus::NoKey);
  EXPECT_EQ(verify_snapshot_signature(s, std::nullopt), SnapshotSignatureStatus::NoKey);
}

// The reader an import uses decides every file as the decoder does: each single-bit change of a
// signed file (checksum made good again, or left stale) and each cut of it is refused with the
// decoder's text, or read to the decoder's record, the same record bytes, the same outputs and the
// same signature verdict, the signature checked over the file's own bytes rather than over a
// re-encoding.
TEST(SnapshotFileTest, ReadingForImportDecidesEveryFileAsDecodingDoes) {
  const auto key = public_key_of(kHex64);
  ChainSnapshot s = sample_snapshot();
  s.utxos[0].recipient = fixtures::account(0x31).to_string();
  s.utxos[1].recipient = fixtures::contract_at(0x32).to_string();
  s.utxos[1].output_index = 3;
  s.utxos[1].is_shielded = false;
  s.engine_ledgers = {0x51, 0x52};
  s.stake_ledger = {0x53};
  sign_snapshot(s, snapshot_key_from_text(kHex64)->secret);
  const core::Bytes file = encode_snapshot_file(s);
  core::Bytes body(file.begin() + 32, file.end());
  core::Bytes trailing = body;
  trailing.push_back(0x99);

  std::size_t valid_reads = 0;
  const auto compare_file = [&](const core::Bytes& input, const std::string& name) {
    const auto decoded = decode_snapshot_file(input);
    auto read = read_snapshot_for_import(input);
    ASSERT_EQ(error_of(read), error_of(decoded)) << name;
    if (!decoded) return;
    ChainSnapshot without_outputs = *decoded;
    without_outputs.utxos.clear();
    EXPECT_EQ(read->record(), without_outputs) << name;
    const core::Bytes record = core::to_bytes(*decoded);
    EXPECT_EQ(core::Bytes(read->record_bytes().begin(), read->record_bytes().end()), record)
        << name;
    EXPECT_EQ(read->output_count(), decoded->utxos.size()) << name;
    std::size_t next = 0;
    for (const SnapshotUtxo& u : decoded->utxos) {
      auto recipient = core::Address::from_str(u.recipient);
      if (!recipient) {
        ASSERT_TRUE(read->refused_recipient().has_value()) << name;
        EXPECT_EQ(read->refused_recipient()->first, u.recipient) << name;
        EXPECT_EQ(read->refused_recipient()->second.message(), recipient.error().message()) << name;
        break;
      }
      ASSERT_LT(next, read->outputs().size()) << name;
      EXPECT_EQ(read->outputs()[next],
                (core::UtxoEntry{u.tx_hash, u.output_index, core::Amount{u.amount_raw}, *recipient,
                                 u.lock_data, false, u.is_shielded}))
          << name;
      ++next;
    }
    if (!read->refused_recipient()) {
      EXPECT_EQ(next, read->outputs().size()) << name;
    }
    const SnapshotSignatureStatus verdict = read->verify_signature(key);
    EXPECT_EQ(verdict, verify_snapshot_signature(*decoded, key)) << name;
    if (verdict == SnapshotSignatureStatus::Valid) ++valid_reads;
    // The check arranged the bytes in place; they are back as they were.
    EXPECT_EQ(core::Bytes(read->record_bytes().begin(), read->record_bytes().end()), record)
        << name;
  };
  const auto compare = [&](const core::Bytes& variant, const std::string& name) {
    compare_file(with_checksum(variant), name);
  };

  compare(body, "as written");
  compare(trailing, "bytes after the last field");
  EXPECT_EQ(valid_reads, 2u);
  for (std::size_t at = 0; at < trailing.size(); ++at) {
    for (int bit : {0, 7}) {
      core::Bytes flipped = trailing;
      flipped[at] ^= static_cast<std::uint8_t>(1 << bit);
      compare(flipped, "bit " + std::to_string(bit) + " of byte " + std::to_string(at));
      // With the checksum of the file before the change: refused for it, however the body reads.
      core::Bytes stale = with_checksum(trailing);
      stale[32 + at] ^= static_cast<std::uint8_t>(1 << bit);
      compare_file(stale,
                   "stale checksum, bit " + std::to_string(bit) + " of byte " + std::to_string(at));
    }
    compare(core::Bytes(body.begin(),
                        body.begin() + static_cast<std::ptrdiff_t>(std::min(at, body.size()))),
            "cut at " + std::to_string(at));
  }
}

TEST(SnapshotFileTest, WriteThenReadGivesTheSnapshotAndFileSystemErrorsAreTexts) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("snapshot_file_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const ChainSnapshot s = sample_snapshot();
  const auto path = dir / "chain.snap";
  { std::ofstream(path) << "an older, longer file that the write replaces whole"; }
  auto written = write_snapshot_file(s, path);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, std::filesystem::file_size(path));
  EXPECT_EQ(*written, encode_snapshot_file(s).size());
  EXPECT_FALSE(std::filesystem::exists(dir / "chain.snap.partial"));
  auto read = read_snapshot_file(path);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, s);

  auto missing = read_snapshot_file(dir / "absent.snap");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  auto unwritable = write_snapshot_file(s, dir / "no" / "such" / "dir.snap");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message(), "No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::node
