#include "node/daemon/start_command.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "core/codec/utf8.h"
#include "core/crypto/keys.h"
#include "node/daemon/detail/secret_prompt.h"
#include "node/daemon/detail/secret_wipe.h"
#include "node/daemon/detail/unicode_space.h"
#include "node/daemon/entry.h"
#include "node/daemon/logging.h"
#include "node/daemon/process_settings.h"
#include "node/daemon/start_checks.h"
#include "node/daemon/startup.h"
#include "node/daemon/startup_inputs.h"

namespace orvane::node {

namespace {

// A secret file holds one line of hex digits; anything larger is not one.
constexpr std::size_t kMaxSecretFileBytes = std::size_t{64} * 1024;

constexpr std::string_view kSecretPrompt = "Block-header signing secret (Ed25519 64-hex): ";

// Wiped when it goes out of scope, whichever way the preparation ends.
struct SecretText {
  std::optional<std::string> text;
  ~SecretText() {
    if (text) detail::wipe_string(*text);
  }
};

std::expected<std::string, std::string> read_secret_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(std::string(std::strerror(errno)));
  std::string content;
  char buffer[4096];
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    content.append(buffer, static_cast<std::size_t>(file.gcount()));
    detail::wipe_bytes(std::span(reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer));
    if (content.size() > kMaxSecretFileBytes) {
      detail::wipe_string(content);
      return std::unexpected(fmt::format("larger than {} bytes", kMaxSecretFileBytes));
    }
  }
  if (file.bad()) {
    detail::wipe_string(content);
    return std::unexpected(std::string("read error"));
  }
  if (core::check_utf8(content)) {
    detail::wipe_string(content);
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return content;
}

// --node-secret, else the file, else the environment; an unreadable file stops the search.
void find_secret_text(const NodeConfig& config, SecretText& secret) {
  if (config.node_secret) {
    secret.text = *config.node_secret;
    return;
  }
  if (config.node_secret_file) {
    auto content = read_secret_file(*config.node_secret_file);
    if (content) {
      secret.text = std::move(*content);
    } else {
      daemon_log()->warn("Could not read --node-secret-file {}: {}", *config.node_secret_file,
                         content.error());
    }
    return;
  }
  const char* value = std::getenv(std::string(kNodeSecretEnv).c_str());
  if (value != nullptr && !core::check_utf8(value)) secret.text = std::string(value);
}

// The secret, with the copy it came from wiped.
SigningSecret take_secret(SigningSecret& from) {
  const SigningSecret secret = from;
  detail::wipe_bytes(from);
  return secret;
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Prompts until the operator types the secret of the miner address; a failed read ends the
// process.
SigningSecret prompt_for_secret(const core::Address& miner) {
  for (;;) {
    auto line = detail::read_secret_from_terminal(kSecretPrompt);
    if (!line) {
      daemon_log()->warn("Failed to read signing secret interactively: {}", line.error());
      fatal_exit(
          "Could not read the signing secret; the node exits.\n无法读取签名私钥，节点退出。");
    }
    SecretText typed{std::move(*line)};
    if (detail::trim_unicode_space(*typed.text).empty()) {
      write_stderr("Error: mining needs the signing secret; it cannot be empty. Enter it again.\n");
      write_stderr("错误：必须输入签名私钥才能开始挖矿，不能留空。\n");
      write_stderr("请重新输入签名私钥。\n\n");
      continue;
    }
    auto checked = check_signing_secret(*typed.text, miner);
    if (checked) return take_secret(*checked);
    write_stderr(checked.error() + "\n");
    write_stderr(
        "The signing secret is not right; enter it again.\n签名私钥不正确，请重新输入。\n\n");
  }
}

// Runs the node on a multi-threaded I/O context: the main thread and one worker per further
// core. Returns only when the routine fails; SIGINT and SIGTERM end the process.
CommandResult run_node(NodeConfig config, const Cli& cli, core::Address miner,
                       std::optional<SigningSecret> secret) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  // Installed whatever the disposition the node inherited: a node started from a script with
  // SIGINT ignored must still stop on Ctrl-C. Every write is durable when it returns, so stopping
  // the handlers between two of them loses nothing; the line tells the operator it was asked.
  boost::asio::signal_set stop_signals(io, SIGINT, SIGTERM);
  int stopped_by = 0;
  stop_signals.async_wait([&](const boost::system::error_code& error, int signal_number) {
    if (error) return;
    stopped_by = signal_number;
    io.stop();
  });
  std::vector<std::jthread> workers;
  try {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 1; i < cores; ++i) workers.emplace_back([&io] { io.run(); });
  } catch (const std::system_error& error) {
    io.stop();
    return std::unexpected(CommandError(fmt::format("async runtime: {}", error.what())));
  }
  std::string failure;
  boost::asio::co_spawn(
      io, run_node_main_loop(std::move(config), cli, miner, detail::hand_over(secret)),
      [&](const std::exception_ptr& error) {
        failure = "the node's main routine ended";
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            failure += fmt::format(": {}", e.what());
          } catch (...) {}
        }
        io.stop();
      });
  io.run();
  io.stop();
  // The workers end once the handler each is running has returned: no write is cut halfway.
  workers.clear();
  if (stopped_by != 0) {
    daemon_log()->info("Received {}: the node stopped after its last write",
                       stopped_by == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(nullptr);
    // Tearing the runtime down under the RPC thread, which still holds its handles, would risk
    // what the stop has just avoided: the store is already consistent on disk.
    std::_Exit(0);
  }
  return std::unexpected(CommandError(failure));
}

}  // namespace

