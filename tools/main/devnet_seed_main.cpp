// rezevav-devnet-seed <data-dir> [--key FILE] [--register FILE]...: seeds a development chain for one mining node
// (see tools/devnet_seed.h) and prints the miner's address, the value of --miner-address. With
// --key the miner is the key in FILE (64 hex digits, or the printout of `rezevav key generate`)
// instead of a fresh one.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "tools/devnet_seed.h"
#include "tools/main/tool_logging.h"
#include "tools/miner_key.h"

namespace {

int usage() {
  fmt::print(stderr,
             "usage: rezevav-devnet-seed <data-dir> [--key FILE] [--register FILE]...\n"
             "Creates the miner's key in <data-dir>/{} (the key of FILE with --key) and the first\n"
             "{} blocks of a devnet chain, the last one registering the validator of each\n"
             "--register key file, then prints the miner address. A seeded directory is left as\n"
             "it is.\n",
             orvane::tools::kMinerSecretFileName, orvane::tools::kSeedHeight);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) return usage();
  orvane::tools::log_to_stderr(spdlog::level::warn);
  try {
    std::optional<orvane::core::SecretKey> key;
    std::vector<orvane::core::SecretKey> validators;
    for (int i = 2; i + 1 < argc; i += 2) {
      const std::string_view option = argv[i];
      if (option != "--key" && option != "--register") return usage();
      auto read = orvane::tools::read_secret_file(argv[i + 1]);
      if (!read) {
        fmt::print(stderr, "rezevav-devnet-seed: {}\n", read.error());
        return 1;
      }
      if (option == "--key") {
        key = *read;
      } else {
        validators.push_back(*read);
      }
      OPENSSL_cleanse(read->data(), read->size());
    }
    const auto outcome =
        orvane::tools::seed_devnet(argv[1], orvane::core::system_unix_seconds(), key, validators);
    if (key) OPENSSL_cleanse(key->data(), key->size());
    for (auto& validator : validators) OPENSSL_cleanse(validator.data(), validator.size());
    if (!outcome) {
      fmt::print(stderr, "rezevav-devnet-seed: {}\n", outcome.error());
      return 1;
    }
    if (outcome->blocks_produced > 0) {
      fmt::print(stderr, "Seeded {} block(s) in {}: chain at height {}\n", outcome->blocks_produced,
                 argv[1], outcome->height);
    } else {
      fmt::print(stderr, "{} is already seeded: chain at height {}\n", argv[1], outcome->height);
    }
    fmt::print("{}\n", outcome->miner);
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "rezevav-devnet-seed: {}\n", e.what());
    return 1;
  }
}
