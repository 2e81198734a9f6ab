// Snapshot export and import: the failures of each with their texts, a refused import that changes
// nothing, and an export that a second node imports into the same state.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/chunk_relay.h"
#include "core/crypto/sha256.h"
#include "fixtures/log_capture.h"
#include "node/runtime/detail/streamed_snapshot.h"
#include "node/runtime/snapshot_column.h"
#include "node/runtime/snapshot_ledgers.h"
#include "node/runtime/snapshot_transfer.h"
#include "rpc/rpc_state.h"
#include "runtime_fixture.h"
#include "storage/persistence.h"
#include "storage/storage.h"

namespace orvane::node {
namespace {

using namespace orvane::node::testing;

constexpr const char* kKey = "0x0x00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kForeignKey =
    "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
constexpr std::string_view kSignatureText =
    "snapshot signature missing or invalid (unsigned snapshots are rejected by default; set the "
    "same ORVANE_SNAPSHOT_SECRET on exporter and importer to use a network-specific key)";

// The file an export of AnExportOfAFixedStateIsTheFileItHasAlwaysBeen's state gives.
constexpr std::size_t kPinnedFileBytes = 43'823;
constexpr std::string_view kPinnedFileDigest =
    "0x7c056b4f88c0db814990d73ad6efaa05127ee6f9f130e145b760d774d72997ce";

// The operator's key of a key text, as the daemon makes it; none for no text.
std::optional<core::Keypair> key_of(const char* text) {
  return snapshot_key_from_text(text ? std::optional<std::string_view>(text) : std::nullopt);
}

// A runtime over a store of its own, with a chain state attached to it.
struct Node : StoredRuntime {
  explicit Node(const std::string& name) : StoredRuntime("runtime-snapshot-" + name) {}
};

// The import a node runs on a file: the record's file read for import and imported, or the
// reader's refusal.
core::Result<void> import_file_of(NodeRuntime& runtime, const ChainSnapshot& s) {
  auto read = read_snapshot_for_import(encode_snapshot_file(s));
  if (!read) return core::fail(read.error());
  return import_snapshot(runtime, *read);
}
// The same file through the record: decoded, then imported.
core::Result<void> import_decoded_file_of(NodeRuntime& runtime, const ChainSnapshot& s) {
  auto decoded = decode_snapshot_file(encode_snapshot_file(s));
  if (!decoded) return core::fail(decoded.error());
  return import_snapshot(runtime, *decoded);
}

std::string outcome(const core::Result<void>& result) {
  return result ? std::string("<imported>") : result.error().message();
}

struct SnapshotTransfer : ::testing::Test {
  void SetUp() override {
    set_key(kKey);
    // Three stored blocks, two outputs, two validator registrations, some activity state.
    core::Block block = core::Block::genesis();
    for (int i = 0; i < 3; ++i) {
      block = child_of(block, static_cast<std::uint64_t>(i));
      ASSERT_TRUE(source.runtime.chain_state->put_block(block).has_value());
    }
    tip = block;
    auto& state = *source.runtime.chain_state;
    place_output(state, 0x21, 0, fixtures::account(0x31), 5 * kCoin);
    place_output(state, 0x22, 1, fixtures::account(0x32), 7 * kCoin, "LOCK");
    state.state_root.bytes.fill(0x5A);
    state.height = 3;
    state.seen_txs.insert(fixtures::filled_hash(0x77));
    state.pending_step_unlocks[fixtures::account(0x33)] = 9;
    source.runtime.consensus.register_validator(fixtures::account(0x41), 900, 1);
    source.runtime.consensus.register_validator(fixtures::account(0x40), 800, 2);
    source.runtime.consensus.last_block_timestamp = tip.header.timestamp;
    source.runtime.height = 3;
    source.runtime.tip_hash = tip.header.hash();
  }
  // Both nodes run with the key of `text`.
  void set_key(const char* text) {
    source.runtime.snapshot_key = key_of(text);
    target.runtime.snapshot_key = key_of(text);
  }

  ChainSnapshot exported() {
    auto snapshot = export_snapshot(source.runtime);
    EXPECT_TRUE(snapshot.has_value()) << snapshot.error().message();
    return snapshot.value_or(ChainSnapshot{});
  }

