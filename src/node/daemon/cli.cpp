/*
 * Builds a CLI11 command tree from option tables, parses the arguments with it and turns the
 * outcome into a Cli value, or into text with an exit status. Definition owns the tree, and the
 * Command records point into it. After a parse, selected_chain lists the commands that were
 * entered and read_matches folds their copies of each global option into one setting. Much is tied
 * together by position: an option's place in its table is its index later on. parse_cli_args
 * neither prints nor exits; parse_cli does both around it.
 */
#include "node/daemon/cli.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "node/daemon/detail/cli_options.h"

namespace orvane::node {

namespace {

using detail::global_option_specs;
using detail::OptionKind;

constexpr std::string_view kAbout = "OrvaneChain node command-line interface";

// Every variable the node reads, shown under each help text: an operator should not have to find
// them in the source.
constexpr std::string_view kEnvironmentHelp =
    "\nEnvironment:\n"
    "  ORVANE_NODE_SECRET      signing secret of --miner-address (64 hex digits), when neither\n"
    "                          --node-secret nor --node-secret-file is given\n"
    "  ORVANE_SNAPSHOT_SECRET  key (64 hex digits) snapshots are signed with on export and checked\n"
    "                          with on import; set the same on every node (unsigned snapshots are\n"
    "                          refused)\n"
    "  ORVANE_RPC_AUTH         token the RPC server requires as \"Authorization: Bearer <token>\",\n"
    "                          when --rpc-auth-file is not given\n"
    "  ORVANE_SYNC_AUTH        token an HTTP sync client presents to its peers' RPC servers\n"
    "  ORVANE_MINING_REQUIRE_SIG\n"
    "                          \"0\" lets orv_startMining and orv_stopMining through without the\n"
    "                          wallet's signature\n"
    "  ORVANE_DIVIDEND_ENFORCE_FROM_HEIGHT\n"
    "                          height from which blocks' dividend payments are checked (default 1);\n"
    "                          set the same on every node\n"
    "  SPDLOG_LEVEL            log filter, in place of --log-level\n";
constexpr std::string_view kVersion = "0.1.0";

// Rejected command lines end with this status, as do the reader's own errors.
constexpr int kUsageStatus = 2;

// A decimal integer in the range of T, in the form the standard text-to-number conversion takes:
// an optional '+', then digits only.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // std::from_chars takes no '+', so one is removed here. "++5" still fails, since "+5" is left,
  // and a lone "+" ends as empty text.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: "12x" converts without an error but stops at the x, while 4294967296 is
  // all digits yet out of range for 32 bits.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class T>
CLI::Validator unsigned_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // CLI11 reads an empty string as acceptance. The text itself is left unchanged, so the
        // number is parsed again when the matches are read.
        if (parse_unsigned<T>(text)) return {};
        return fmt::format("invalid value '{}': expected an integer from 0 to {}", text,
                           std::numeric_limits<T>::max());
      },
      "");
}

// A subcommand's own option.
struct SubOptionSpec {
  // Spelled with its leading dashes, as is_known_option compares it.
  std::string_view name;
  std::string_view value_name;
  std::string_view help;
  bool required;
  // Adds the 32-bit range check at parse time; the value is still kept as text.
  bool is_u32;
};

struct SubcommandSpec {
  std::string_view name;
  std::string_view about;
  // An option's position here is the index that own_value takes.
  std::vector<SubOptionSpec> options;
};

// Built on the first call and shared from then on. `key` has to stay at position 3, because the
// definition and the error handling reach it by that number. A new name also needs its branch in
// read_matches, or the command is not recorded.
const std::vector<SubcommandSpec>& subcommand_specs() {
  static const std::vector<SubcommandSpec> specs{
      {"start", "Start the node", {}},
      {"init",
       "Initialize a new chain",
       {{"--genesis", "GENESIS", "Path to genesis config", false, false}}},
      {"status", "Show node status", {}},
      {"key", "Manage keys", {}},
      {"balance",
       "Ask the running node (at --rpc-listen) for an account's balance",
       {{"--address", "ADDRESS", "Address to check", true, false}}},
      {"mine", "Start mining (zelvance tasks)", {}},
      {"orvane",
       "Submit a zelvance proof",
       {{"--activity", "ACTIVITY", "Activity type", true, false},
        {"--quality", "QUALITY", "Quality score (0-10000)", true, true}}},
      {"rewards", "Show mining rewards and economics", {}},
      {"snapshot-export",
       "Export a chain-state snapshot to a file from the local database (replays stored blocks, "
       "then writes the snapshot). New nodes can then bootstrap with `--snapshot <file>` instead "
       "of replaying from genesis",
       {{"--path", "PATH", "Output file path", true, false}}},
  };
  return specs;
}

