// The subcommands that print information and end: init, status, key, balance, mine, orvane and
// rewards. None opens the database; only balance reaches the network, asking the running node.
// Printouts are appended to `out` (the process entry writes it to standard output); log records
// go to the `rezevav` logger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/records/zelvance_proof.h"
#include "node/daemon/cli.h"
#include "node/daemon/command_error.h"
#include "node/daemon/node_config.h"
#include "node/daemon/node_query.h"

namespace orvane::node {

[[nodiscard]] CommandResult run_init(const NodeConfig& config);
// The 12-line box of configuration values, then the start hints.
[[nodiscard]] CommandResult run_status(const NodeConfig& config, std::string& out);
// `generate` prints a fresh key pair; the others fail: the node keeps no key store.
[[nodiscard]] CommandResult run_key(const KeyCommand& command, std::string& out);
// The address's balance as the running node at `node` answers it through `ask` (orv_getBalance);
// fails when the address does not parse, when no node answers, or with the node's refusal.
[[nodiscard]] CommandResult run_balance(const BalanceCommand& command, const NodeQuery& ask,
                                        std::string_view node, std::string& out);
[[nodiscard]] CommandResult run_mine(const NodeConfig& config);
// Fails for an unknown activity, and for a known one too: no proof is built or sent from here.
[[nodiscard]] CommandResult run_orvane(const OrvaneCommand& command);
// The reward economics the node's block production and the coinbase rule use.
[[nodiscard]] CommandResult run_rewards(std::string& out);

// "Invalid address: {}" with the parse error's display text.
CommandError wrap_invalid_address_error(const core::CoreError& error);

// The activity an `orvane --activity` name selects, matched after lower-casing.
std::optional<core::ZelvanceActivity> activity_from_name(std::string_view name);
// min(quality, 10000) / 100, the remainder dropped.
std::uint32_t quality_percent(std::uint32_t quality);

}  // namespace orvane::node
