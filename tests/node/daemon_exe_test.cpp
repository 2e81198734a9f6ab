// The built executable, run as a user runs it: exit statuses, where texts go, the log line
// layout on standard error, the rotating log file and the key a user is handed.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "consensus/election.h"
#include "consensus/engine.h"
#include "core/codec/hex.h"
#include "core/crypto/keys.h"
#include "core/crypto/vrf.h"
#include "core/records/address.h"
#include "core/records/header.h"
#include "node/daemon/detail/box_text.h"
#include "daemon_net_support.h"
#include "daemon_process.h"
#include "daemon_test_support.h"

namespace orvane::node {
namespace {

using testing::run_rezevav;
using testing::split_lines;

// One bracket holds the time with milliseconds and zone offset, the level and the target; the
// message follows. The target may hold neither a space nor a closing bracket, so its match cannot
// run on into the message. The dot does not match a newline, so a text has to be split into lines
// first.
const std::regex kLogLine(
    R"(^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2} (ERROR|WARN|INFO|DEBUG|TRACE) [^ \]]+\] .*$)");

TEST(DaemonExe, VersionGoesToStandardOutputWithStatusZero) {
  const auto run = run_rezevav({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "rezevav 0.1.0\n");
  EXPECT_EQ(run.err, "");
  const auto short_form = run_rezevav({"-V"});
  EXPECT_EQ(short_form.status, 0);
  EXPECT_EQ(short_form.out, "rezevav 0.1.0\n");
}

TEST(DaemonExe, HelpGoesToStandardOutputWithStatusZero) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"help"},
                                               {"status", "--help"},
                                               {"help", "key"},
                                               {"key", "generate", "-h"}}) {
    const auto run = run_rezevav(args);
    EXPECT_EQ(run.status, 0) << args.front();
    EXPECT_NE(run.out.find("Usage:"), std::string::npos) << args.front();
    // An empty standard error means that help is answered without logging the starting banner.
    EXPECT_EQ(run.err, "");
  }
  // Every variable the node reads is named in the help of the root and of a subcommand.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"start", "--help"}}) {
    const auto run = run_rezevav(args);
    for (const char* variable :
         {"ORVANE_NODE_SECRET", "ORVANE_SNAPSHOT_SECRET", "ORVANE_RPC_AUTH", "ORVANE_SYNC_AUTH",
          "ORVANE_MINING_REQUIRE_SIG", "ORVANE_DIVIDEND_ENFORCE_FROM_HEIGHT", "SPDLOG_LEVEL"}) {
      EXPECT_NE(run.out.find(variable), std::string::npos) << variable << "\n" << run.out;
    }
    // Nothing an operator cannot act on: no internal codes, no example that would not parse.
    for (const char* never : {"H-11", "H-13", "S-2", "POZ", "orvane1", "Windows", "an zelvance"}) {
      // A help text that mentions one of these words fails here, for the root as well as for
      // start.
      EXPECT_EQ(run.out.find(never), std::string::npos) << never;
    }
  }
  // Global options show in a subcommand's help too.
  const auto status_help = run_rezevav({"status", "--help"});
  EXPECT_NE(status_help.out.find("--log-rotate-keep"), std::string::npos);
  EXPECT_NE(status_help.out.find("Show node status"), std::string::npos);
}