const std::vector<SubcommandSpec>& key_action_specs() {
  static const std::vector<SubcommandSpec> specs{
      {"generate", "Generate a new keypair", {}},
      {"list", "List all keys", {}},
      {"import", "Import a key", {{"--path", "PATH", "Path to key file", true, false}}},
      {"export", "Export a key", {{"--address", "ADDRESS", "Address to export", true, false}}},
  };
  return specs;
}

// One command of the tree with the options declared on it. Every command carries its own copy
// of the global options, so that they parse after the subcommand name and show in its help;
// reading the matches joins the copies in command-line order.
struct Command {
  // Points to an app owned by its parent app, so a Command may be copied freely but is of use only
  // while the tree lives.
  CLI::App* app = nullptr;
  // Held in the order of global_option_specs(), which has to agree with the index constants
  // read_matches uses, such as kDataDir.
  std::array<CLI::Option*, detail::kGlobalOptionCount> globals{};
  std::vector<CLI::Option*> own;  // in the order of its SubcommandSpec
};

void add_global_options(Command& command) {
  const auto specs = global_option_specs();
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const detail::OptionSpec& spec = specs[i];
    std::string help(spec.help);
    // The default is only shown in the help. The value in effect is the one the Cli field starts
    // with, so the two have to be kept equal.
    if (!spec.default_value.empty()) help += fmt::format(" [default: {}]", spec.default_value);
    CLI::Option* option = nullptr;
    if (spec.kind == OptionKind::Flag) {
      // A flag takes no value: "--mine=false" is refused rather than read as present.
      option =
          command.app->add_flag(std::string(spec.name))->description(help)->disable_flag_override();
    } else {
      // The empty callback binds no variable: the option just gathers its texts, which are fetched
      // through results() after the parse.
      option = command.app->add_option(std::string(spec.name), CLI::callback_t{}, help, false);
      // Each occurrence takes exactly one value, so in `--snapshot FILE start` the last word is
      // left to be read as the subcommand. Repeats are kept, and the reader decides whether the
      // last one wins or all of them count.
      option->type_name(std::string(spec.value_name))
          ->expected(1)
          ->allow_extra_args(false)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      if (spec.kind == OptionKind::OptU32) option->check(unsigned_validator<std::uint32_t>());
      if (spec.kind == OptionKind::OptU64) option->check(unsigned_validator<std::uint64_t>());
    }
    command.globals[i] = option;
  }
}

void add_own_options(Command& command, const SubcommandSpec& spec) {
  for (const SubOptionSpec& sub : spec.options) {
    CLI::Option* option = command.app->add_option(std::string(sub.name), CLI::callback_t{},
                                                  std::string(sub.help), false);
    option->type_name(std::string(sub.value_name))
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // The parser refuses a command that lacks such an option, so only --genesis can be absent once
    // a subcommand has been parsed.
    if (sub.required) option->required();
    if (sub.is_u32) option->check(unsigned_validator<std::uint32_t>());
    // Appending in table order keeps own[i] the option of spec.options[i].
    command.own.push_back(option);
  }
}

std::vector<Command> add_commands(CLI::App& parent, const std::vector<SubcommandSpec>& specs) {
  std::vector<Command> commands;
  for (const SubcommandSpec& spec : specs) {
    Command command;
    command.app = parent.add_subcommand(std::string(spec.name), std::string(spec.about));
    command.app->footer(std::string(kEnvironmentHelp));
    add_global_options(command);
    add_own_options(command, spec);
    // The record is copied into the vector, but its pointers stay good because the tree holds apps
    // and options at fixed addresses.
    commands.push_back(command);
  }
  return commands;
}

// The whole definition: the root, its nine subcommands, the four key actions, and the `help`
// subcommands of the root and of `key`.
struct Definition {
  std::unique_ptr<CLI::App> root;
  Command root_command;
  std::vector<Command> subcommands;  // in subcommand_specs() order
  std::vector<Command> key_actions;  // in key_action_specs() order
  CLI::App* help = nullptr;
  CLI::App* key_help = nullptr;
  // CLI11 keeps a reference to this vector and to the one below and writes the parsed words into
  // them, so a Definition has to stay where it was built.
  std::vector<std::string> help_names;
  std::vector<std::string> key_help_names;