  Node source{"source"};
  Node target{"target"};
  core::Block tip;
};

TEST_F(SnapshotTransfer, ExportFailures) {
  NodeRuntime bare = make_runtime();
  auto no_state = export_snapshot(bare);
  ASSERT_FALSE(no_state);
  EXPECT_EQ(no_state.error().message(), "chain state not initialized");

  bare.chain_state.emplace();
  auto empty = export_snapshot(bare);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "chain is empty (height 0); nothing to snapshot");

  source.runtime.height = 4;
  auto missing = export_snapshot(source.runtime);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot locate canonical tip block at height 4");
}

TEST_F(SnapshotTransfer, ExportCarriesTheLiveState) {
  const ChainSnapshot s = exported();
  EXPECT_EQ(s.version, 9u);
  EXPECT_EQ(s.height, 3u);
  EXPECT_EQ(s.tip_hash, tip.header.hash());
  EXPECT_EQ(s.tip_block, tip.to_bytes());
  EXPECT_EQ(s.created_at, source.runtime.clock());
  ASSERT_EQ(s.utxos.size(), 2u);
  EXPECT_EQ(s.utxos[1].recipient, fixtures::account(0x32).to_string());
  EXPECT_EQ(s.utxos[1].lock_data, core::Bytes({'L', 'O', 'C', 'K'}));
  ASSERT_EQ(s.validators.size(), 2u);  // address order, weight always 1
  EXPECT_EQ(s.validators[0].address, fixtures::account(0x40).to_string());
  EXPECT_EQ(s.validators[0].weight, 1u);
  EXPECT_EQ(s.validators[0].expiry_height, 800u);
  EXPECT_TRUE(s.applied_stakes.empty());
  EXPECT_EQ(s.signature.size(), 64u);
  EXPECT_EQ(verify_snapshot_signature(s, key_of(kKey)->public_key), SnapshotSignatureStatus::Valid);
}

TEST_F(SnapshotTransfer, ExportThenImportRoundTrips) {
  const auto file = source.dir / "chain.snap";
  auto report = export_snapshot_to_file(source.runtime, file);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  const ChainSnapshot s = exported();
  EXPECT_EQ(*report, "Snapshot exported: height 3, tip 0x" + short_hash_hex(s.tip_hash) +
                         ", 2 UTXOs, 2 validators, " +
                         std::to_string(std::filesystem::file_size(file)) + " bytes -> " +
                         file.string());
  EXPECT_EQ(short_hash_hex(s.tip_hash).size(), 16u);

  fixtures::LogCapture log({runtime_logger()});
  auto imported = import_snapshot_file(target.runtime, file);
  ASSERT_TRUE(imported.has_value()) << imported.error().message();
  EXPECT_EQ(*imported, "Imported snapshot from " + file.string() + ": height 3, tip 0x" +
                           short_hash_hex(s.tip_hash));
  EXPECT_TRUE(log.contains("Imported chain snapshot: height 3 tip 0x" + short_hash_hex(s.tip_hash) +
                           " (2 UTXOs, 2 validators)"));

  NodeRuntime& r = target.runtime;
  EXPECT_EQ(r.height, 3u);
  EXPECT_EQ(r.tip_hash, tip.header.hash());
  EXPECT_TRUE(r.snapshot_node);
  EXPECT_EQ(r.snapshot_anchor_height, 3u);
  EXPECT_EQ(r.anchor_utxos, source.runtime.chain_state->unspent_utxos());
  EXPECT_EQ(r.chain_state->unspent_utxos(), source.runtime.chain_state->unspent_utxos());
  EXPECT_EQ(r.chain_state->seen_txs, source.runtime.chain_state->seen_txs);
  EXPECT_EQ(r.chain_state->pending_step_unlocks, source.runtime.chain_state->pending_step_unlocks);
  EXPECT_EQ(r.consensus.snapshot_validators(), source.runtime.consensus.snapshot_validators());
  EXPECT_EQ(r.block_tree->tip_hash(), tip.header.hash());
  EXPECT_EQ(r.stake_anchor.height, 3u);
  EXPECT_EQ(r.rpc->chain_height->read([](std::uint64_t h) { return h; }), 3u);

  // The importer exports what it imported: the same body, byte for byte.
  auto again = export_snapshot(r);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(encode_snapshot_file(*again), encode_snapshot_file(s));

  // The snapshot column holds the anchor in one 48-byte tip record.
  auto tip_record = r.store->tree_get(
      storage::kSnapshotTree, core::ByteSpan(reinterpret_cast<const std::uint8_t*>("tip"), 3));
  ASSERT_TRUE(tip_record.has_value());
  ASSERT_TRUE(tip_record->has_value());
  ASSERT_EQ((*tip_record)->size(), 48u);
  EXPECT_EQ((**tip_record)[0], 3);
  const core::Hash tip_hash = tip.header.hash();
  EXPECT_TRUE(std::equal(tip_hash.bytes.begin(), tip_hash.bytes.end(), (*tip_record)->begin() + 8));
}

// The file export writes the outputs from the chain state itself: each kind of entry and of
// recipient text must come out as the record writes it, signed or not.
TEST_F(SnapshotTransfer, TheFileExportWritesTheRecordsBytesForEveryKindOfOutput) {
  auto& state = *source.runtime.chain_state;
  core::AddressPayload payload;
  payload.fill(0x3C);
  place_output(state, 0x23, 0, fixtures::contract_at(0x34), 3 * kCoin);
  place_output(state, 0x23, 1, core::Address::make(payload, 0x02), 4 * kCoin, "LOCK-LONGER");
  place_output(state, 0x23, 2, core::Address::make(payload, 0x04), 1);
  const auto shielded = place_output(state, 0x24, 7, fixtures::account(0x35), 2 * kCoin);
  state.utxos.at(shielded).is_shielded = true;
  const auto spent = place_output(state, 0x25, 0, fixtures::account(0x36), kCoin);
  state.utxos.at(spent).spent = true;

  for (const char* key : {kKey, static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(key ? "signed" : "unsigned");
    set_key(key);
    const ChainSnapshot record = exported();
    auto file = export_snapshot_file(source.runtime);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(file->file, encode_snapshot_file(record));
    EXPECT_EQ(file->outputs, 6u);  // the spent entry is left out
    EXPECT_EQ(record.utxos.size(), 6u);
    EXPECT_EQ(file->validators, 2u);
    EXPECT_EQ(file->is_signed, key != nullptr);
    EXPECT_EQ(file->height, 3u);
    EXPECT_EQ(file->tip_hash, tip.header.hash());
  }
}

// The export streams its file to disk while encoding, signing and checksumming it; what lands on
// disk must be the file the record gives, whose signature is libcrypto's one-shot signature of the
// record's signing bytes. The large state crosses many of the stream's chunks on both sides of the
// signature, and holds an output whose lock data alone is larger than a chunk.
TEST_F(SnapshotTransfer, TheExportedFileIsTheRecordsFileByteForByte) {
  for (bool large : {false, true}) {
    if (large) {
      auto& state = *source.runtime.chain_state;
      for (std::uint32_t i = 0; i < 6'000; ++i) {
        const auto kind = static_cast<std::uint8_t>(i % 3);
        const core::Address owner = kind == 0 ? fixtures::account(static_cast<std::uint8_t>(i))
                                    : kind == 1
                                        ? fixtures::contract_at(static_cast<std::uint8_t>(i))
                                        : core::Address::make(core::AddressPayload{}, 0x02);
        const auto point = place_output(state, 0x60, i, owner, i + 1, i % 7 == 0 ? "LOCK" : "");
        if (i % 11 == 0) state.utxos.at(point).spent = true;
      }
      place_output(state, 0x61, 0, fixtures::account(0x39), 1, std::string(300'000, 'L'));
      for (int i = 0; i < 20'000; ++i) {
        core::Hash h;
        for (int b = 0; b < 4; ++b) h.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
        state.seen_txs.insert(h);  // after the signature
      }
    }
    for (const char* key : {kKey, static_cast<const char*>(nullptr)}) {
      SCOPED_TRACE(::testing::Message()
                   << (large ? "large, " : "small, ") << (key ? "signed" : "unsigned"));
      set_key(key);
      const ChainSnapshot record = exported();
      EXPECT_EQ(record.signature.size(), key ? 64u : 0u);
      const auto path = source.dir / "streamed.snap";
      auto report = export_snapshot_to_file(source.runtime, path);
      ASSERT_TRUE(report.has_value()) << report.error().message();
      auto on_disk = read_snapshot_file_bytes(path);
      ASSERT_TRUE(on_disk.has_value());
      const core::Bytes expected = encode_snapshot_file(record);
      EXPECT_EQ(on_disk->size(), expected.size());
      EXPECT_TRUE(*on_disk == expected);
      EXPECT_NE(report->find(std::to_string(expected.size()) + " bytes"), std::string::npos);
      EXPECT_NE(report->find(std::to_string(record.utxos.size()) + " UTXOs"), std::string::npos);
      EXPECT_FALSE(std::filesystem::exists(path.string() + ".partial"));
    }
  }
}

// The bytes of an export are what peers and files carry and what signatures cover: an export of a
// fixed state is the file this node has always written for it, digest and length alike, and a node
// that imports it exports the same file again.
TEST_F(SnapshotTransfer, AnExportOfAFixedStateIsTheFileItHasAlwaysBeen) {
  auto& state = *source.runtime.chain_state;
  for (std::uint32_t i = 0; i < 300; ++i) {
    const auto point =
        place_output(state, 0x50, i, fixtures::account(static_cast<std::uint8_t>(i % 7)), i + 1,
                     i % 5 == 0 ? "LOCK" : "");
    if (i % 9 == 0) state.utxos.at(point).spent = true;
  }
  const auto path = source.dir / "pinned.snap";
  ASSERT_TRUE(export_snapshot_to_file(source.runtime, path).has_value());
  auto bytes = read_snapshot_file_bytes(path);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), kPinnedFileBytes);
  EXPECT_EQ(core::sha256(*bytes).to_string(), kPinnedFileDigest);

  auto read = read_snapshot_for_import(core::Bytes(*bytes));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_TRUE(import_snapshot(target.runtime, *read).has_value());
  EXPECT_EQ(target.runtime.anchor_utxos, state.unspent_utxos());
  const auto again = target.dir / "again.snap";
  ASSERT_TRUE(export_snapshot_to_file(target.runtime, again).has_value());
  EXPECT_EQ(read_snapshot_file_bytes(again).value_or(core::Bytes{}), *bytes);
}

// Each of the nine activity and step maps travels in a place of its own, in the byte form the file
// has always given it: five byte strings of the record before the signature, the invite devices
// after it, and the other three in the chain-state extras. One map at a time holds an entry, so a
// map written into another's place, or in another form, shows; an importer holds it again, and a
// byte string of it that does not decode is named in the warning and starts empty.
TEST_F(SnapshotTransfer, EachActivityMapTravelsInItsOwnPlaceAndComesBack) {
  const core::Hash id = fixtures::filled_hash(0x61);
  const core::Address who = fixtures::account(0x62);
  struct Case {
    const char* name;
    std::function<void(storage::ChainState&)> fill;
    core::Bytes ChainSnapshot::*blob;  // the record's byte string it travels in; none: the extras
  };
  const std::vector<Case> cases = {
      {"pending_step_unlocks", [&](auto& st) { st.pending_step_unlocks[who] = 9; },
       &ChainSnapshot::pending_step_unlocks},
      {"activity_ledger", [&](auto& st) { st.activity_ledger.credit(who, 40, 2); },
       &ChainSnapshot::activity_ledger},
      {"activity_action_counts",
       [&](auto& st) {
         st.activity_action_counts[core::ActivityActionKey{who, 2, 1}] = 3;
       },
       &ChainSnapshot::activity_action_counts},
      {"activity_report_credited", [&](auto& st) { st.activity_report_credited[id] = 5; },
       &ChainSnapshot::activity_report_credited},
      {"step_device_day",
       [&](auto& st) {
         st.step_device_day.insert({"device-1", 2});
       },
       &ChainSnapshot::step_device_day},
      {"applied_step_keys",
       [&](auto& st) {
         st.applied_step_keys[id] = {"device-1", 2};
       },
       nullptr},
      {"invite_devices", [&](auto& st) { st.invite_devices.insert("invite-1"); },
       &ChainSnapshot::invite_devices},
      {"applied_invite_devices", [&](auto& st) { st.applied_invite_devices[id] = "invite-1"; },
       nullptr},
      {"reward_unlock_deductions", [&](auto& st) { st.reward_unlock_deductions[id] = 7; }, nullptr},
  };
  auto& state = *source.runtime.chain_state;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.replace_activity_maps({});
    c.fill(state);
    const ChainSnapshot s = exported();
    EXPECT_EQ(s.pending_step_unlocks, core::encode_address_amount_map(state.pending_step_unlocks));
    EXPECT_EQ(s.activity_ledger, core::encode_activity_ledger(state.activity_ledger));
    EXPECT_EQ(s.activity_action_counts,
              core::encode_activity_action_counts(state.activity_action_counts));
    EXPECT_EQ(s.activity_report_credited,
              core::encode_hash_u64_map(state.activity_report_credited));
    EXPECT_EQ(s.step_device_day, storage::encode_step_device_day(state.step_device_day));
    EXPECT_EQ(s.invite_devices, core::encode_invite_devices(state.invite_devices));
    auto extras = decode_chain_state_extras(s.chain_state_extras);
    ASSERT_TRUE(extras.has_value()) << extras.error().message();
    EXPECT_EQ(extras->applied_step_keys, state.applied_step_keys);
    EXPECT_EQ(extras->applied_invite_devices, state.applied_invite_devices);
    EXPECT_EQ(extras->reward_unlock_deductions, state.reward_unlock_deductions);
    EXPECT_EQ(encode_chain_state_extras(*extras), s.chain_state_extras);

    Node importer{std::string("activity-") + c.name};
    importer.runtime.snapshot_key = key_of(kKey);
    const core::Result<void> imported = import_file_of(importer.runtime, s);
    ASSERT_TRUE(imported.has_value()) << imported.error().message();
    EXPECT_TRUE(static_cast<const storage::ActivityMaps&>(*importer.runtime.chain_state) ==
                static_cast<const storage::ActivityMaps&>(state));
    if (c.blob == nullptr) continue;
    ChainSnapshot broken = s;
    broken.*c.blob = {0x01};
    sign_snapshot(broken, key_of(kKey)->secret);
    Node refusing{std::string("activity-broken-") + c.name};
    refusing.runtime.snapshot_key = key_of(kKey);
    fixtures::LogCapture log({runtime_logger()});
    ASSERT_TRUE(import_file_of(refusing.runtime, broken).has_value());
    EXPECT_TRUE(
        log.contains(std::string("Snapshot ") + c.name + " blob failed to decode; starting empty"));
    EXPECT_TRUE(static_cast<const storage::ActivityMaps&>(*refusing.runtime.chain_state) ==
                storage::ActivityMaps{});
  }
}

// A signed streamed file is read twice: the run before the signature back from the file, the run
// after it from the source again. Should the second reading differ from the first (another hand
// changed the file meanwhile, or the source said otherwise), a signature would give the key away
// to whoever saw both; instead the write fails, and the path keeps what it held.
TEST_F(SnapshotTransfer, AStreamedBodyThatChangesBetweenItsPassesIsNeitherSignedNorWritten) {
  const auto path = source.dir / "changing.snap";
  ASSERT_TRUE(write_snapshot_file(core::Bytes{1, 2, 3}, path).has_value());
  const core::SecretKey secret = key_of(kKey)->secret;
  for (const bool file_changed : {true, false}) {
    SCOPED_TRACE(file_changed ? "the file changed" : "the source changed");
    int before_calls = 0;
    int after_calls = 0;
    const detail::SnapshotBodySource body{
        [&](core::ChunkRelay& out) {
          ++before_calls;
          out.put(core::Bytes(3 * core::ChunkRelay::kChunkBytes, 0x11));
        },
        [&](core::ChunkRelay& out, std::optional<core::ByteSpan> signature) {
          ++after_calls;
          if (after_calls == 1 && file_changed) {
            // The run before the signature is in the file by now.
            std::fstream partial(path.string() + ".partial",
                                 std::ios::in | std::ios::out | std::ios::binary);
            partial.seekp(static_cast<std::streamoff>(kSnapshotChecksumBytes +
                                                      core::ChunkRelay::kChunkBytes));
            partial.put(0x12);
            ASSERT_TRUE(partial.good());
          }
          out.put(signature.value_or(core::ByteSpan{}));
          core::Bytes run(1000, 0x22);
          if (after_calls == 2 && !file_changed) run.back() = 0x23;
          out.put(run);
        }};
    auto written = detail::write_streamed_snapshot(path, body, &secret);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), "the snapshot changed while it was signed");
    EXPECT_EQ(before_calls, 1);
    EXPECT_EQ(after_calls, 2);  // never a third time, for the file
    EXPECT_EQ(read_snapshot_file_bytes(path).value_or(core::Bytes{}), (core::Bytes{1, 2, 3}));
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".partial"));
  }
}

