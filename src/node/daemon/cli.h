// The `rezevav` command line: the parsed record `Cli` (an optional subcommand and the global
// options) and the parse that ends the process on help, version and usage errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvane::node {

struct StartCommand {
  friend bool operator==(const StartCommand&, const StartCommand&) = default;
};
struct InitCommand {
  std::optional<std::string> genesis;
  friend bool operator==(const InitCommand&, const InitCommand&) = default;
};
struct StatusCommand {
  friend bool operator==(const StatusCommand&, const StatusCommand&) = default;
};

struct KeyGenerate {
  friend bool operator==(const KeyGenerate&, const KeyGenerate&) = default;
};
struct KeyList {
  friend bool operator==(const KeyList&, const KeyList&) = default;
};
struct KeyImport {
  std::string path;
  friend bool operator==(const KeyImport&, const KeyImport&) = default;
};
struct KeyExport {
  std::string address;
  friend bool operator==(const KeyExport&, const KeyExport&) = default;
};
using KeyAction = std::variant<KeyGenerate, KeyList, KeyImport, KeyExport>;

struct KeyCommand {
  KeyAction action;
  friend bool operator==(const KeyCommand&, const KeyCommand&) = default;
};
struct BalanceCommand {
  std::string address;
  friend bool operator==(const BalanceCommand&, const BalanceCommand&) = default;
};
struct MineCommand {
  friend bool operator==(const MineCommand&, const MineCommand&) = default;
};
struct OrvaneCommand {
  std::string activity;
  std::uint32_t quality = 0;
  friend bool operator==(const OrvaneCommand&, const OrvaneCommand&) = default;
};
struct RewardsCommand {
  friend bool operator==(const RewardsCommand&, const RewardsCommand&) = default;
};
struct SnapshotExportCommand {
  std::string path;
  friend bool operator==(const SnapshotExportCommand&, const SnapshotExportCommand&) = default;
};

// In declared order, which is also the order of the help output.
using CliCommand =
    std::variant<StartCommand, InitCommand, StatusCommand, KeyCommand, BalanceCommand, MineCommand,
                 OrvaneCommand, RewardsCommand, SnapshotExportCommand>;

// Every option is global: accepted before or after the subcommand name, on every subcommand.
struct Cli {
  std::optional<CliCommand> command;
  std::string data_dir = "./orvane-data";
  std::string network = "devnet";
  bool mine = false;
  std::string p2p_listen = "/ip4/0.0.0.0/tcp/30333";
  std::string rpc_listen = "127.0.0.1:8545";
  std::vector<std::string> bootnode;          // one value per occurrence, not split
  std::vector<std::string> external_address;  // one value per occurrence, not split
  bool p2p_disabled = false;                  // --no-p2p
  std::vector<std::string> http_sync_peers;   // each occurrence split at commas
  std::string log_level = "info";
  std::optional<std::string> log_file;
  std::optional<std::uint64_t> log_rotate_size;
  std::optional<std::uint32_t> log_rotate_keep;
  std::optional<std::string> miner_address;
  std::optional<std::string> validators;
  std::optional<std::uint32_t> resync_threshold;
  std::optional<std::uint64_t> sync_batch_size;
  std::optional<std::string> rpc_auth;
  std::optional<std::string> p2p_auth;
  std::vector<std::string> allowed_peers;  // each occurrence split at commas
  bool allow_private_inbound = false;
  bool no_snapshot = false;
  std::optional<std::string> node_secret;
  std::optional<std::string> node_secret_file;
  std::optional<std::string> snapshot;
  bool clear_snapshot = false;
  // The two tokens can come from files too, so that they stay out of process listings.
  std::optional<std::string> rpc_auth_file;
  std::optional<std::string> p2p_auth_file;

  friend bool operator==(const Cli&, const Cli&) = default;
};

// What one parse of an argument list came to: a `Cli` to run, or an end of the process with the
// texts the parser wrote (help, version, usage errors).
struct CliParse {
  std::optional<Cli> cli;
  int exit_status = 0;  // 0 for help and version, 2 for a rejected command line
  std::string out;      // for standard output
  std::string err;      // for standard error
};

// `args` without the program path.
CliParse parse_cli_args(const std::vector<std::string>& args);

// The process's own arguments; writes the parser's output and ends the process unless there is
// a `Cli` to run.
Cli parse_cli(int argc, char** argv);

}  // namespace orvane::node