  Definition() {
    root = std::make_unique<CLI::App>(std::string(kAbout), "rezevav");
    root->set_version_flag("-V,--version", fmt::format("rezevav {}", kVersion), "Print version");
    root->set_help_flag("-h,--help", "Print help");
    // A command line without a subcommand is accepted too, and then only the global options are
    // read.
    root->require_subcommand(0, 1);
    root->footer(std::string(kEnvironmentHelp));
    root_command.app = root.get();
    add_global_options(root_command);
    subcommands = add_commands(*root, subcommand_specs());
    CLI::App* key = subcommands[3].app;
    // `key` needs exactly one action, so a bare `key` is a parse error, which
    // key_without_arguments later tells apart from other errors.
    key->require_subcommand(1, 1);
    key_actions = add_commands(*key, key_action_specs());
    // As it is added outside the tables, `help` is not in `subcommands`, and selected_chain does
    // not list it.
    help =
        root->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("subcommand", help_names, "The subcommand whose help to print");
    key_help =
        key->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    key_help->add_option("subcommand", key_help_names, "The subcommand whose help to print");
  }
};

// The parsed commands from the root down.
std::vector<const Command*> selected_chain(const Definition& def) {
  // The root is always first, so `status` gives two entries and `key list` three. read_matches
  // finds the command and the action by those positions.
  std::vector<const Command*> chain{&def.root_command};
  for (const Command& sub : def.subcommands) {
    if (!sub.app->parsed()) continue;
    chain.push_back(&sub);
    for (const Command& action : def.key_actions) {
      if (action.app->parsed()) chain.push_back(&action);
    }
  }
  return chain;
}

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    pieces.push_back(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // The piece after the last comma is in the list by now, so the result has at least one entry:
    // "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
    if (comma == std::string::npos) return pieces;
    start = comma + 1;
  }
}

// The values of one global option over the chain, in command-line order: a command's values
// come after those of the command it is nested in.
std::vector<std::string> global_values(const std::vector<const Command*>& chain,
                                       std::size_t index) {
  std::vector<std::string> values;
  for (const Command* command : chain) {
    // For `--snapshot a start --snapshot b` the root's copy holds a and the copy of `start` holds
    // b. The result is {a, b}, of which last_value keeps b.
    const auto& results = command->globals[index]->results();
    values.insert(values.end(), results.begin(), results.end());
  }
  return values;
}

bool global_flag(const std::vector<const Command*>& chain, std::size_t index) {
  // A flag counts at whichever level it was given, and a later level cannot take it back.
  return std::any_of(chain.begin(), chain.end(),
                     [&](const Command* command) { return command->globals[index]->count() > 0; });
}

std::optional<std::string> last_value(std::vector<std::string> values) {
  // Nothing given yields no value, which stays distinct from an option given with an empty text.
  if (values.empty()) return std::nullopt;
  return std::move(values.back());
}

std::optional<std::string> own_value(const Command& command, std::size_t index) {
  return last_value(command.own[index]->results());
}

