// rezevav-state-digest <data-dir>: the digests of a stopped node's chain state, one line per map
// (see tools/state_digest.h). Two nodes agree on their whole state when their outputs are equal.
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "tools/main/tool_logging.h"
#include "tools/state_digest.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: rezevav-state-digest <data-dir of a stopped node>\n");
    return 2;
  }
  orvane::tools::log_to_stderr(spdlog::level::warn);
  try {
    const auto digest = orvane::tools::digest_data_dir(argv[1]);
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
