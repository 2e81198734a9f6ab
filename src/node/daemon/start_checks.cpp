/*
 * Refuses malformed start settings and an unusable data directory before the node starts. Small
 * text predicates build on one another: ports, literal addresses and DNS names combine into
 * multiaddrs, host:port pairs and HTTP peer URLs. check_start_settings applies them to the
 * configuration in a fixed order and returns at the first failure, with an error that names the
 * option and its value. The data directory comes last, as the one check that touches the
 * filesystem.
 */
#include "node/daemon/start_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <system_error>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "node/daemon/detail/text_match.h"
#include "node/daemon/startup_inputs.h"

namespace orvane::node {

namespace {

namespace fs = std::filesystem;

// The five-character limit keeps the value at or below 99999, so the parse cannot overflow and the
// last test only has to cut at 65535. Comparing the end pointer refuses trailing characters, as in
// "80x"; port 0 passes.
bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value <= 65535;
}

bool is_ip_literal(std::string_view text, bool v6) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(text), error);
  return !error && address.is_v6() == v6;
}

// A DNS name or a dotted IPv4 literal: letters, digits, '-', '_' and non-empty labels.
bool is_dns_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : text) {
    if (c == '.') {
      // An empty label here is a leading dot or two dots in a row; the final return catches the
      // trailing dot of "a.b.".
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed || ++label > 63) return false;
  }
  return label != 0 && text.front() != '-';
}

// Needs a leading '/', which is_multiaddr tests first, and skips it: "/dns/node/tcp/80" gives
// "dns", "node", "tcp" and "80". A trailing slash adds an empty fifth piece, so the caller's count
// of four refuses it.
std::vector<std::string_view> path_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 1;
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    pieces.push_back(text.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return pieces;
}

bool is_multiaddr(std::string_view text) {
  if (!text.starts_with('/')) return false;
  const auto pieces = path_pieces(text);
  if (pieces.size() != 4 || pieces[2] != "tcp" || !is_port(pieces[3])) return false;
  const std::string_view kind = pieces[0];
  if (kind == "ip4") return is_ip_literal(pieces[1], false);
  if (kind == "ip6") return is_ip_literal(pieces[1], true);
  if (kind == "dns" || kind == "dns4" || kind == "dns6") return is_dns_name(pieces[1]);
  return false;
}

CommandError invalid_option(std::string_view option, std::string_view value,
                            std::string_view expected) {
  return CommandError(fmt::format("Invalid {} '{}': expected {}", option, value, expected));
}

// Another process's store holds a write lock on its LOCK file; asking about it changes nothing.
bool lock_is_held(const fs::path& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
  // A LOCK file that is absent or cannot be opened counts as not held, so a directory without a
  // store passes.
  if (fd < 0) return false;
  // Zeroed start and length make the probe cover the whole file.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  // F_GETLK sets l_type to F_UNLCK when nothing conflicts and otherwise describes the conflicting
  // lock. It does not report this process's own locks, and closing the descriptor drops any this
  // process holds on the file, so the probe must run before this process opens the store.
  const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

}  // namespace

bool is_host_port(std::string_view text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    // For "[::1]:80" close is 4, so the host is the three characters from 1 and the port starts at
    // 6.
    return close != std::string_view::npos && is_ip_literal(text.substr(1, close - 1), true) &&
           is_port(text.substr(close + 2));
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  // An IPv6 address without brackets fails here, because the host part still contains a colon.
  return is_dns_name(text.substr(0, colon)) && is_port(text.substr(colon + 1));
}

bool is_peer_address(std::string_view text) { return is_multiaddr(text) || is_host_port(text); }

bool is_http_peer_url(std::string_view text) {
  constexpr std::string_view kScheme = "http://";
  if (!text.starts_with(kScheme)) return false;
  std::string_view authority = text.substr(kScheme.size());
  // Without a slash find returns npos and the whole rest is kept; the path itself is not checked.
  authority = authority.substr(0, authority.find('/'));
  return is_host_port(authority) || is_dns_name(authority);
}

std::expected<void, CommandError> check_data_dir(std::string_view data_dir) {
  std::error_code error;
  const fs::path path(data_dir);
  // The error_code overload keeps a failed lookup from throwing; a missing path then goes on to
  // the parent check.
  const fs::file_status status = fs::status(path, error);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) {
      return std::unexpected(
          CommandError(fmt::format("Data directory {} is not a directory", data_dir)));
    }
    if (lock_is_held(path / "LOCK")) {
      return std::unexpected(CommandError(
          fmt::format("Data directory {} is in use by another running node", data_dir)));
    }
    return {};
  }
  fs::path parent = path.parent_path();
  // A bare name such as "data" has an empty parent path, which stands for the current directory.
  if (parent.empty()) parent = ".";
  if (!fs::is_directory(parent, error)) {
    return std::unexpected(CommandError(
        fmt::format("Data directory {} cannot be created: {} is not an existing directory",
                    data_dir, parent.string())));
  }
  return {};
}

std::expected<void, CommandError> check_start_settings(std::string_view network_text,
                                                       const NodeConfig& config) {
  // The folded copy serves only the comparison; the error quotes the text as the operator typed
  // it.
  const std::string network = detail::fold_for_match(network_text);
  if (network != "mainnet" && network != "testnet" && network != "devnet") {
    return std::unexpected(invalid_option("--network", network_text, "mainnet, testnet or devnet"));
  }
  if (!is_host_port(config.rpc_listen)) {
    return std::unexpected(invalid_option("--rpc-listen", config.rpc_listen, "host:port"));
  }
  if (config.p2p_enabled && !is_peer_address(config.p2p_listen)) {
    return std::unexpected(invalid_option("--p2p-listen", config.p2p_listen,
                                          "/ip4/<address>/tcp/<port> or host:port"));
  }
  for (const std::string& bootnode : config.bootnodes) {
    if (!is_peer_address(bootnode)) {
      return std::unexpected(
          invalid_option("--bootnode", bootnode, "host:port or /ip4/<address>/tcp/<port>"));
    }
  }
  for (const std::string& peer : config.http_sync_peers) {
    if (!is_http_peer_url(peer)) {
      return std::unexpected(invalid_option("--http-sync-peers", peer, "http://host[:port]"));
    }
  }
  if (auto entry = unparsable_validator_entry(config.validators)) {
    return std::unexpected(
        invalid_option("--validators", *entry, "<address>[:<weight>] entries separated by commas"));
  }
  return check_data_dir(config.data_dir);
}

}  // namespace orvane::node
