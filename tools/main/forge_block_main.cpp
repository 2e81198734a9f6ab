// rezevav-forge-block: prints blocks a stranger can make, as hex of the node's block record, one
// per line, for the end-to-end attack scenarios (orv_submitBlock, or a Block frame on P2P).
//
//   rezevav-forge-block --height N [--parent HASH] [--timestamp UNIX] [--secret-file FILE]
//                       [--break-signature] [--count K]
//
// The blocks are empty and signed by the key in FILE (a fresh key without it), their proposer;
// with --break-signature the signature is spoilt after signing. With --count the K blocks differ
// in their timestamps, one second apart, so that each has its own hash.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/base/clock.h"
#include "core/codec/hex.h"
#include "core/crypto/keys.h"
#include "tools/forged_block.h"
#include "tools/main/tool_cli.h"
#include "tools/main/tool_logging.h"
#include "tools/miner_key.h"

namespace {

int fail(const std::string& message) {
  fmt::print(stderr, "rezevav-forge-block: {}\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Prints empty blocks a stranger can make, as hex, one per line."};
  app.name("rezevav-forge-block");
  orvane::tools::ForgedBlockRequest request;
  std::string parent_text;
  std::optional<std::string> secret_file;
  std::uint64_t count = 1;
  request.timestamp = orvane::core::system_unix_seconds();
  app.add_option("--height", request.height, "the blocks' height")->required();
  app.add_option("--parent", parent_text, "the parent's hash (default: 32 zero bytes)");
  app.add_option("--timestamp", request.timestamp,
                 "Unix seconds of the first block (default: now)");
  app.add_option("--secret-file", secret_file, "the proposer's secret (default: a fresh key)");
  app.add_flag("--break-signature", request.break_signature, "spoil the header signature");
  app.add_option("--count", count, "how many blocks")->check(CLI::Range(1, 100000));
  if (const auto status = orvane::tools::parse_tool_cli(app, argc, argv)) return *status;
  orvane::tools::log_to_stderr(spdlog::level::warn);

  try {
    if (!parent_text.empty()) {
      const auto parent = orvane::core::parse_hash_hex(parent_text);
      if (!parent) return fail("--parent: 32 bytes of hex, optionally after 0x");
      request.parent = *parent;
    }
    if (secret_file) {
      const auto secret = orvane::tools::read_secret_file(*secret_file);
      if (!secret) return fail(secret.error().to_string());
      request.signer = *secret;
    } else {
      request.signer = orvane::core::generate_keypair().secret;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      fmt::print("{}\n", orvane::core::to_hex(orvane::tools::forge_block(request).to_bytes()));
      ++request.timestamp;
    }
    return 0;
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}