TEST(DaemonExe, KeyAloneShowsKeyHelpOnStandardErrorWithStatusTwo) {
  const auto run = run_rezevav({"key"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Manage keys"), std::string::npos);
  for (const char* action : {"generate", "list", "import", "export"}) {
    EXPECT_NE(run.err.find(action), std::string::npos) << action;
  }
  // Followed only by options it is the parser's missing-subcommand error instead.
  const auto with_option = run_rezevav({"key", "--mine"});
  // The parser's own error has status 2 as well; the absence of the key description is what tells
  // it from the help above.
  EXPECT_EQ(with_option.status, 2);
  EXPECT_EQ(with_option.err.find("Manage keys"), std::string::npos);
  EXPECT_NE(with_option.err.find("Usage:"), std::string::npos);
}

TEST(DaemonExe, RejectedCommandLinesExitWithStatusTwoAndLogNothing) {
  const std::vector<std::vector<std::string>> rejected{
      {"--log-rotate-keep", "4294967296"},
      {"orvane", "--activity", "tx", "--quality", "4294967296"},
      {"--resync-threshold", "-1"},
      {"--sync-batch-size", "x"},
      {"--no-such-option"},
      {"no-such-command"},
      {"balance"},
      {"key", "import"},
      {"orvane", "--activity", "tx"},
      {"snapshot-export"},
      {"status", "extra"},
      {"--data-dir"},
  };
  for (const auto& args : rejected) {
    const auto run = run_rezevav(args);
    EXPECT_EQ(run.status, 2) << args.front();
    EXPECT_EQ(run.out, "") << args.front();
    EXPECT_NE(run.err.find("Usage:"), std::string::npos) << args.front() << ": " << run.err;
    EXPECT_EQ(run.err.find("starting..."), std::string::npos) << args.front();
  }
}

TEST(DaemonExe, GlobalOptionsWorkOnEitherSideOfTheSubcommand) {
  const auto before = run_rezevav({"--mine", "status"});
  const auto after = run_rezevav({"status", "--mine"});
  ASSERT_EQ(before.status, 0);
  EXPECT_EQ(before.out, after.out);
  EXPECT_NE(before.out.find("║ Mining:                      enabled ║"), std::string::npos);
  // `start --mine` without an address is refused: the same refusal, whatever the timestamps.
  const auto without_time = [](const std::string& text) {
    // Cuts from the opening bracket to the first space on each line: [time ERROR rezevav] becomes
    // [ERROR rezevav]. What is left must agree between runs.
    return std::regex_replace(text, std::regex(R"(^\[[^ ]+ )", std::regex::multiline), "[");
  };
  const auto start_before = run_rezevav({"--mine", "start", "--log-level", "error"});
  const auto start_after = run_rezevav({"start", "--mine", "--log-level", "error"});
  EXPECT_EQ(start_before.status, 1);
  EXPECT_EQ(start_before.status, start_after.status);
  EXPECT_EQ(without_time(start_before.err), without_time(start_after.err));
  // No subcommand is `start`.
  const auto none = run_rezevav({"--mine", "--log-level", "error"});
  EXPECT_EQ(none.status, start_before.status);
  EXPECT_EQ(without_time(none.err), without_time(start_before.err));
}

TEST(DaemonExe, StatusPrintsTheTwelveLineBoxFortyColumnsWide) {
  // MAINNET goes in and mainnet is printed: the network name is normalised before it reaches the
  // box.
  const auto run = run_rezevav({"status", "--network", "MAINNET", "--mine"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = split_lines(run.out);
  // Twelve box lines, an empty one and six lines of text below it: 12 + 1 + 6 = 19.
  ASSERT_EQ(lines.size(), 19u);
  for (std::size_t i = 0; i < 12; ++i) {
    // Width is counted in columns because the frame is not ASCII: a text row is 38 one-byte
    // characters between two three-byte bars, which is 44 bytes for 40 columns.
    EXPECT_EQ(detail::display_columns(lines[i]), 40u) << lines[i];
  }
  EXPECT_EQ(lines[0], "╔══════════════════════════════════════╗");
  EXPECT_EQ(lines[1], "║         OrvaneChain Node             ║");
  EXPECT_EQ(lines[3], "║ Version:                       0.1.0 ║");
  EXPECT_EQ(lines[4], "║ Network:                     mainnet ║");
  EXPECT_EQ(lines[5], "║ Data Dir:              ./orvane-data ║");
  EXPECT_EQ(lines[6], "║ RPC:                  127.0.0.1:8545 ║");
  EXPECT_EQ(lines[7], "║ P2P:          /ip4/0.0.0.0/tcp/30333 ║");
  EXPECT_EQ(lines[8], "║ Mining:                      enabled ║");
  EXPECT_EQ(lines[9], "║ Blocks/Epoch:                     12 ║");
  EXPECT_EQ(lines[10], "║ Committee:                        21 ║");
  EXPECT_EQ(lines[11], "╚══════════════════════════════════════╝");
  EXPECT_EQ(lines[12], "");
  EXPECT_EQ(lines[13], "To start the node with mining:");
  EXPECT_EQ(lines[18], "(Note: this status shows CLI defaults, not running node state)");
}

TEST(DaemonExe, EveryStandardErrorLineIsALogLine) {
  const std::vector<std::vector<std::string>> commands{
      {"mine"},
      {"init", "--network", "testnet", "--log-level", "trace"},
      {"status", "--rpc-auth", "secret-token-value"},
  };
  for (const auto& args : commands) {
    const auto run = run_rezevav(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = split_lines(run.err);
    ASSERT_FALSE(lines.empty());
    // Each line is matched on its own, so a message that contained a line break would fail here:
    // its second part has no bracket.
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, kLogLine)) << line;
    EXPECT_NE(run.err.find(" INFO rezevav] OrvaneChain node v0.1.0 starting..."),
              std::string::npos);
    // Without --log-file nothing of the log reaches standard output.
    EXPECT_EQ(run.out.find("starting..."), std::string::npos);
  }
  const auto mine = run_rezevav({"mine"});
  EXPECT_NE(
      mine.err.find(" INFO rezevav] Use: rezevav orvane --activity <type> --quality <0-10000>\n"),
      std::string::npos);
  // A secret on the command line is warned about and never shown.
  const auto with_secrets = run_rezevav({"status", "--rpc-auth", "secret-token-value", "--p2p-auth",
                                         "secret-p2p-value", "--node-secret", "secret-key-value"});
  for (const char* option : {"--rpc-auth", "--p2p-auth", "--node-secret"}) {
    EXPECT_NE(with_secrets.err.find(
                  fmt::format(" WARN rezevav] {} was given on the command line", option)),
              std::string::npos)
        << option;
  }
  // Both streams are searched, since the status box is printed from the same command line that
  // carries the secrets.
  for (const char* secret : {"secret-token-value", "secret-p2p-value", "secret-key-value"}) {
    EXPECT_EQ(with_secrets.err.find(secret), std::string::npos) << secret;
    EXPECT_EQ(with_secrets.out.find(secret), std::string::npos) << secret;
  }
}

TEST(DaemonExe, LogLevelAboveInfoDropsTheBannerButNotThePrintout) {
  const auto run = run_rezevav({"status", "--log-level", "warn"});
  ASSERT_EQ(run.status, 0);
  // The banner is logged at info and the box is plain output, so level warn silences the one and
  // leaves the other.
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("OrvaneChain Node"), std::string::npos);
  // Levels per target, in the back-end's list form.
  const auto per_target = run_rezevav({"mine", "--log-level", "warn,rezevav=info"});
  // The bare word sets the level for targets in general and the pair overrides it for one: rezevav
  // stays at info while the rest is at warn.
  EXPECT_NE(per_target.err.find("starting..."), std::string::npos);
  const auto target_off = run_rezevav({"mine", "--log-level", "info,rezevav=error"});
  // With the levels swapped round nothing is left, which also shows that the info lines of mine
  // come from rezevav.
  EXPECT_EQ(target_off.err, "");
  // The back-end's filter variable wins over the option.
  const auto env = run_rezevav({"status", "--log-level", "warn"}, {{"SPDLOG_LEVEL", "info"}});
  EXPECT_NE(env.err.find("starting..."), std::string::npos);
}

TEST(DaemonExe, RotationLeavesOnlyTheKeptFilesAndMirrorsEveryLine) {
  const auto dir = testing::fresh_directory("rotation");
  const std::string log = (dir / "L").string();
  std::string mirrored;
  for (int run_index = 0; run_index < 6; ++run_index) {
    // One directory serves all six runs, and each run writes more than 200 bytes: the bracket and
    // the space after it take 45 characters for an INFO line of rezevav, so five lines make at
    // least 225. That is more than the live file and two archives can take, so old archives have
    // to be dropped.
    const auto run = run_rezevav(
        {"mine", "--log-file", log, "--log-rotate-size", "200", "--log-rotate-keep", "3"});
    ASSERT_EQ(run.status, 0) << run.err;
    // With a log file the console copy moves from standard error to standard output, so a line is
    // written in both places.
    EXPECT_EQ(run.err, "");
    const auto lines = split_lines(run.out);
    ASSERT_EQ(lines.size(), 5u);  // the banner and the four mining-mode lines
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, kLogLine)) << line;
    mirrored += run.out;
  }
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  // The limit of 3 counts the live file, so only two archives remain.
  EXPECT_EQ(names, (std::set<std::string>{"L", "L.1", "L.2"}));
  // The files hold the newest lines, oldest archive first, each also seen on standard output.
  const std::string kept =
      testing::read_file(log + ".2") + testing::read_file(log + ".1") + testing::read_file(log);
  // An empty text would pass the suffix check below, so it is excluded first.
  ASSERT_FALSE(kept.empty());
  // A suffix match demands that the kept lines are the newest ones, complete and in order across
  // the file borders. A line lost or doubled at a rotation would break it.
  EXPECT_TRUE(mirrored.ends_with(kept));
  // Each archive reached the limit with the line that rotated it.
  for (const char* archive : {".1", ".2"}) {
    EXPECT_GE(std::filesystem::file_size(log + archive), 200u) << archive;
  }
}

