// rezevav-devnet-seed <data-dir> [--key FILE] [--register FILE]... [--proposal TITLE]
// [--height N]: seeds a
// development chain for one mining node (see tools/devnet_seed.h) and prints the miner's
// address, the value of --miner-address. With --key the miner is the key in FILE (64 hex
// digits, or the printout of `rezevav key generate`) instead of a fresh one.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/base/log.h"
#include "tools/devnet_seed.h"
#include "tools/main/tool_cli.h"
#include "tools/main/tool_logging.h"
#include "node/daemon/start_checks.h"
#include "tools/miner_key.h"

namespace {

auto seed_log() { return orvane::core::target_log("rezevav-devnet-seed"); }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{fmt::format(
      "Creates the miner's key in <data-dir>/{} (the key of FILE with --key) and the first {} blocks (or "
      "--height) of a devnet chain, block {} registering the validator of each --register key file, then "
      "prints the miner address. A seeded directory is left as it is.",
      orvane::tools::kMinerSecretFileName, orvane::tools::kSeedHeight, orvane::tools::kSeedHeight)};
  app.name("rezevav-devnet-seed");
  std::string data_dir;
  std::optional<std::string> key_file;
  std::vector<std::string> register_files;
  std::optional<std::string> proposal_title;
  std::uint64_t height = orvane::tools::kSeedHeight;
  app.add_option("data-dir", data_dir, "the data directory to seed")->required();
  app.add_option("--key", key_file, "the miner's key file");
  app.add_option("--register", register_files,
                 "a validator key file to register in the last seed block");
  app.add_option(
      "--proposal", proposal_title,
      fmt::format("title of a governance proposal by the miner in block {}, open for voting "
                  "from the first mined block",
                  orvane::tools::kSeedProposalHeight));
  app.add_option(
      "--height", height,
      fmt::format("height of the seed chain (at least {0}; with --register below {1}, where "
                  "the registered validators stand for election)",
                  orvane::tools::kSeedHeight, orvane::tools::kSeedValidatorsStandAt));
  if (const auto status = orvane::tools::parse_tool_cli(app, argc, argv)) return *status;
  // The node's own progress lines stay quiet; the seed's outcome is shown. Its logger exists
  // before the filter is read, so that the filter names it.
  seed_log();
  orvane::tools::log_to_stderr(std::string("warn,rezevav-devnet-seed=info"));
  try {
    std::optional<orvane::core::SecretKey> key;
    std::vector<orvane::core::SecretKey> validators;
    auto read_key = [&](const std::string& path) -> std::optional<orvane::core::SecretKey> {
      auto read = orvane::tools::read_secret_file(path);
      if (!read) {
        seed_log()->error("{}", read.error());
        return std::nullopt;
      }
      return *read;
    };
    if (key_file) {
      key = read_key(*key_file);
      if (!key) return 1;
    }
    for (const std::string& path : register_files) {
      auto validator = read_key(path);
      if (!validator) return 1;
      validators.push_back(*validator);
      OPENSSL_cleanse(validator->data(), validator->size());
    }
    // A directory a running node holds would fail on the store's lock with the database's own words.
    if (auto usable = orvane::node::check_data_dir(data_dir); !usable) {
      seed_log()->error("{}", usable.error().describe());
      return 1;
    }
    std::optional<orvane::tools::SeedProposal> proposal;
    if (proposal_title) proposal = orvane::tools::SeedProposal{*proposal_title};
    const auto outcome = orvane::tools::seed_devnet(data_dir, orvane::core::system_unix_seconds(),
                                                    key, validators, proposal, height);
    if (key) OPENSSL_cleanse(key->data(), key->size());
    for (auto& validator : validators) OPENSSL_cleanse(validator.data(), validator.size());
    if (!outcome) {
      seed_log()->error("{}", outcome.error());
      return 1;
    }
    if (outcome->blocks_produced > 0) {
      seed_log()->info("Seeded {} block(s) in {}: chain at height {}", outcome->blocks_produced,
                       data_dir, outcome->height);
    } else {
      seed_log()->info("{} is already seeded: chain at height {}", data_dir, outcome->height);
    }
    fmt::print("{}\n", outcome->miner);
    return 0;
  } catch (const std::exception& e) {
    seed_log()->error("{}", e.what());
    return 1;
  }
}