// A list that another writer left out of output order, or with an output named twice, installs
// as the output map holds it (the later entry wins), and the anchor list follows the map.
TEST_F(SnapshotTransfer, AnImportedListOutOfOrderInstallsInOutputOrder) {
  auto& state = *source.runtime.chain_state;
  place_output(state, 0x20, 4, fixtures::account(0x37), 11);
  ChainSnapshot s = exported();
  ASSERT_EQ(s.utxos.size(), 3u);
  std::ranges::reverse(s.utxos);
  SnapshotUtxo again = s.utxos.back();
  again.amount_raw = 12345;
  s.utxos.push_back(again);
  sign_snapshot(s, key_of(kKey)->secret);
  std::vector<core::UtxoEntry> expected = source.runtime.chain_state->unspent_utxos();
  ASSERT_EQ(expected.front().tx_hash, fixtures::filled_hash(0x20));
  expected.front().amount = core::Amount{12345};

  Node from_file{"target-file"};
  from_file.runtime.snapshot_key = key_of(kKey);
  ASSERT_TRUE(import_snapshot(target.runtime, s).has_value());
  ASSERT_TRUE(import_file_of(from_file.runtime, s).has_value());
  for (NodeRuntime* r : {&target.runtime, &from_file.runtime}) {
    SCOPED_TRACE(r == &target.runtime ? "from the record" : "from its file");
    EXPECT_EQ(r->chain_state->unspent_utxos(), expected);
    EXPECT_EQ(r->anchor_utxos, expected);
    // The column a restart reads keeps the same list, and the record as the file holds it.
    auto column = r->store->tree_get(
        storage::kSnapshotTree, core::ByteSpan(reinterpret_cast<const std::uint8_t*>("utxos"), 5));
    ASSERT_TRUE(column.has_value() && column->has_value());
    EXPECT_EQ(core::decode_utxo_list(**column), expected);
    auto anchor = r->store->tree_get(
        storage::kSnapshotTree, core::ByteSpan(reinterpret_cast<const std::uint8_t*>("anchor"), 6));
    ASSERT_TRUE(anchor.has_value() && anchor->has_value());
    EXPECT_EQ(**anchor, core::to_bytes(s));
  }
}

