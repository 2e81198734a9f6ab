// Reading the command line into `Cli`: defaults, global options on either side of the
// subcommand, list splitting, number ranges and the subcommand fields.
#include <gtest/gtest.h>

#include "node/daemon/cli.h"

namespace orvane::node {
namespace {

// Returns an empty Cli after recording the parser's error, so a test with a bad command line fails
// with that text instead of reading a missing value.
Cli parsed(const std::vector<std::string>& args) {
  CliParse parse = parse_cli_args(args);
  EXPECT_TRUE(parse.cli.has_value()) << parse.err;
  return parse.cli.value_or(Cli{});
}

int status_of(const std::vector<std::string>& args) { return parse_cli_args(args).exit_status; }

TEST(DaemonCli, NoArgumentsGiveEveryDefault) {
  const Cli cli = parsed({});
  // The parse must equal a default-built Cli, so a default that only the parser knew about would
  // fail here. The lines below then pin the values themselves.
  EXPECT_EQ(cli, Cli{});
  EXPECT_FALSE(cli.command.has_value());
  EXPECT_EQ(cli.data_dir, "./orvane-data");
  EXPECT_EQ(cli.network, "devnet");
  EXPECT_EQ(cli.p2p_listen, "/ip4/0.0.0.0/tcp/30333");
  EXPECT_EQ(cli.rpc_listen, "127.0.0.1:8545");
  EXPECT_EQ(cli.log_level, "info");
  EXPECT_FALSE(cli.log_rotate_keep.has_value());
}

TEST(DaemonCli, GlobalOptionsParseAlikeBeforeAndAfterTheSubcommand) {
  // Whole Cli values are compared, so an option that disturbed another field on one side of the
  // subcommand would show up.
  EXPECT_EQ(parsed({"--mine", "start"}), parsed({"start", "--mine"}));
  EXPECT_TRUE(parsed({"start", "--mine"}).mine);
  EXPECT_EQ(parsed({"--data-dir", "d", "status"}), parsed({"status", "--data-dir", "d"}));
  EXPECT_EQ(parsed({"status", "--data-dir", "d"}).data_dir, "d");
  EXPECT_EQ(parsed({"--no-p2p", "key", "generate"}), parsed({"key", "generate", "--no-p2p"}));
  // Nested subcommands leave a third place for a global option, between key and generate, and it
  // has to work there too.
  EXPECT_EQ(parsed({"key", "--no-p2p", "generate"}), parsed({"key", "generate", "--no-p2p"}));
  EXPECT_EQ(parsed({"--log-level=debug", "mine"}).log_level, "debug");
  // Values of one list given on both sides keep their command-line order.
  EXPECT_EQ(parsed({"--bootnode", "a", "start", "--bootnode", "b"}).bootnode,
            (std::vector<std::string>{"a", "b"}));
}

TEST(DaemonCli, ListsSplitAtCommasOnlyWhereDeclared) {
  const Cli cli =
      parsed({"--http-sync-peers", "a,b", "--http-sync-peers", "c", "--allowed-peers", "x,y",
              "--bootnode", "a,b", "--external-address", "e1", "--external-address", "e2"});
  EXPECT_EQ(cli.http_sync_peers, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(cli.allowed_peers, (std::vector<std::string>{"x", "y"}));
  // One option gives one entry: the comma stays part of the value here, unlike in the two peer
  // lists above.
  EXPECT_EQ(cli.bootnode, (std::vector<std::string>{"a,b"}));
  EXPECT_EQ(cli.external_address, (std::vector<std::string>{"e1", "e2"}));
}

TEST(DaemonCli, NumbersAreCheckedAgainstTheirRange) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The log limits are tried from both sides: 4294967295 is the largest 32-bit value and
  // 18446744073709551615 the largest 64-bit one, and one more is refused rather than wrapped to 0.
  // A quality of 20000 passes, because the parser checks the range of the type and not the scale
  // the command works with.
  const std::vector<Case> cases{
      {{"--log-rotate-keep", "4294967296"}, 2},
      {{"--log-rotate-keep", "4294967295"}, 0},
      {{"--resync-threshold", "-1"}, 2},
      {{"--resync-threshold", "0"}, 0},
      {{"--log-rotate-size", "18446744073709551615"}, 0},
      {{"--log-rotate-size", "18446744073709551616"}, 2},
      {{"--sync-batch-size", "12x"}, 2},
      {{"--sync-batch-size", ""}, 2},
      {{"orvane", "--activity", "tx", "--quality", "4294967296"}, 2},
      {{"orvane", "--activity", "tx", "--quality", "20000"}, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(status_of(c.args), c.status) << c.args.front() << " " << c.args.back();

  // Zero has to arrive as a set optional holding 0, which differs from an option that was not
  // given. Code that reads these fields must keep the two apart.
  const Cli zeros =
      parsed({"--log-rotate-size", "0", "--sync-batch-size", "0", "--resync-threshold", "0"});
  EXPECT_EQ(zeros.log_rotate_size, std::optional<std::uint64_t>(0));
  EXPECT_EQ(zeros.sync_batch_size, std::optional<std::uint64_t>(0));
  EXPECT_EQ(zeros.resync_threshold, std::optional<std::uint32_t>(0));
  EXPECT_EQ(parsed({"--log-rotate-size", "18446744073709551615"}).log_rotate_size,
            std::optional<std::uint64_t>(18446744073709551615ULL));
  // Texts are taken verbatim; their meaning is the configuration's business.
  EXPECT_EQ(parsed({"--network", " MAINNET"}).network, " MAINNET");
}

TEST(DaemonCli, SubcommandsCarryTheirOwnFields) {
  EXPECT_EQ(parsed({"init"}).command, CliCommand{InitCommand{}});
  EXPECT_EQ(parsed({"init", "--genesis", "g.json"}).command, CliCommand{InitCommand{"g.json"}});
  EXPECT_EQ(parsed({"balance", "--address", "a"}).command, CliCommand{BalanceCommand{"a"}});
  // The options come in the reverse of the field order, and Tx keeps its capital: the parser
  // neither relies on position nor folds case here.
  EXPECT_EQ(parsed({"orvane", "--quality", "50", "--activity", "Tx"}).command,
            CliCommand{(OrvaneCommand{"Tx", 50})});
  EXPECT_EQ(parsed({"snapshot-export", "--path", "s.bin"}).command,
            CliCommand{SnapshotExportCommand{"s.bin"}});
  EXPECT_EQ(parsed({"key", "generate"}).command, CliCommand{KeyCommand{KeyGenerate{}}});
  EXPECT_EQ(parsed({"key", "list"}).command, CliCommand{KeyCommand{KeyList{}}});
  EXPECT_EQ(parsed({"key", "import", "--path", "p"}).command,
            CliCommand{KeyCommand{KeyImport{"p"}}});
  EXPECT_EQ(parsed({"key", "export", "--address", "x y"}).command,
            CliCommand{KeyCommand{KeyExport{"x y"}}});
  EXPECT_EQ(parsed({"start"}).command, CliCommand{StartCommand{}});
  EXPECT_EQ(parsed({"rewards"}).command, CliCommand{RewardsCommand{}});
  EXPECT_EQ(parsed({"mine"}).command, CliCommand{MineCommand{}});
  EXPECT_EQ(parsed({"status"}).command, CliCommand{StatusCommand{}});
}

TEST(DaemonCli, MisplacedOrMissingPiecesAreUsageErrors) {
  // An option does not stand in for the action that key needs, and a flag given a value is refused
  // even if that value reads as false.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"key"},
           {"key", "--mine"},
           {"key", "import"},
           {"balance"},
           {"orvane", "--activity", "tx"},
           {"snapshot-export"},
           {"start", "status"},
           {"--genesis", "g", "init"},  // subcommand options are not global
           {"status", "positional"},
           {"-m"},
           {"--mine=false"},
       }) {
    const CliParse parse = parse_cli_args(args);
    EXPECT_FALSE(parse.cli.has_value()) << args.front();
    EXPECT_EQ(parse.exit_status, 2) << args.front();
    EXPECT_FALSE(parse.err.empty());
    EXPECT_TRUE(parse.out.empty());
  }
}

// A mistyped option is named, but nothing that may be its value is shown: the value of a
// mistyped secret option is the secret.
TEST(DaemonCli, AnUnknownOptionIsNamedWithoutTheValueBesideIt) {
  // Sixty-four characters, as long as a secret key in hex. The long run of one letter cannot occur
  // in an ordinary message, so finding it means the value was shown.
  const std::string secret = "5e" + std::string(62, 'c');
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  // In the last case x belongs to the known --p2p-auth, and parsing goes on past the first unknown
  // option, so both unknown names end up in one message with the plural wording.
  const std::vector<Case> cases{
      {{"--node-secrett", secret, "start"}, "unexpected argument '--node-secrett' "},
      {{"start", "--rpc-authh=" + secret}, "unexpected argument '--rpc-authh' "},
      {{"--p2p-auth", "x", "--node-secret-fil", secret, "--bogus=" + secret},
       "unexpected arguments '--node-secret-fil', '--bogus' "},
  };
  for (const Case& c : cases) {
    const CliParse parse = parse_cli_args(c.args);
    EXPECT_EQ(parse.exit_status, 2);
    EXPECT_TRUE(parse.err.starts_with("error: " + c.named)) << parse.err;
    // The search leaves out the first two characters, so a message that shows only the tail of the
    // value is caught too.
    EXPECT_EQ(parse.err.find(secret.substr(2)), std::string::npos) << parse.err;
  }
}

TEST(DaemonCli, HelpAndVersionEndWithStatusZeroOnStandardOutput) {
  const CliParse version = parse_cli_args({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "rezevav 0.1.0\n");
  const CliParse help = parse_cli_args({"help", "key", "import"});
  EXPECT_EQ(help.exit_status, 0);
  // Help for a nested subcommand has to hold its own description, its own option and the global
  // options.
  EXPECT_NE(help.out.find("Import a key"), std::string::npos);
  EXPECT_NE(help.out.find("--path"), std::string::npos);
  EXPECT_NE(help.out.find("--data-dir"), std::string::npos);
  const CliParse key_help = parse_cli_args({"key", "help", "export"});
  EXPECT_EQ(key_help.exit_status, 0);
  EXPECT_NE(key_help.out.find("Export a key"), std::string::npos);
  // Asking for help on an unknown name is a usage error, not a successful help.
  EXPECT_EQ(parse_cli_args({"help", "nosuch"}).exit_status, 2);
}

}  // namespace
}  // namespace orvane::node
