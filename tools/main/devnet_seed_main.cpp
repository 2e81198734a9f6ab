// rezevav-devnet-seed <data-dir>: seeds a development chain for one mining node (see
// tools/devnet_seed.h) and prints the miner's address, the value of --miner-address.
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "tools/devnet_seed.h"
#include "tools/main/tool_logging.h"
#include "tools/miner_key.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr,
               "usage: rezevav-devnet-seed <data-dir>\n"
               "Creates the miner's key in <data-dir>/{} and the first {} blocks of a devnet chain,\n"
               "then prints the miner address. A seeded directory is left as it is.\n",
               orvane::tools::kMinerSecretFileName, orvane::tools::kSeedHeight);
    return 2;
  }
  orvane::tools::log_to_stderr(spdlog::level::warn);
  try {
    const auto outcome = orvane::tools::seed_devnet(argv[1]);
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