// A node that cannot log as asked would run with no line where its operator looks: an unknown
// level word would be ignored by the filter, and a file that cannot be opened would leave the
// lines on a terminal nobody reads.
TEST(DaemonExe, LoggingThatCannotBeSetUpAsAskedRefusesTheCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"mine", "--log-file", "/nonexistent-dir/x/L"},
       "Error: failed to open log file /nonexistent-dir/x/L (No such file or directory)\n"},
      {{"mine", "--log-level", "verbose"},
       "Error: Invalid --log-level 'verbose': expected error, warn, info, debug or trace, or target=level "
       "pieces separated by commas\n"},
      {{"mine", "--log-level", "info,rezevav=loud"},
       "Error: Invalid --log-level 'info,rezevav=loud': expected error, warn, info, debug or trace, or "
       "target=level pieces separated by commas\n"},
      {{"mine", "--log-level", ""},
       "Error: Invalid --log-level '': expected error, warn, info, debug or trace, or target=level pieces "
       "separated by commas\n"},
  };
  for (const Case& c : cases) {
    const auto run = run_rezevav(c.args);
    EXPECT_EQ(run.status, 1) << c.error;
    // The whole of standard error is compared: the refusal comes before logging is set up, so
    // there is neither a banner nor a bracket in front of it.
    EXPECT_EQ(run.err, c.error);
    EXPECT_EQ(run.out, "");
  }
  // What the filter reads is still taken: case and spaces folded, targets named.
  for (const std::string spec : {"WARN", " debug ", "info,rezevav=error", "error,,"}) {
    // The spec error,, passes although the empty string above is refused: empty pieces do no harm
    // as long as another piece gives a level.
    const auto run = run_rezevav({"mine", "--log-level", spec});
    EXPECT_EQ(run.status, 0) << spec << run.err;
  }
}