Cli read_matches(const Definition& def) {
  const std::vector<const Command*> chain = selected_chain(def);
  Cli cli;
  using namespace detail;
  auto text = [&](std::size_t index, std::string& field) {
    // An option that was not given leaves the field as it is, which is how the defaults in Cli
    // survive.
    if (auto value = last_value(global_values(chain, index))) field = std::move(*value);
  };
  auto opt_text = [&](std::size_t index) { return last_value(global_values(chain, index)); };
  auto list = [&](std::size_t index) { return global_values(chain, index); };
  auto comma_list = [&](std::size_t index) {
    std::vector<std::string> pieces;
    // Repeating the option and separating by commas add up: "a,b" followed by "c" gives three
    // pieces. The plain `list` above does not split its values.
    for (const std::string& value : global_values(chain, index)) {
      for (std::string& piece : split_commas(value)) pieces.push_back(std::move(piece));
    }
    return pieces;
  };
  auto number = [&]<class T>(std::size_t index, std::optional<T>& field) {
    // The validator has accepted every value already.
    if (auto value = last_value(global_values(chain, index))) field = parse_unsigned<T>(*value);
  };

  text(kDataDir, cli.data_dir);
  text(kNetwork, cli.network);
  cli.mine = global_flag(chain, kMine);
  text(kP2pListen, cli.p2p_listen);
  text(kRpcListen, cli.rpc_listen);
  cli.bootnode = list(kBootnode);
  cli.external_address = list(kExternalAddress);
  cli.p2p_disabled = global_flag(chain, kNoP2p);
  cli.http_sync_peers = comma_list(kHttpSyncPeers);
  text(kLogLevel, cli.log_level);
  cli.log_file = opt_text(kLogFile);
  number(kLogRotateSize, cli.log_rotate_size);
  number(kLogRotateKeep, cli.log_rotate_keep);
  cli.miner_address = opt_text(kMinerAddress);
  cli.validators = opt_text(kValidators);
  number(kResyncThreshold, cli.resync_threshold);
  number(kSyncBatchSize, cli.sync_batch_size);
  cli.rpc_auth = opt_text(kRpcAuth);
  cli.p2p_auth = opt_text(kP2pAuth);
  cli.allowed_peers = comma_list(kAllowedPeers);
  cli.allow_private_inbound = global_flag(chain, kAllowPrivateInbound);
  cli.no_snapshot = global_flag(chain, kNoSnapshot);
  cli.node_secret = opt_text(kNodeSecret);
  cli.node_secret_file = opt_text(kNodeSecretFile);
  cli.snapshot = opt_text(kSnapshot);
  cli.clear_snapshot = global_flag(chain, kClearSnapshot);
  cli.rpc_auth_file = opt_text(kRpcAuthFile);
  cli.p2p_auth_file = opt_text(kP2pAuthFile);

  // Only the root was entered, so cli.command keeps its initial value.
  if (chain.size() < 2) return cli;
  const Command& sub = *chain[1];
  const std::string& name = sub.app->get_name();
  // Required options have been enforced by the parser.
  if (name == "start") {
    cli.command = StartCommand{};
  } else if (name == "init") {
    // --genesis may be left out, so it is passed on as an optional.
    cli.command = InitCommand{own_value(sub, 0)};
  } else if (name == "status") {
    cli.command = StatusCommand{};
  } else if (name == "key") {
    // The parser's demand for one action puts it at position 2. `key help` would leave that
    // position empty, so parse_cli_args deals with it before calling this.
    const Command& action = *chain.at(2);
    const std::string& action_name = action.app->get_name();
    // `generate` has no line of its own and is covered by this starting value. A new action needs
    // a line below, or it would be taken for `generate`.
    KeyAction key_action = KeyGenerate{};
    if (action_name == "list") key_action = KeyList{};
    if (action_name == "import") key_action = KeyImport{own_value(action, 0).value_or("")};
    if (action_name == "export") key_action = KeyExport{own_value(action, 0).value_or("")};
    cli.command = KeyCommand{std::move(key_action)};
  } else if (name == "balance") {
    cli.command = BalanceCommand{own_value(sub, 0).value_or("")};
  } else if (name == "mine") {
    cli.command = MineCommand{};
  } else if (name == "orvane") {
    // The fallbacks only satisfy the types: both options are required, and the quality has passed
    // the 32-bit check.
    cli.command =
        OrvaneCommand{own_value(sub, 0).value_or(""),
                      parse_unsigned<std::uint32_t>(own_value(sub, 1).value_or("0")).value_or(0)};
  } else if (name == "rewards") {
    cli.command = RewardsCommand{};
  } else if (name == "snapshot-export") {
    cli.command = SnapshotExportCommand{own_value(sub, 0).value_or("")};
  }
  return cli;
}

// The deepest command that was entered, with the name its usage line shows.
std::pair<const CLI::App*, std::string> deepest_command(const Definition& def) {
  const CLI::App* app = def.root.get();
  std::string name = "rezevav";
  // Called without a filter, get_subcommands returns just those that were entered, at most one at
  // each level. For `key list` the name becomes "rezevav key list".
  for (const CLI::App* sub : app->get_subcommands()) {
    app = sub;
    name += " " + sub->get_name();
    for (const CLI::App* action : sub->get_subcommands()) {
      app = action;
      name += " " + action->get_name();
    }
  }
  return {app, name};
}

std::string usage_error(const Definition& def, const std::string& what) {
  const auto [app, name] = deepest_command(def);
  // The full name is passed in because an app knows only its own last word.
  return fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", what,
                     CLI::Formatter().make_usage(app, name));
}

CliParse help_of(const Definition& def, const CLI::App* parent, std::string name,
                 const std::vector<std::string>& path) {
  const CLI::App* target = parent;
  for (const std::string& step : path) {
    const CLI::App* next = nullptr;
    // The empty filter selects every declared subcommand; without an argument the call would
    // return only the entered ones, and the command asked about was not entered.
    for (const CLI::App* sub : target->get_subcommands({})) {
      if (sub->get_name() == step) next = sub;
    }
    if (next == nullptr) {
      return CliParse{std::nullopt, kUsageStatus, "",
                      usage_error(def, fmt::format("unrecognized subcommand '{}'", step))};
    }
    target = next;
    // For `help key list` the walk takes two steps and the name grows to "rezevav key list". An
    // empty path makes no step and shows the parent's own help.
    name += " " + step;
  }
  return CliParse{std::nullopt, 0,
                  target->get_formatter()->make_help(target, name, CLI::AppFormatMode::Normal), ""};
}