const std::vector<std::string>& mining_guard_records() {
  static const std::vector<std::string> records{
      "",
      "========================================",
      "  ERROR: --miner-address is REQUIRED",
      "========================================",
      "  Mining mode requires a known wallet address",
      "  to receive block rewards.",
      "",
      "  1. Generate a wallet:",
      "       owallet.exe",
      "     Then select 'Create Wallet'",
      "",
      "  2. Start mining with your address:",
      "       rezevav.exe start --mine --miner-address <your_address>",
      "",
      "  Or start the node without mining:",
      "       rezevav.exe start",
      "========================================",
  };
  return records;
}

CommandResult run_start_command(const Cli& cli) {
  NodeConfig config = node_config_from_cli(cli);
  if (auto loaded = load_auth_token_files(config); !loaded) return loaded;
  read_environment_settings(config);
  auto log = daemon_log();

  log->info("Network: {}", network_variant_name(config.network));
  log->info("Data dir: {}", config.data_dir);
  log->info("RPC: {}", config.rpc_listen);
  if (auto checked = check_start_settings(cli.network, config); !checked) return checked;

  std::optional<core::Result<core::Address>> configured;
  if (config.miner_address) configured = core::Address::from_str(*config.miner_address);
  // A miner whose address does not parse has nowhere to be paid and no key that could sign its
  // headers, so it is refused as one without an address.
  if (config.mine && configured && !*configured) {
    return std::unexpected(
        CommandError(fmt::format("Invalid --miner-address '{}': {}", *config.miner_address,
                                 configured->error().to_string())));
  }
  if (config.mine && !configured) {
    for (const std::string& record : mining_guard_records()) log->error("{}", record);
    return std::unexpected(CommandError(std::string(kMinerAddressRequired)));
  }

  const detail::WipedKeypair throwaway(core::generate_keypair());
  const core::Address generated = core::Address::make(throwaway.get().public_key, 0);
  core::Address miner = generated;
  if (!configured) {
    log->info("Generated miner address: {}", generated.to_string());
  } else if (*configured) {
    miner = **configured;
    log->info("Using configured miner address: {}", miner.to_string());
  } else {
    log->warn("Invalid miner address '{}', using generated: {}", *config.miner_address,
              generated.to_string());
  }

  std::optional<SigningSecret> secret;
  {
    SecretText text;
    find_secret_text(config, text);
    if (text.text) {
      auto checked = check_signing_secret(*text.text, miner);
      if (!checked) fatal_exit(checked.error());
      secret = take_secret(*checked);
      log->info("S-2 header signing enabled (miner address {})", miner.to_string());
    } else if (config.mine) {
      if (::isatty(STDIN_FILENO) != 1) {
        // Every header above height 0 must carry the miner's signature: blocks mined without
        // the secret would be refused by every peer.
        return std::unexpected(CommandError(fmt::format(
            "Mining requires the header-signing secret of the miner address {}: headers "
            "without its signature are refused by every peer. Use --node-secret-file, the {} "
            "env var, or start in an interactive terminal to enter the secret.",
            miner.to_string(), kNodeSecretEnv)));
      }
      secret = prompt_for_secret(miner);
      log->info("S-2 header signing enabled (miner address {})", miner.to_string());
    }
  }

  return run_node(std::move(config), cli, miner, detail::hand_over(secret));
}

}  // namespace orvane::node
