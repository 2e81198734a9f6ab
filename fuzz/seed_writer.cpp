// fuzz_seed_writer <corpus-dir>: writes seeds made from real records into <corpus-dir>/<target>/
// for the fuzz targets whose inputs are stored or exchanged records. It seeds a devnet chain with
// the seed tool (a miner, one registered validator, a governance proposal), opens it as a node
// does at start-up, and takes what its store and ledgers hold: stored block values and admission
// records, the blocks' transactions, the same blocks in the older stored layout (every older
// kind), block-priors rows and activity entries, the engine's exported snapshot state, the staking
// vault, the governance ledger, the exported snapshot file, and wire messages of its blocks; and
// the binary modules of the committed text seeds. The stored records are read back by the reader
// their target fuzzes before they are written, so a layout change that the readers refuse fails
// the writer instead of seeding nothing. Run it again when one of these layouts changes, and
// commit what it writes.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "consensus/snapshot.h"
#include "core/codec/codec.h"
#include "core/records/block.h"
#include "core/records/legacy_layout.h"
#include "governance/governance_ledger.h"
#include "network/wire_message.h"
#include "node/daemon/app_miner_announcement.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/snapshot_file.h"
#include "node/runtime/snapshot_transfer.h"
#include "node/runtime/storage_attach.h"
#include "storage/block_reads.h"
#include "storage/detail/admission_record.h"
#include "storage/persistence.h"
#include "storage/storage.h"
#include "tools/devnet_seed.h"
#include "wasm/text/wat.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using core::Bytes;
using core::DroppedSet;

// Fixed, so that a second run writes the same chain.
constexpr std::uint64_t kSeedNow = 1'760'000'000;
constexpr core::SecretKey kMinerKey = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x01};
constexpr core::SecretKey kValidatorKey = {0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x07, 0x02};
// The stored blocks taken: the miner's registration, the proposal, a plain one and the
// validator's registration.
constexpr std::uint64_t kHeights[] = {1, tools::kSeedProposalHeight, 70, tools::kSeedHeight};

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "fuzz_seed_writer: %s\n", why.c_str());
  std::exit(1);
}

void require(bool ok, const std::string& why) {
  if (!ok) give_up(why);
}

void write_seed(const fs::path& corpus, std::string_view target, const std::string& name,
                const Bytes& bytes) {
  const fs::path dir = corpus / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  require(static_cast<bool>(out), fmt::format("cannot write {}/{}", target, name));
}