// `key` given nothing at all: its help, as a usage error.
bool key_without_arguments(const Definition& def) {
  const CLI::App* key = def.subcommands[3].app;
  if (!key->parsed() || !key->get_subcommands().empty()) return false;
  // Only the copies declared on `key` are looked at: options before the word `key` do not count,
  // while one after it leads to the ordinary usage error.
  return std::all_of(def.subcommands[3].globals.begin(), def.subcommands[3].globals.end(),
                     [](const CLI::Option* option) { return option->count() == 0; });
}

// The options the command line knows, by their long names.
bool is_known_option(std::string_view name) {
  // These belong to CLI11 and are in none of the tables.
  if (name == "--help" || name == "-h" || name == "--version" || name == "-V") return true;
  for (const detail::OptionSpec& spec : global_option_specs()) {
    if (spec.name == name) return true;
  }
  // All commands are searched, not just the entered one. `status --path x` therefore has no
  // unknown option, and the parser's own message is used for it.
  for (const auto* specs : {&subcommand_specs(), &key_action_specs()}) {
    for (const SubcommandSpec& command : *specs) {
      for (const SubOptionSpec& option : command.options) {
        if (option.name == name) return true;
      }
    }
  }
  return false;
}

// An unknown option is named without anything that may be its value: a mistyped secret option
// must not put the secret on standard error. Empty when every option given is known.
std::string unknown_options_text(const std::vector<std::string>& args) {
  std::vector<std::string> unknown;
  for (const std::string& arg : args) {
    // Words without a leading dash may be values and are passed over, as is a lone "-".
    if (arg.size() < 2 || arg.front() != '-') continue;
    // Cut at the equals sign, so "--qualty=7" is named as '--qualty'; without one the whole word
    // is the name.
    const std::string name = arg.substr(0, arg.find('='));
    if (!is_known_option(name)) unknown.push_back(fmt::format("'{}'", name));
  }
  if (unknown.empty()) return {};
  return fmt::format("unexpected argument{} {} (values given with {} are not shown)",
                     unknown.size() == 1 ? "" : "s", fmt::join(unknown, ", "),
                     unknown.size() == 1 ? "it" : "them");
}

}  // namespace

CliParse parse_cli_args(const std::vector<std::string>& args) {
  Definition def;
  // CLI11 takes a vector of arguments last one first. `args` keeps its order for the error text
  // below.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    def.root->parse(std::move(reversed));
  } catch (const CLI::CallForHelp&) {
    // CLI11 passes the request down to the entered subcommand, so `key list --help` shows the help
    // of `list`. Help and version requests are ParseErrors too, so their handlers have to stand
    // before the general one.
    return CliParse{std::nullopt, 0, def.root->help(), ""};
  } catch (const CLI::CallForVersion& version) {
    return CliParse{std::nullopt, 0, std::string(version.what()) + "\n", ""};
  } catch (const CLI::ParseError& error) {
    if (key_without_arguments(def)) {
      return CliParse{std::nullopt, kUsageStatus, "", def.subcommands[3].app->help("rezevav")};
    }
    // ExtrasError means words were left over, and its own message would repeat them along with any
    // values, so the text with names only is preferred when there is one.
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
      if (std::string unknown = unknown_options_text(args); !unknown.empty()) {
        return CliParse{std::nullopt, kUsageStatus, "", usage_error(def, unknown)};
      }
    }
    return CliParse{std::nullopt, kUsageStatus, "", usage_error(def, error.what())};
  }
  // Both help commands are answered before the matches are read, as neither has a place in the
  // selected chain.
  if (def.help->parsed()) return help_of(def, def.root.get(), "rezevav", def.help_names);
  if (def.key_help->parsed()) {
    return help_of(def, def.subcommands[3].app, "rezevav key", def.key_help_names);
  }
  return CliParse{read_matches(def), 0, "", ""};
}

Cli parse_cli(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to leave out the program's own name; the usage texts carry a fixed one.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  CliParse parse = parse_cli_args(args);
  // Only a parsed command line returns to the caller. Help, version and errors are printed below
  // and end the process with the status chosen above, 0 or 2.
  if (parse.cli) return std::move(*parse.cli);
  std::fwrite(parse.out.data(), 1, parse.out.size(), stdout);
  std::fwrite(parse.err.data(), 1, parse.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(parse.exit_status);
}

}  // namespace orvane::node