TEST_F(SnapshotTransfer, UnsignedExportIsWrittenWithAWarningAndRefusedOnImport) {
  set_key("abc");  // odd: no key
  const auto file = source.dir / "unsigned.snap";
  fixtures::LogCapture log({runtime_logger()});
  auto report = export_snapshot_to_file(source.runtime, file);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_NE(report->find("UNSIGNED"), std::string::npos);
  EXPECT_NE(report->find("peers will refuse it"), std::string::npos);
  EXPECT_EQ(log.warnings().size(), 1u);
  ASSERT_TRUE(std::filesystem::exists(file));

  set_key(kKey);
  auto imported = import_snapshot_file(target.runtime, file);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message(), kSignatureText);
}

TEST_F(SnapshotTransfer, RefusedImportsNameTheirCheckAndChangeNothing) {
  target.runtime.chain_state->height = 1;
  place_output(*target.runtime.chain_state, 0x99, 0, fixtures::account(0x50), kCoin);
  const ChainSnapshot good = exported();
  auto resigned = [](ChainSnapshot s) {
    sign_snapshot(s, key_of(kKey)->secret);
    return s;
  };
  ChainSnapshot version7 = good;
  version7.version = 7;
  ChainSnapshot height0 = good;
  height0.height = 0;
  ChainSnapshot unsigned_snapshot = good;
  unsigned_snapshot.signature.clear();
  ChainSnapshot bad_block = good;
  bad_block.tip_block = {1, 2, 3};
  ChainSnapshot high_block = good;
  high_block.height = 2;
  ChainSnapshot other_hash = good;
  other_hash.tip_hash.bytes[0] ^= 1;
  ChainSnapshot bad_address = good;
  bad_address.utxos[1].recipient = "ov1nothex";
  ChainSnapshot bad_contracts = good;
  bad_contracts.contracts = {0xFF};

  struct Case {
    const char* name;
    ChainSnapshot snapshot;
    std::string prefix;  // the message, or its start where the decoder's text follows
  };
  const Case cases[] = {
      {"version", resigned(version7), "unsupported snapshot version 7"},
      {"height", resigned(height0), "refusing to import an empty snapshot (height 0)"},
      {"unsigned", unsigned_snapshot, std::string(kSignatureText)},
      {"tampered after signing", bad_block, std::string(kSignatureText)},
      {"tip block", resigned(bad_block), "invalid tip block in snapshot: "},
      {"tip height", resigned(high_block), "tip block height 3 != snapshot height 2"},
      {"tip hash", resigned(other_hash), "tip block hash mismatch in snapshot"},
      {"address", resigned(bad_address), "invalid snapshot address ov1nothex: "},
      {"contracts", resigned(bad_contracts), "invalid contract blob in snapshot: "},
  };
  const auto before = target.runtime.chain_state->unspent_utxos();
  const auto unchanged = [&](const std::string& name) {
    EXPECT_EQ(target.runtime.height, 0u) << name;
    EXPECT_FALSE(target.runtime.snapshot_node) << name;
    EXPECT_EQ(target.runtime.chain_state->height, 1u) << name;
    EXPECT_EQ(target.runtime.chain_state->unspent_utxos(), before) << name;
    EXPECT_FALSE(target.runtime.chain_state->get_block(3).has_value()) << name;
  };
  for (const Case& c : cases) {
    auto result = import_snapshot(target.runtime, c.snapshot);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message().substr(0, c.prefix.size()), c.prefix) << c.name;
    unchanged(c.name);
    // Read from its file, the snapshot is refused as the decoded file is, by the same check.
    const std::string by_file = outcome(import_file_of(target.runtime, c.snapshot));
    EXPECT_EQ(by_file, outcome(import_decoded_file_of(target.runtime, c.snapshot))) << c.name;
    EXPECT_NE(by_file, "<imported>") << c.name;
    unchanged(std::string(c.name) + " from its file");
  }

  set_key(kForeignKey);
  auto foreign = import_snapshot(target.runtime, good);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), kSignatureText);
  EXPECT_EQ(outcome(import_file_of(target.runtime, good)), kSignatureText);
  unchanged("foreign key");

  NodeRuntime bare = make_runtime();
  bare.snapshot_key = key_of(kKey);
  auto no_state = import_snapshot(bare, good);
  ASSERT_FALSE(no_state);
  EXPECT_EQ(no_state.error().message(), "chain state not initialized");
}