Bytes with_prefix(std::uint8_t first, const Bytes& rest) {
  Bytes out{first};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

void append_u32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append_u64(Bytes& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The older kind's bytes: its u32 index, then the payload that kind carried in that layout.
Bytes legacy_kind_bytes(core::LegacyTransactionType::Kind kind) {
  using Kind = core::LegacyTransactionType::Kind;
  Bytes out;
  append_u32(out, static_cast<std::uint32_t>(kind));
  switch (kind) {
    case Kind::GovernanceVote:
    case Kind::GovernanceProposal: {
      const std::string text = kind == Kind::GovernanceVote ? "yes" : "raise the fee floor";
      append_u64(out, text.size());
      out.insert(out.end(), text.begin(), text.end());
      break;
    }
    case Kind::TreasuryWithdraw: out.insert(out.end(), 32, 0x5e); break;
    case Kind::RegisterValidator:
    case Kind::RegisterValidatorLease: append_u64(out, 500); break;
    default: break;
  }
  return out;
}

// The fifteen frame fields the two layouts share: the transaction's bytes after its current kind.
Bytes frame_bytes(const core::Transaction& tx) {
  core::Transaction transfer = tx;
  transfer.tx_type = core::TransactionType::Transfer{};
  const Bytes all = core::to_bytes(transfer);
  return Bytes(all.begin() + 4, all.end());
}

// `block` in the older layout, every transaction but its coinbase of older kind `kind`.
Bytes legacy_block_bytes(const core::Block& block, core::LegacyTransactionType::Kind kind) {
  core::Block bare = block;
  bare.transactions.clear();
  const Bytes bare_bytes = bare.to_bytes();
  const std::size_t header_size = core::to_bytes(block.header).size();
  Bytes out(bare_bytes.begin(), bare_bytes.begin() + static_cast<std::ptrdiff_t>(header_size));
  append_u64(out, block.transactions.size());
  for (std::size_t i = 0; i < block.transactions.size(); ++i) {
    const core::Transaction& tx = block.transactions[i];
    // The coinbase has the same index and no payload in both layouts.
    const bool coinbase = i == 0 && tx.tx_type.index() == 1;
    const Bytes kind_bytes =
        legacy_kind_bytes(coinbase ? core::LegacyTransactionType::Kind::Coinbase : kind);
    out.insert(out.end(), kind_bytes.begin(), kind_bytes.end());
    const Bytes frame = frame_bytes(tx);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  out.insert(out.end(), bare_bytes.begin() + static_cast<std::ptrdiff_t>(header_size + 8),
             bare_bytes.end());
  return out;
}

core::Hash proposal_hash_of(const storage::ChainState& state) {
  auto block = state.get_block(tools::kSeedProposalHeight);
  require(block.has_value(), "no proposal block");
  return block->header.hash();
}

std::string snake(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out.push_back('-');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) give_up("usage: fuzz_seed_writer <corpus-dir>");
  const fs::path corpus = argv[1];
  spdlog::set_level(spdlog::level::warn);
  const fs::path data_dir =
      fs::temp_directory_path() / fmt::format("fuzz-seed-writer-{}", ::getpid());
  fs::remove_all(data_dir);

  const core::SecretKey validators[] = {kValidatorKey};
  auto seeded = tools::seed_devnet(data_dir, kSeedNow, kMinerKey, validators,
                                   tools::SeedProposal{"fuzz seeds", 500});
  require(seeded.has_value(), seeded ? "" : "seeding failed: " + seeded.error().to_string());

  // The chain as a node opens it at start-up.
  node::NodeRuntime runtime = node::NodeRuntime::make(seeded->miner, [] { return kSeedNow; });
  auto attached = node::attach_storage(runtime, data_dir);
  require(attached.has_value(), "cannot open the seeded store");
  runtime.consensus.set_local_validator(seeded->miner, tools::election_keypair_of(seeded->miner));
  runtime.consensus.set_validators({consensus::Participant{seeded->miner, 1}});
  node::restore_runtime(runtime);
  require(runtime.height == seeded->height, "the restore did not reach the seeded tip");
  const storage::Storage& store = *runtime.chain_state->storage;

  for (const std::uint64_t height : kHeights) {
    auto value = store.tree_get(storage::kBlocksTree, storage::height_key(height));
    require(value && value->has_value(), fmt::format("no stored block {}", height));
    const Bytes& stored = **value;
    auto block = core::Block::from_bytes_plain(stored);
    require(block.has_value(), fmt::format("stored block {} does not read", height));
    write_seed(corpus, "storage_block_decode", fmt::format("stored-block-{}", height), stored);
    write_seed(corpus, "core_block", fmt::format("stored-block-{}", height), stored);
    for (std::size_t i = 0; i < block->transactions.size(); ++i) {
      const core::Transaction& tx = block->transactions[i];
      require(core::Transaction::from_bytes_plain(tx.to_bytes()).has_value(),
              "a transaction does not read");
      write_seed(corpus, "core_transaction",
                 fmt::format("block-{}-tx-{}-{}", height, i, snake(tx.tx_type.name())),
                 tx.to_bytes());
    }

    auto record = store.tree_get(storage::kBlockHashesTree, storage::height_key(height));
    require(record && record->has_value(), fmt::format("no admission record for block {}", height));
    require(storage::detail::decode_admission_record(**record).has_value(),
            fmt::format("the admission record of block {} does not read", height));
    write_seed(corpus, "storage_admission_record", fmt::format("block-{}", height), **record);
  }

  // The seeded chain's records carry three empty lists; the layout's other forms, from the same
  // block: positions in every list, and a record written before the second and third were kept.
  {
    storage::detail::AdmissionRecord record{
        proposal_hash_of(*runtime.chain_state), {0, 1}, DroppedSet{1}, DroppedSet{0, 2}};
    write_seed(corpus, "storage_admission_record", "block-40-every-list",
               storage::detail::encode_admission_record(record));
    record.voucher_refused.reset();
    write_seed(corpus, "storage_admission_record", "block-40-two-lists",
               storage::detail::encode_admission_record(record));
    record.proof_failed.reset();
    write_seed(corpus, "storage_admission_record", "block-40-one-list",
               storage::detail::encode_admission_record(record));
  }

  // Every older kind, in the block of the proposal (a coinbase and two more transactions).
  auto proposal_block = runtime.chain_state->get_block(tools::kSeedProposalHeight);
  require(proposal_block.has_value(), "no proposal block");
  const auto keep_all = [](core::LegacyTransaction&& tx) {
    auto kind = tx.tx_type.carried_over();
    return std::move(tx).into_transaction(kind.value_or(core::TransactionType{}));
  };
  for (std::uint32_t index = 0; index < core::LegacyTransactionType::kVariantCount; ++index) {
    const auto kind = static_cast<core::LegacyTransactionType::Kind>(index);
    const Bytes legacy = legacy_block_bytes(*proposal_block, kind);
    core::Reader reader(legacy);
    auto decoded = core::LegacyBlock::decode(reader);
    require(
        decoded.has_value() && decoded->transactions.size() == proposal_block->transactions.size(),
        fmt::format("the older layout of kind {} does not read", index));
    require(core::decode_stored_block(legacy, keep_all).has_value(),
            "an older block is not read as stored");
    const std::string name =
        fmt::format("older-{:02}-{}", index, snake(decoded->transactions.back().tx_type.name()));
    write_seed(corpus, "legacy_block", name, legacy);
    write_seed(corpus, "storage_block_decode", name, legacy);
  }

  const Bytes engine = runtime.consensus.export_snapshot_state();
  require(core::from_bytes_plain<consensus::EngineSnapshotState>(engine).has_value(),
          "the engine state does not read");
  write_seed(corpus, "consensus_snapshot", "seeded-chain-engine", engine);

  const Bytes vault = core::to_bytes(runtime.stake_ledger.vault);
  require(core::from_bytes_plain<governance::StakingVault>(vault).has_value(),
          "the vault does not read");
  write_seed(corpus, "staking_decode", "seeded-chain-vault", vault);

  const Bytes ledger = core::to_bytes(runtime.governance);
  require(core::from_bytes_plain<governance::GovernanceLedger>(ledger).has_value(),
          "the ledger does not read");
  write_seed(corpus, "governance_ledger", "seeded-chain-ledger", with_prefix(0, ledger));

  auto snapshot = node::export_snapshot(runtime);
  require(snapshot.has_value(), "the snapshot does not export");
  const Bytes file = node::encode_snapshot_file(*snapshot);
  require(node::decode_snapshot_file(file).has_value(), "the snapshot file does not read");
  // A first byte odd: the target puts a checksum made anew before the body, so that what the
  // fuzzer changes in the body still reaches the body's reader.
  write_seed(corpus, "node_snapshot_file", "seeded-chain-body",
             with_prefix(1, Bytes(file.begin() + 32, file.end())));

  // The rows of tree `chain_state` that their targets read: the latest blocks' priors, and one
  // entry of each activity map the chain wrote (the target's first byte picks the map's name, the
  // second the length of the entry key).
  auto keys = store.scan_keys(storage::kChainStateTree);
  require(keys.has_value(), "cannot list the chain-state tree");
  std::size_t priors_rows = 0;
  for (const Bytes& key : *keys) {
    const std::string text(key.begin(), key.end());
    auto value = store.tree_get(storage::kChainStateTree, key);
    require(value && value->has_value(), "a listed row cannot be read");
    const std::string priors_prefix = std::string(storage::kBlockPriorsKey) + "/";
    if (text.starts_with(priors_prefix) && priors_rows < 3) {
      write_seed(corpus, "storage_block_priors", fmt::format("row-{}", priors_rows++), **value);
      continue;
    }
    for (std::size_t map = 0; map < storage::kActivityMapKeys.size(); ++map) {
      const std::string prefix = std::string(storage::kActivityMapKeys[map]) + "/";
      if (!text.starts_with(prefix) || key.size() - prefix.size() > 255) continue;
      Bytes row{static_cast<std::uint8_t>(map),
                static_cast<std::uint8_t>(key.size() - prefix.size())};
      row.insert(row.end(), key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), key.end());
      row.insert(row.end(), (*value)->begin(), (*value)->end());
      write_seed(corpus, "storage_activity_rows", std::string(storage::kActivityMapKeys[map]), row);
    }
  }
  require(priors_rows > 0, "the seeded chain stored no block priors");

  // A device's steps on two days, the record the chain keeps of each such pair.
  const storage::StepDeviceDay steps{
      {"device-7f3a", 20'400}, {"device-7f3a", 20'401}, {"device-c210", 20'401}};
  write_seed(corpus, "storage_state_maps", "three-device-days",
             storage::encode_step_device_day(steps));

  // What peers send of the same chain: a block, a transaction and a height, as wire messages.
  using Wire = network::WireMessage;
  auto block_message = Wire::with_payload(Wire::Kind::Block, proposal_block->to_bytes());
  auto tx_message =
      Wire::with_payload(Wire::Kind::Transaction, proposal_block->transactions.back().to_bytes());
  require(block_message && tx_message, "a wire message cannot be made");
  write_seed(corpus, "network_message", "block-40", block_message->to_bytes());
  write_seed(corpus, "network_message", "proposal-transaction", tx_message->to_bytes());
  write_seed(corpus, "network_message", "height-99", Wire::height_of(seeded->height).to_bytes());

  // The miners an app-miner announcement names: the seeded chain's two validators.
  write_seed(corpus, "node_app_miner_announcement", "two-miners",
             node::encode_app_miner_announcement(
                 {seeded->miner.to_string(),
                  core::address_from_public_key(core::public_key_from_secret(kValidatorKey))
                      .to_string()}));

  // The modules of the text seeds, in the binary form contracts are deployed in.
  for (const std::string_view target : {"wasm_exec", "vm_call"}) {
    require(fs::is_directory(corpus / target),
            fmt::format("no text seeds in {}", (corpus / target).string()));
    for (const auto& entry : fs::directory_iterator(corpus / target)) {
      if (entry.path().extension() != ".wat") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      auto binary = wasm::wat_to_binary(text);
      require(binary.has_value(), fmt::format("{} does not assemble", entry.path().string()));
      write_seed(corpus, "wasm_decode", entry.path().stem().string() + ".wasm",
                 Bytes(binary->begin(), binary->end()));
    }
  }

  fs::remove_all(data_dir);
  std::printf("seeds written under %s\n", corpus.c_str());
  return 0;
}
