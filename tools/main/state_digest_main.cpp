// rezevav-state-digest <data-dir>: the digests of a stopped node's chain state, one line per map
// (see tools/state_digest.h). Two nodes agree on their whole state when their outputs are equal.
#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "node/daemon/start_checks.h"
#include "tools/main/tool_cli.h"
#include "tools/main/tool_logging.h"
#include "tools/state_digest.h"

int main(int argc, char** argv) {
  CLI::App app{
      "Prints the digests of a stopped node's chain state, one line per map; two nodes agree on "
      "their whole state when their outputs are equal."};
  app.name("rezevav-state-digest");
  std::string data_dir;
  app.add_option("data-dir", data_dir, "the data directory of a stopped node")->required();
  if (const auto status = orvane::tools::parse_tool_cli(app, argc, argv)) return *status;
  orvane::tools::log_to_stderr(spdlog::level::warn);
  try {
    // A running node's store is locked and changing under it: its digest would be of no moment.
    if (auto usable = orvane::node::check_data_dir(data_dir); !usable) {
      fmt::print(stderr, "rezevav-state-digest: {}\n", usable.error().describe());
      return 1;
    }
    const auto digest = orvane::tools::digest_data_dir(data_dir);
    if (!digest) {
      fmt::print(stderr, "rezevav-state-digest: {}\n", digest.error());
      return 1;
    }
    fmt::print("{}", orvane::tools::format_digest(*digest));
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "rezevav-state-digest: {}\n", e.what());
    return 1;
  }
}