TEST_F(SnapshotTransfer, UndecodableBlobsWarnAndBadValidatorTextsAreSkipped) {
  ChainSnapshot s = exported();
  s.validators.push_back(SnapshotValidator{"not an address", 1, 5});
  s.seen_txs = {0x01};
  s.governance = {0x01};
  s.staking_vault = {0x01};
  s.contracts.clear();
  sign_snapshot(s, key_of(kKey)->secret);
  fixtures::LogCapture log({runtime_logger()});
  ASSERT_TRUE(import_snapshot(target.runtime, s).has_value());
  EXPECT_TRUE(log.contains("Snapshot seen_txs blob failed to decode; starting empty"));
  EXPECT_TRUE(log.contains("Snapshot governance blob failed to decode; using empty ledger"));
  EXPECT_TRUE(log.contains("Snapshot staking vault failed to decode; starting empty"));
  EXPECT_TRUE(log.contains("Imported chain snapshot: height 3 tip 0x" + short_hash_hex(s.tip_hash) +
                           " (2 UTXOs, 3 validators)"));
  EXPECT_TRUE(target.runtime.chain_state->seen_txs.empty());
  EXPECT_TRUE(target.runtime.chain_state->contracts.empty());
  EXPECT_EQ(target.runtime.consensus.snapshot_validators().size(), 2u);
}

}  // namespace
}  // namespace orvane::node