TEST(DaemonExe, BalanceFailsWithStatusOneForAnInvalidAddressOrWithoutANode) {
  const auto run = run_rezevav({"balance", "--address", "x", "--log-level", "error"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: Invalid address: Invalid address prefix\n");

  // A valid address is asked of the node at --rpc-listen; where none listens (nothing serves the
  // privileged port 1 of loopback), the command says so instead of printing a balance.
  const core::Address valid = core::treasury_address();
  const auto unanswered = run_rezevav({"--rpc-listen", "127.0.0.1:1", "balance", "--address",
                                       valid.to_string(), "--log-level", "error"});
  EXPECT_EQ(unanswered.status, 1);
  EXPECT_EQ(unanswered.out, "");
  // The reason between the parentheses is left open; only the fixed parts on either side of it are
  // pinned.
  EXPECT_TRUE(unanswered.err.starts_with("Error: No node answers at 127.0.0.1:1 ("))
      << unanswered.err;
  EXPECT_TRUE(unanswered.err.ends_with(
      "): start one with `rezevav start`, or give the address it serves RPC on with --rpc-listen\n"))
      << unanswered.err;
}

// A listener on loopback that answers every request with the same HTTP response, as a node that
// refuses the caller would, and closes the connection.
class CannedHttpNode {
 public:
  // Starting the thread in the body rather than in the initializer list means that serve finds the
  // members already built, whatever order they are declared in.
  explicit CannedHttpNode(std::string response) : response_(std::move(response)) {
    server_ = std::thread([this] { serve(); });
  }
  ~CannedHttpNode() {
    // The flag is set before the shutdown, which makes a blocked accept fail so that serve
    // returns. Without the shutdown, join could wait for a connection that does not come.
    stopping_ = true;
    ::shutdown(listener_.fd, SHUT_RDWR);
    // The join has to come before the members go away: the thread still uses the listener, and
    // destroying a joinable std::thread ends the process.
    server_.join();
  }
  // The running thread holds this object's address, so a copy or a move would leave it working on
  // the wrong object.
  CannedHttpNode(const CannedHttpNode&) = delete;
  CannedHttpNode& operator=(const CannedHttpNode&) = delete;

  std::string address() const { return testing::loopback(listener_.port); }

 private:
  void serve() {
    while (!stopping_) {
      const int connection = ::accept(listener_.fd, nullptr, nullptr);
      if (connection < 0) return;
      // The request head, then as many body bytes as it announces.
      std::string request;
      char buffer[4096];
      // Here npos means that the length is not known yet: the loop reads on until the head is
      // complete, and wanted then gets the real total.
      std::size_t wanted = std::string::npos;
      while (request.size() < wanted) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        // A client that closes early, or a failed read, ends the reading; the answer is sent all
        // the same.
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        const std::size_t head_end = request.find("\r\n\r\n");
        if (wanted == std::string::npos && head_end != std::string::npos) {
          const std::size_t length_at = request.find("Content-Length: ");
          // A Content-Length counts only if it lies before the blank line; npos fails that
          // comparison as well and gives a body of 0. The 16 skips the header name, the colon and
          // the space, and stoul stops at the line end.
          const std::size_t length =
              length_at < head_end ? std::stoul(request.substr(length_at + 16)) : 0;
          // With the blank line found at 120 and a length of 30, wanted is 120 + 4 + 30 = 154. The
          // body is read to its end because closing a socket with unread data can reset the
          // connection and lose the response.
          wanted = head_end + 4 + length;
        }
      }
      ::send(connection, response_.data(), response_.size(), MSG_NOSIGNAL);
      ::close(connection);
    }
  }

  testing::LoopbackSocket listener_{true};
  std::string response_;
  // Written by the thread that destroys the object and read by the serving one, hence atomic.
  std::atomic<bool> stopping_{false};
  std::thread server_;
};

TEST(DaemonExe, BalanceSaysWhyTheNodeRefusedAndFailsWithStatusOne) {
  const std::string address = core::treasury_address().to_string();
  struct Case {
    const char* name;
    std::string response;
    std::string refusal;  // after "refused the query: "
  };
  // The 401 has to turn into a hint that names the variable to set, and the 7 of Retry-After has
  // to reappear as the waiting time.
  const std::vector<Case> cases = {
      {"a node that asks for its token",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "HTTP 401: the node asks for its RPC token; set ORVANE_SYNC_AUTH to it (401)"},
      {"a node over its request rate",
       "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 7\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       "HTTP 429: over the node's request rate; try again in 7 s (429)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new listener for each case; its destructor joins the thread at the end of the round, after
    // the command has exited.
    const CannedHttpNode node(c.response);
    const auto run = run_rezevav(
        {"--rpc-listen", node.address(), "balance", "--address", address, "--log-level", "error"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "Error: The node at " + node.address() + " refused the query: " + c.refusal + "\n");
  }
}

TEST(DaemonExe, CommandsThatCannotDoTheirJobFailWithStatusOne) {
  const std::vector<std::vector<std::string>> commands{
      {"key", "import", "--path", "k.json"},
      {"key", "export", "--address", "not-an-address"},
      {"orvane", "--activity", "nosuch", "--quality", "5000"},
      {"orvane", "--activity", "tx", "--quality", "5000"},
      {"start", "--mine"},
      {"--mine"},
      {"snapshot-export", "--path", "s.bin"},
  };
  for (const auto& args : commands) {
    const auto run = run_rezevav(args, {}, testing::fresh_directory("failing").string());
    EXPECT_EQ(run.status, 1) << (args.empty() ? "(none)" : args.front());
    // The leading newline requires a line before the error: these command lines are accepted and
    // logged as starting, and fail only when the command tries to do its work.
    EXPECT_NE(run.err.find("\nError: "), std::string::npos) << run.err;
  }
  const auto list = run_rezevav({"key", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "No stored keys.\n");
  const auto unknown = run_rezevav({"orvane", "--activity", "nosuch", "--quality", "1"});
  EXPECT_NE(unknown.err.find("Error: Unknown activity: nosuch\n"), std::string::npos);
  EXPECT_EQ(unknown.err.find("Proof submitted"), std::string::npos);
  const auto known = run_rezevav({"orvane", "--activity", "TX", "--quality", "12345"});
  // TX is matched without regard to case, and 12345 is shown as 100% and not 123%, so the quality
  // is capped before it is printed.
  EXPECT_NE(known.err.find(" INFO rezevav] Submitting TxVerification (quality: 100%)\n"),
            std::string::npos);
  // The line above only announces the attempt; no success may be reported after it, as the same
  // activity ends with status 1 in the table.
  EXPECT_EQ(known.err.find("Proof submitted"), std::string::npos);
}

TEST(DaemonExe, AnUnreadableTokenFileStopsStart) {
  const auto run = run_rezevav({"start", "--rpc-auth-file", "/nonexistent/token"});
  // A token file that cannot be read ends the command, rather than letting the node start without
  // the token.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Error: Could not read --rpc-auth-file /nonexistent/token: "),
            std::string::npos)
      << run.err;
}

TEST(DaemonExe, GeneratedKeySignsAHeaderThatVerifies) {
  const auto run = run_rezevav({"key", "generate", "--log-level", "error"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = split_lines(run.out);
  // The number of lines is fixed before they are indexed, and each prefix is checked before its
  // length is cut off below: 9, 12 and 36 characters.
  ASSERT_EQ(lines.size(), 4u);
  ASSERT_TRUE(lines[0].starts_with("Address: "));
  ASSERT_TRUE(lines[1].starts_with("Public key: "));
  ASSERT_TRUE(lines[2].starts_with("Secret key (private, 64 hex chars): "));
  EXPECT_EQ(lines[3], "WARNING: Keep your secret key safe! Anyone with it controls the address.");

  const auto address = core::Address::parse(lines[0].substr(9));
  ASSERT_TRUE(address.has_value());
  const auto public_hex = core::decode_hex(lines[1].substr(12));
  const std::string secret_text = lines[2].substr(36);
  // Sixty-four digits decode to 32 bytes. The check has to come before the copy below, which
  // writes into a fixed-size key without a bound of its own.
  ASSERT_EQ(secret_text.size(), 64u);
  const auto secret_bytes = core::decode_hex(secret_text);
  ASSERT_TRUE(public_hex && secret_bytes);
  core::SecretKey secret{};
  std::copy(secret_bytes->begin(), secret_bytes->end(), secret.begin());
  const core::PublicKey public_key = core::public_key_from_secret(secret);
  // The four-iterator form of equal compares lengths too, so a printed key of another size fails
  // instead of being read past its end.
  EXPECT_TRUE(
      std::equal(public_key.begin(), public_key.end(), public_hex->begin(), public_hex->end()));
  EXPECT_EQ(core::address_from_public_key(public_key), *address);

  // A header proposed by that address: the VRF key is the one every node derives from the
  // address, the signature is made with the printed secret.
  core::BlockHeader header;
  header.version = 1;
  header.height = 7;
  header.timestamp = 1'700'000'000;
  header.proposer = *address;
  const core::VrfOutput vrf = core::vrf_prove(core::keypair_from_seed(address->payload()).secret,
                                              consensus::epoch_vrf_input(header.height).span());
  header.vrf_proof.public_key.assign(vrf.public_key.begin(), vrf.public_key.end());
  header.vrf_proof.proof = vrf.proof;
  header.vrf_proof.output = vrf.output.bytes;
  header.proposer_pubkey = public_key;
  // Signing comes last: signing_bytes is taken once the other fields are filled in, since a later
  // change to a covered field makes the signature wrong.
  const core::Signature signature = core::sign_message(secret, header.signing_bytes());
  header.signature.assign(signature.begin(), signature.end());
  EXPECT_TRUE(consensus::verify_header_authenticity(header));

  header.timestamp += 1;  // the signature covers the header
  EXPECT_FALSE(consensus::verify_header_authenticity(header));

  // Two runs never hand out the same key.
  const auto again = run_rezevav({"key", "generate", "--log-level", "error"});
  // If the second run printed too little, at(2) throws and fails the test instead of reading
  // beyond the vector.
  EXPECT_NE(split_lines(again.out).at(2), lines[2]);
}

}  // namespace
}  // namespace orvane::node
