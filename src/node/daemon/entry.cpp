#include "node/daemon/entry.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "node/daemon/detail/secret_wipe.h"
#include "node/daemon/info_commands.h"
#include "node/daemon/logging.h"
#include "node/daemon/node_config.h"
#include "node/daemon/node_query.h"
#include "node/daemon/process_settings.h"
#include "node/daemon/snapshot_export_command.h"
#include "node/daemon/start_command.h"

namespace orvane::node {

namespace {

// The console step clears the mouse-input and quick-edit bits of a Windows console's input
// mode, so that a click into the window cannot freeze the node. A POSIX terminal has neither,
// so there is nothing to do here.
void adjust_console() {}

struct Dispatcher {
  const Cli& cli;
  std::string& out;

  CommandResult operator()(const StartCommand&) const { return run_start_command(cli); }
  CommandResult operator()(const InitCommand&) const { return run_init(node_config_from_cli(cli)); }
  CommandResult operator()(const StatusCommand&) const {
    return run_status(node_config_from_cli(cli), out);
  }
  CommandResult operator()(const KeyCommand& command) const { return run_key(command, out); }
  CommandResult operator()(const BalanceCommand& command) const {
    const std::string node = node_query_address(cli.rpc_listen);
    return run_balance(command, node_query(cli.rpc_listen, sync_token_from_environment()), node,
                       out);
  }
  CommandResult operator()(const MineCommand&) const { return run_mine(node_config_from_cli(cli)); }
  CommandResult operator()(const OrvaneCommand& command) const { return run_orvane(command); }
  CommandResult operator()(const RewardsCommand&) const { return run_rewards(out); }
  CommandResult operator()(const SnapshotExportCommand& command) const {
    const NodeConfig config = node_config_from_cli(cli);
    // The export runs under an identity of its own, made for this run and wiped after it.
    const detail::WipedKeypair throwaway(core::generate_keypair());
    const core::Address node_address = core::Address::make(throwaway.get().public_key, 0);
    return export_snapshot_command(config.data_dir, command.path, node_address, out);
  }
};

}  // namespace

void warn_secrets_on_command_line(const Cli& cli) {
  auto log = daemon_log();
  if (cli.node_secret) {
    log->warn(
        "--node-secret was given on the command line, where process listings and shell "
        "history show it; use --node-secret-file or ORVANE_NODE_SECRET instead");
  }
  if (cli.rpc_auth) {
    log->warn(
        "--rpc-auth was given on the command line, where process listings and shell "
        "history show it; use --rpc-auth-file or ORVANE_RPC_AUTH instead");
  }
  if (cli.p2p_auth) {
    log->warn(
        "--p2p-auth was given on the command line, where process listings and shell "
        "history show it; use --p2p-auth-file instead");
  }
}

CommandResult dispatch(const Cli& cli, std::string& out) {
  const CliCommand command = cli.command.value_or(CliCommand{StartCommand{}});
  return std::visit(Dispatcher{cli, out}, command);
}

void fatal_exit(std::string_view message) {
  std::string text(message);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  if (::isatty(STDIN_FILENO) == 1) {
    constexpr std::string_view kPressEnter = "(press Enter to exit)（按回车退出）\n";
    std::fwrite(kPressEnter.data(), 1, kPressEnter.size(), stderr);
    std::fflush(stderr);
    std::string ignored;
    std::getline(std::cin, ignored);
  }
  std::fflush(nullptr);
  std::_Exit(1);
}

int run_main(int argc, char** argv) {
  tune_allocator();
  // A closed standard output or a peer gone from a socket is an error to handle where it
  // happens, not a signal that ends the node.
  std::signal(SIGPIPE, SIG_IGN);
  adjust_console();
  const Cli cli = parse_cli(argc, argv);
  // A node that could not log as asked would run with no line where its operator looks.
  const auto refuse = [](const std::string& reason) {
    const std::string report = "Error: " + reason + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
  };
  if (auto refusal = log_level_refusal(cli.log_level)) return refuse(*refusal);
  if (auto logging = init_logging(cli.log_level, cli.log_file,
                                  cli.log_rotate_size.value_or(kDefaultLogRotateSize),
                                  cli.log_rotate_keep.value_or(kDefaultLogRotateKeep));
      !logging) {
    return refuse(logging.error());
  }
  daemon_log()->info("OrvaneChain node v0.1.0 starting...");
  warn_secrets_on_command_line(cli);

  std::string out;
  const CommandResult result = dispatch(cli, out);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  // It may hold the secret key that `key generate` has just shown.
  detail::wipe_string(out);
  if (result) return 0;
  const std::string report = "Error: " + result.error().describe() + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace orvane::node
