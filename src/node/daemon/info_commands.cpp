/*
 * Carries out the subcommands that report something, or explain why nothing can be done, and then
 * return. The dispatcher in the process entry calls one of them per run. Text meant for the user
 * is collected in the caller's `out`, which run_main prints after the command has returned, while
 * init and mine speak through the daemon logger instead. Failures travel back as a CommandError,
 * which run_main turns into an "Error: " line and exit status 1. No state is kept here between
 * calls, and a key pair generated for a command lives in a wiping holder that ends with the call.
 */
#include "node/daemon/info_commands.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "consensus/election.h"
#include "core/codec/hex.h"
#include "core/records/address.h"
#include "governance/rewards_tracker.h"
#include "node/daemon/detail/box_text.h"
#include "node/daemon/detail/economics.h"
#include "node/daemon/detail/secret_wipe.h"
#include "node/daemon/detail/text_match.h"
#include "node/daemon/logging.h"

namespace orvane::node {

namespace {

constexpr std::string_view kNodeVersion = "0.1.0";
// Used for the top, title, separator and bottom of the status box. The rows in between carry their
// own widths, so a change here needs a matching change in each box_row call.
constexpr std::size_t kStatusColumns = 40;

void add_line(std::string& out, std::string_view line) {
  out += line;
  out += '\n';
}

struct ActivityName {
  std::string_view name;
  core::ZelvanceActivity activity;
};

// Two spellings for each of seven activities. Names must be lower case, because activity_from_name
// folds its input and then compares exactly. The array size must equal the number of rows: a
// larger size would leave entries with an empty name, which an empty input would match.
constexpr std::array<ActivityName, 14> kActivityNames{{
    {"tx", core::ZelvanceActivity::TxVerification},
    {"txverification", core::ZelvanceActivity::TxVerification},
    {"block", core::ZelvanceActivity::BlockAttestation},
    {"blockattestation", core::ZelvanceActivity::BlockAttestation},
    {"audit", core::ZelvanceActivity::ContractAudit},
    {"contractaudit", core::ZelvanceActivity::ContractAudit},
    {"network", core::ZelvanceActivity::NetworkReport},
    {"networkreport", core::ZelvanceActivity::NetworkReport},
    {"challenge", core::ZelvanceActivity::ChallengeResponse},
    {"challengeresponse", core::ZelvanceActivity::ChallengeResponse},
    {"gov", core::ZelvanceActivity::Governance},
    {"governance", core::ZelvanceActivity::Governance},
    {"compliance", core::ZelvanceActivity::ComplianceWitness},
    {"compliancewitness", core::ZelvanceActivity::ComplianceWitness},
}};

CommandError no_key_store(std::string what) {
  return CommandError(
      fmt::format("{}: this node keeps no key store, so there is nothing to do", what));
}

}  // namespace

// Keeps the prefix from appearing twice: an InvalidAddress error is passed on as it is, and an
// error of another kind gets the prefix added here.
CommandError wrap_invalid_address_error(const core::CoreError& error) {
  // The parser's display form already starts with "Invalid address: ".
  if (error.kind() == core::ErrorKind::InvalidAddress) return CommandError(error.to_string());
  return CommandError(fmt::format("Invalid address: {}", error.to_string()));
}

// Folds the input once and scans the table in order, so "TxVerification" becomes "txverification"
// and selects the same activity as "tx". A name outside the table gives an empty result, which
// run_orvane reports as an unknown activity.
std::optional<core::ZelvanceActivity> activity_from_name(std::string_view name) {
  const std::string folded = detail::fold_for_match(name);
  for (const ActivityName& entry : kActivityNames) {
    if (entry.name == folded) return entry.activity;
  }
  return std::nullopt;
}

// Quality is counted in hundredths of a percent. Clamping comes before the integer division, so
// 9999 gives 99, 10000 gives 100 and 12000 also gives 100.
std::uint32_t quality_percent(std::uint32_t quality) {
  return std::min<std::uint32_t>(quality, 10000) / 100;
}

// Logs the address derived from a fresh public key. The secret half is neither printed nor stored,
// and the network name is the one setting read from the config.
CommandResult run_init(const NodeConfig& config) {
  const detail::WipedKeypair pair(core::generate_keypair());
  const core::Address genesis = core::address_from_public_key(pair.get().public_key);
  daemon_log()->info("Initializing new {} chain", network_text(config.network));
  daemon_log()->info("Genesis address: {}", genesis);
  return {};
}

CommandResult run_status(const NodeConfig& config, std::string& out) {
  using detail::box_row;
  // What the engine runs: the election rules' epoch, and the committee of the settings the
  // runtime builds its engine with (the same for every network).
  const std::uint64_t epoch_length = consensus::kEpochLength;
  const std::uint64_t committee = config.consensus.attestation_committee;
  // Label and value widths add up to 38 columns in every row. Most labels take 14 columns and
  // leave 24 for the value; the Blocks/Epoch label takes 15, so its value gets 23. A new row has
  // to keep that sum for the right border to line up, and the array size has to grow with it.
  const std::array<std::string, 12> box{
      detail::box_top(kStatusColumns),
      detail::box_title("         OrvaneChain Node", kStatusColumns),
      detail::box_separator(kStatusColumns),
      box_row("║ Version:    ", kNodeVersion, 24),
      box_row("║ Network:    ", network_text(config.network), 24),
      box_row("║ Data Dir:   ", config.data_dir, 24),
      box_row("║ RPC:        ", config.rpc_listen, 24),
      box_row("║ P2P:        ", config.p2p_listen, 24),
      box_row("║ Mining:     ", config.mine ? "enabled" : "disabled", 24),
      box_row("║ Blocks/Epoch:", std::to_string(epoch_length), 23),
      box_row("║ Committee:  ", std::to_string(committee), 24),
      detail::box_bottom(kStatusColumns),
  };
  for (const std::string& line : box) add_line(out, line);
  add_line(out, "");
  add_line(out, "To start the node with mining:");
  add_line(out, "  rezevav start --mine");
  add_line(out, "Or without mining:");
  add_line(out, "  rezevav start");
  add_line(out, "");
  add_line(out, "(Note: this status shows CLI defaults, not running node state)");
  return {};
}

// Import, export and list are handled first and return early; whatever action is left falls
// through to generating a key pair.
CommandResult run_key(const KeyCommand& command, std::string& out) {
  if (const auto* import = std::get_if<KeyImport>(&command.action)) {
    return std::unexpected(
        no_key_store(fmt::format("Key import from {} is not available", import->path)));
  }
  if (const auto* key_export = std::get_if<KeyExport>(&command.action)) {
    return std::unexpected(
        no_key_store(fmt::format("Key export of {} is not available", key_export->address)));
  }
  // Listing is the one key action that is truthful without a key store: there are none.
  if (std::holds_alternative<KeyList>(command.action)) {
    add_line(out, "No stored keys.");
    return {};
  }
  const detail::WipedKeypair pair(core::generate_keypair());
  const core::Address address = core::address_from_public_key(pair.get().public_key);
  add_line(out, fmt::format("Address: {}", address));
  add_line(out, fmt::format("Public key: {}", core::to_hex(pair.get().public_key)));
  // The one place the node shows a secret key: the one it has just made, never stored.
  std::string secret_hex = core::to_hex(pair.get().secret);
  // The secret is appended in pieces rather than through fmt::format, whose temporary line would
  // be one more copy of the key to wipe.
  out += "Secret key (private, 64 hex chars): ";
  out += secret_hex;
  out += '\n';
  // Clears the local hex copy. The copy in `out` has to survive until run_main has printed it, and
  // run_main wipes it then.
  detail::wipe_string(secret_hex);
  add_line(out, "WARNING: Keep your secret key safe! Anyone with it controls the address.");
  return {};
}

// Checks run from the outside in: the address, the connection, a refusal by the node, then the
// shape of the result. Nothing is appended to `out` until all of them pass, so a failed query
// leaves no partial printout. `node` serves the messages only; the request itself goes through
// `ask`.
CommandResult run_balance(const BalanceCommand& command, const NodeQuery& ask,
                          std::string_view node, std::string& out) {
  const auto address = core::Address::parse(command.address);
  if (!address) return std::unexpected(wrap_invalid_address_error(address.error()));
  const std::string text = address->to_string();
  const auto reply = ask("orv_getBalance", nlohmann::json::array({text}));
  if (!reply) {
    return std::unexpected(CommandError(fmt::format(
        "No node answers at {} ({}): start one with `rezevav start`, or give the address it serves "
        "RPC on with --rpc-listen",
        node, reply.error())));
  }
  // Only an object counts as a refusal, so a reply that carries "error": null goes on to have its
  // result read.
  if (const auto error = reply->find("error"); error != reply->end() && error->is_object()) {
    return std::unexpected(CommandError(
        fmt::format("The node at {} refused the query: {} ({})", node,
                    error->value("message", std::string("no message")), error->value("code", 0))));
  }
  const auto result = reply->find("result");
  // Points into `reply`, which outlives every use below. It stays null when the result is absent
  // or is not an object, and then each lookup comes back empty.
  const nlohmann::json* fields = result != reply->end() && result->is_object() ? &*result : nullptr;
  // Amounts are accepted only as JSON strings and are printed exactly as the node sent them, with
  // no conversion to a number that could round them.
  const auto coins = [&](std::string_view key) -> std::optional<std::string> {
    if (fields == nullptr) return std::nullopt;
    const auto value = fields->find(key);
    if (value == fields->end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  };
  const auto balance = coins("balance");
  const auto rewards = coins("lockedBalance");
  const auto governance = coins("governanceLocked");
  const auto stake = coins("stakeLocked");
  std::optional<std::uint64_t> height;
  if (fields != nullptr) {
    // The height must be a non-negative JSON integer: 120 is taken, while "120", -1 and 1.5 leave
    // it empty.
    if (const auto found = fields->find("blockNumber");
        found != fields->end() && found->is_number_unsigned()) {
      height = found->get<std::uint64_t>();
    }
  }
  // One missing or mistyped field fails the whole answer, and the reply is quoted in full so that
  // the operator can see what came back.
  if (!balance || !rewards || !governance || !stake || !height) {
    return std::unexpected(
        CommandError(fmt::format("The node at {} answered no balance: {}", node, reply->dump())));
  }
  add_line(out, fmt::format("Address: {}", text));
  add_line(out, fmt::format("Balance: {} ORVANE spendable at height {}", *balance, *height));
  add_line(out,
           fmt::format("Locked: {} ORVANE of rewards, {} ORVANE for governance, {} ORVANE staked",
                       *rewards, *governance, *stake));
  add_line(out, fmt::format("(asked the node at {})", node));
  return {};
}

// The names logged here are the short spellings from kActivityNames, so the two lists have to
// change together.
CommandResult run_mine(const NodeConfig&) {
  auto log = daemon_log();
  log->info("Zelvance mining mode");
  log->info("Available task types:");
  log->info("  tx, block, audit, challenge, network, gov, compliance");
  log->info("Use: rezevav orvane --activity <type> --quality <0-10000>");
  return {};
}

CommandResult run_orvane(const OrvaneCommand& command) {
  // The lookup comes first, so a misspelt name gets its own error, quoting the text as it was
  // typed.
  const auto activity = activity_from_name(command.activity);
  if (!activity)
    return std::unexpected(CommandError(fmt::format("Unknown activity: {}", command.activity)));
  daemon_log()->info("Submitting {} (quality: {}%)", core::zelvance_activity_name(*activity),
                     quality_percent(command.quality));
  // Nothing here builds, signs or sends a proof; saying it was submitted would be false.
  return std::unexpected(CommandError(
      "Proof not submitted: this command builds no proof and sends nothing; zelvance proofs "
      "reach the network through a running node"));
}

CommandResult run_rewards(std::string& out) {
  // A newly constructed tracker, not one taken from a running node, so the lines printed do not
  // depend on any chain's progress.
  const governance::RewardsTracker tracker;
  for (const std::string& line : detail::rewards_lines(tracker)) add_line(out, line);
  return {};
}

}  // namespace orvane::node
