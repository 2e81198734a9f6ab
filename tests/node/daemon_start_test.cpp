// `start` and `snapshot-export` run as an operator runs them, on temporary data directories and
// free loopback ports: the mining guard, the secret checks, the start-up order, the RPC answer,
// a P2P port already taken, and a snapshot exported from one node and imported by another.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/codec/hex.h"
#include "core/records/block.h"
#include "daemon_net_support.h"
#include "daemon_process.h"
#include "daemon_test_support.h"
#include "fixtures/keys.h"
#include "node/daemon/start_command.h"
#include "storage/chain_state.h"
#include "storage/storage.h"

namespace orvane::node {
namespace {

using testing::free_port;
using testing::fresh_directory;
using testing::loopback;
using testing::LoopbackSocket;
using testing::rpc_call;
using testing::run_rezevav;
using testing::RunningNode;
using testing::store_chain;

// Runs the node program as a child process and judges it by exit status, log text, RPC answers and
// the files it leaves. Starts that should fail go through run_rezevav, which hands back the status
// and output of a finished run; nodes that should live are held by RunningNode or TerminalNode
// objects. Tests of a live node wait for its last start-up line before they query RPC or check the
// order of the log. Tests that start several nodes on one data directory end each before the next,
// except where the clash itself is tested.
const std::string kSnapshotSecret(64, 'a');

// Gives the height the node reports. An answer that is no object, or has no result object, yields
// UINT64_MAX, which cannot equal the small heights compared here, so the caller's check fails
// instead of the JSON access throwing.
std::uint64_t block_number(std::uint64_t port) {
  const nlohmann::json answer = rpc_call(static_cast<std::uint16_t>(port), "orv_getBlockNumber");
  EXPECT_TRUE(answer.is_object()) << answer.dump();
  if (!answer.is_object() || !answer["result"].is_object()) return UINT64_MAX;
  return answer["result"]["blockNumber"].get<std::uint64_t>();
}

// Where each text first shows in the output, in the order given; npos for a missing one.
void expect_in_order(const std::string& output, const std::vector<std::string>& texts) {
  // The search resumes after the end of the previous match, so a text listed twice must also occur
  // twice. In "a b a", the list {"a", "a"} matches at 0 and then at 4.
  std::size_t from = 0;
  for (const std::string& text : texts) {
    const std::size_t at = output.find(text, from);
    // A failed ASSERT leaves only this helper; the calling test is marked failed but carries on
    // with its next statement.
    ASSERT_NE(at, std::string::npos) << "missing, or out of order: " << text << "\n" << output;
    from = at + text.size();
  }
}

// The shortest command line for a node without peers. It is returned by value, so tests can append
// further options to their own copy.
std::vector<std::string> isolated(const std::filesystem::path& dir, std::uint16_t rpc_port) {
  return {"start", "--no-p2p", "--data-dir", dir.string(), "--rpc-listen", loopback(rpc_port)};
}

// Both runs leave P2P enabled and give it a free port, so the missing listener lines checked at
// the end come from the early refusal and not from --no-p2p.
TEST(DaemonStart, MiningWithoutAUsableAddressIsRefusedBeforeAnythingOpens) {
  // No address: the box that tells the operator how to get one. A mistyped one: what is wrong
  // with it, not that the option is missing.
  const std::string invalid = "ov1-not-an-address";
  // The reason is taken from the address parser itself, so the test holds the program to passing
  // that reason on unchanged without fixing its wording here.
  const std::string invalid_error = "Error: Invalid --miner-address '" + invalid +
                                    "': " + core::Address::from_str(invalid).error().to_string() +
                                    "\n";
  for (const std::vector<std::string>& address :
       {std::vector<std::string>{}, {"--miner-address", invalid}}) {
    const auto dir = fresh_directory("guard");
    std::vector<std::string> args{
        "start",        "--mine",
        "--data-dir",   (dir / "data").string(),
        "--p2p-listen", "/ip4/127.0.0.1/tcp/" + std::to_string(free_port()),
        "--rpc-listen", loopback(free_port())};
    args.insert(args.end(), address.begin(), address.end());
    const auto run = run_rezevav(args);
    EXPECT_EQ(run.status, 1) << run.err;
    if (address.empty()) {
      std::vector<std::string> expected;
      // Each record of the guard must appear as its own ERROR line, in the order the node code
      // lists them, with the final error after the last.
      for (const std::string& record : mining_guard_records()) {
        expected.push_back(" ERROR rezevav] " + record + "\n");
      }
      expected.push_back("Error: --miner-address is required for mining mode\n");
      expect_in_order(run.err, expected);
      EXPECT_TRUE(run.err.ends_with("Error: --miner-address is required for mining mode\n"));
    } else {
      EXPECT_TRUE(run.err.ends_with(invalid_error)) << run.err;
      // The mistyped address must not bring up the box for a missing one, which would send the
      // operator after an address they already have.
      EXPECT_EQ(run.err.find("REQUIRED"), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("is required"), std::string::npos) << run.err;
    }
    // No store, listener or RPC server was started, and no throwaway address stood in.
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
    for (const char* never :
         {"Generated miner address", "TCP listening", "RPC HTTP server", "Node type"}) {
      EXPECT_EQ(run.err.find(never), std::string::npos) << never;
    }
  }
}

// Works through one command line with different secrets: a wrong one from each source, none, an
// unreadable file, then the right one. The refused runs come first, on the same data directory
// that the two successful starts use afterwards.
TEST(DaemonStart, AMiningNodeNeedsTheSecretOfItsAddress) {
  const fixtures::TestKey miner = fixtures::test_key(21);
  const fixtures::TestKey other = fixtures::test_key(22);
  const auto dir = fresh_directory("secret");
  const auto wrong_file = dir / "wrong.key";
  // A well-formed secret that belongs to another address, so the refusal must come from comparing
  // addresses and not from parsing the text.
  testing::write_file(wrong_file, core::to_hex(other.keypair.secret) + "\n");
  const std::uint16_t rpc_port = free_port();
  const std::vector<std::string> base{"start",
                                      "--mine",
                                      "--no-p2p",
                                      "--data-dir",
                                      (dir / "data").string(),
                                      "--rpc-listen",
                                      loopback(rpc_port),
                                      "--miner-address",
                                      miner.address.to_string()};

  // Appends to a copy, so base stays free of any secret option and can be reused for the
  // environment cases.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // Another key's secret, from the file or the environment: both addresses named, status 1.
  const auto from_file = run_rezevav(with({"--node-secret-file", wrong_file.string()}));
  const auto from_env =
      run_rezevav(base, {{"ORVANE_NODE_SECRET", core::to_hex(other.keypair.secret)}});
  for (const auto& run : {from_file, from_env}) {
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("错误：该私钥对应的地址是 " + other.address.to_string() +
                           "，与 --miner-address " + miner.address.to_string() + " 不匹配。"),
              std::string::npos)
        << run.err;
    // The message may name the addresses, but the rejected secret itself must not reach the log.
    EXPECT_EQ(run.err.find(core::to_hex(other.keypair.secret)), std::string::npos);
    EXPECT_EQ(run.err.find("Node type"), std::string::npos);
  }
  // No secret at all and no terminal to type it on: mining would sign nothing.
  const auto none = run_rezevav(base, {{"ORVANE_NODE_SECRET", ""}});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("Error: Mining requires the header-signing secret of the miner address " +
                          miner.address.to_string()),
            std::string::npos)
      << none.err;
  EXPECT_EQ(none.err.find("Node type"), std::string::npos);
  // An unreadable file is warned about and the environment is not consulted in its place.
  const auto missing = run_rezevav(with({"--node-secret-file", (dir / "absent.key").string()}),
                                   {{"ORVANE_NODE_SECRET", core::to_hex(miner.keypair.secret)}});
  // The environment holds the matching secret in this run. Falling back to it would let the node
  // start, so status 1 shows that the named file decides alone.
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("WARN rezevav] Could not read --node-secret-file " +
                             (dir / "absent.key").string() + ": No such file or directory\n"),
            std::string::npos)
      << missing.err;
  EXPECT_NE(missing.err.find("Error: Mining requires the header-signing secret"),
            std::string::npos);

  // The right secret, pasted with a prefix, a line break and in upper case: the node starts.
  std::string upper = core::to_hex(miner.keypair.secret);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto right_file = dir / "right.key";
  // The digits are split after the first 30 and the file ends in a line break too, so the reader
  // has to drop the prefix and line breaks before it decodes the key.
  testing::write_file(right_file, "0x" + upper.substr(0, 30) + "\n" + upper.substr(30) + "\n");
  RunningNode node(with({"--node-secret-file", right_file.string()}));
  ASSERT_TRUE(node.wait_for("Node initialized, entering main loop...")) << node.err();
  // No --validators option is given, so the list of one holds the miner itself with weight 1.
  expect_in_order(node.err(),
                  {"Using configured miner address: " + miner.address.to_string(),
                   "S-2 header signing enabled (miner address " + miner.address.to_string() + ")",
                   "POZ leader election enabled with 1 validators:",
                   "  validator " + miner.address.to_string() + "  weight=1"});
  // With the miner entered as validator, the warning about an empty list must not appear.
  EXPECT_EQ(node.err().find("No --validators set"), std::string::npos);
  // Its step vouchers carry the key of its validator address.
  const nlohmann::json voucher =
      rpc_call(rpc_port, "orv_requestStepsVoucher", {miner.address.to_string(), 100});
  ASSERT_TRUE(voucher.is_object() && voucher["result"].is_object()) << voucher.dump();
  // Comparing with the public key of the miner's own pair shows that the loaded secret signs the
  // vouchers, not a key made up at start.
  EXPECT_EQ(voucher["result"]["publicKey"], core::to_hex(miner.keypair.public_key));
  // The next node uses the same data directory and RPC port while this object is still in scope,
  // so the process has to be ended explicitly.
  node.stop();

  // A configured list that names the miner keeps its weight and gets no second entry.
  const core::Address listed = fixtures::test_key(26).address;
  // The space after the comma is deliberate: entries are accepted with blanks around them. The
  // weights 2 and 7 differ from the default 1, so a replaced entry would show.
  RunningNode configured(with({"--node-secret-file", right_file.string(), "--validators",
                               listed.to_string() + ":2, " + miner.address.to_string() + ":7"}));
  ASSERT_TRUE(configured.wait_for("Node initialized, entering main loop...")) << configured.err();
  // The line breaks pin the whole number, so weight=7 cannot match weight=70, and the count of 2
  // shows that the miner was not added again.
  expect_in_order(configured.err(), {"POZ leader election enabled with 2 validators:\n",
                                     "  validator " + listed.to_string() + "  weight=2\n",
                                     "  validator " + miner.address.to_string() + "  weight=7\n",
                                     "Node initialized"});
}

// Drives one process through three answers to the same prompt: blank, wrong, right. A bad answer
// leads to a new prompt and not to an exit, so the node started at the top is the one that finally
// initializes.
TEST(DaemonStart, OnATerminalTheSecretIsAskedForWithoutEchoUntilItMatches) {
  const fixtures::TestKey miner = fixtures::test_key(23);
  const std::string right = core::to_hex(miner.keypair.secret);
  const std::string wrong = core::to_hex(fixtures::test_key(24).keypair.secret);
  const auto dir = fresh_directory("prompt");
  const std::vector<std::string> args{"start",
                                      "--mine",
                                      "--no-p2p",
                                      "--data-dir",
                                      (dir / "data").string(),
                                      "--rpc-listen",
                                      loopback(free_port()),
                                      "--miner-address",
                                      miner.address.to_string()};
  const std::string prompt = "Block-header signing secret (Ed25519 64-hex): ";

  // The inherited variable is overridden, so a secret set in the environment of the test run
  // cannot answer in place of the prompt.
  testing::TerminalNode node(args, {{"ORVANE_NODE_SECRET", ""}});
  ASSERT_TRUE(node.wait_for(prompt)) << node.output();
  // Blanks and a tab count as an empty answer and get the message for an empty one, not the one
  // for a key that does not match.
  node.type(" \t \n");
  // The first prompt is still in the collected output, so the wait asks for the second showing;
  // otherwise the next answer could be typed before the program is ready for it.
  ASSERT_TRUE(node.wait_for(prompt, 2)) << node.output();
  EXPECT_NE(node.output().find("错误：必须输入签名私钥才能开始挖矿，不能留空。"),
            std::string::npos);
  EXPECT_NE(node.output().find("请重新输入签名私钥。"), std::string::npos);
  // This secret is well formed but derives another address, which leads to the mismatch message.
  node.type(wrong + "\n");
  ASSERT_TRUE(node.wait_for(prompt, 3)) << node.output();
  EXPECT_NE(node.output().find("与 --miner-address " + miner.address.to_string() + " 不匹配。"),
            std::string::npos);
  EXPECT_NE(node.output().find("签名私钥不正确，请重新输入。"), std::string::npos);
  node.type(right + "\n");
  ASSERT_TRUE(node.wait_for("Node initialized, entering main loop...")) << node.output();
  EXPECT_NE(node.output().find("S-2 header signing enabled (miner address " +
                               miner.address.to_string() + ")"),
            std::string::npos);
  // Neither secret was echoed or written anywhere the terminal shows.
  EXPECT_EQ(node.output().find(right), std::string::npos);
  EXPECT_EQ(node.output().find(wrong), std::string::npos);
}

// Unlike a blank or wrong answer, the end of input cannot be followed by another try, so the
// program must give up instead of asking again in a loop.
TEST(DaemonStart, EndOfInputAtThePromptEndsTheProcess) {
  const fixtures::TestKey miner = fixtures::test_key(25);
  const auto dir = fresh_directory("prompt-end");
  testing::TerminalNode node(
      {"start", "--mine", "--no-p2p", "--data-dir", (dir / "data").string(), "--rpc-listen",
       loopback(free_port()), "--miner-address", miner.address.to_string()},
      {{"ORVANE_NODE_SECRET", ""}});
  ASSERT_TRUE(node.wait_for("Block-header signing secret (Ed25519 64-hex): ")) << node.output();
  // Ctrl-D at the start of a line makes a terminal read return zero bytes, which the program sees
  // as end of input.
  node.type("\x04");
  ASSERT_TRUE(node.wait_for("（按回车退出）")) << node.output();
  // The program holds the message on screen until Enter is pressed, so the exit status can be
  // collected only after this line break.
  node.type("\n");
  EXPECT_EQ(node.wait_exit(), 1);
  expect_in_order(node.output(),
                  {"WARN rezevav] Failed to read signing secret interactively: end of input",
                   "无法读取签名私钥，节点退出。", "（按回车退出）"});
  EXPECT_EQ(node.output().find("Node type"), std::string::npos);
}

// Covers a fresh store with neither mining nor peers, and fixes the order of the start-up lines an
// operator reads.
TEST(DaemonStart, AnIsolatedNodeStartsInOrderAndAnswersRpc) {
  const auto dir = fresh_directory("isolated");
  const std::uint16_t rpc_port = free_port();
  RunningNode node(isolated(dir / "data", rpc_port));
  ASSERT_TRUE(node.wait_for("Node initialized, entering main loop...")) << node.err();
  // A fresh store holds nothing but the genesis block, whose number is 0.
  EXPECT_EQ(block_number(rpc_port), 0u);
  // The generated address differs from run to run, so only its prefix is compared; the genesis
  // line is cut short after 0x in the same way.
  expect_in_order(
      node.err(),
      {"INFO rezevav] OrvaneChain node v0.1.0 starting...\n", "INFO rezevav] Network: Devnet\n",
       "INFO rezevav] Data dir: " + (dir / "data").string() + "\n",
       "INFO rezevav] RPC: " + loopback(rpc_port) + "\n",
       "INFO rezevav] Generated miner address: ov1",
       // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one log line, split to fit
       "INFO rezevav] Node type: NORMAL (produces only from chain height 100 on; below it, "
       "blocks come from peers or the store)\n",
       "WARN rezevav] No --validators set: this node will act as a lone validator",
       "INFO rezevav::runtime] Initialized shared genesis 0x",
       "INFO rezevav] P2P networking DISABLED (--no-p2p): running as an isolated single node.",
       "INFO rezevav] Node initialized, entering main loop...\n"});
  // These lines belong to failures or to features that were not asked for: no store error, no
  // listener, no HTTP sync, no earlier chain and no header signing.
  for (const char* absent : {"Database init", "TCP listening", "HTTP block-sync", "Restored chain",
                             "Resumed chain", "S-2 header signing"}) {
    EXPECT_EQ(node.err().find(absent), std::string::npos) << absent;
  }
}

// SIGTERM and Ctrl-C end a running node with one line and status 0, and the store it leaves opens
// again at the same height; a SIGINT ignored by the script that started the node still stops it.
TEST(DaemonStart, SigtermAndSigintStopTheNodeWithOneLine) {
  const auto dir = fresh_directory("signals");
  // Two stored blocks give the height something to lose: a store damaged by the stop, or replaced
  // by a fresh one, would not answer 2 again.
  store_chain(dir / "data", 2);
  struct Case {
    int signal_number;
    bool inherited_ignored;
    std::string line;
  };
  const std::vector<Case> cases{
      {SIGTERM, false, "INFO rezevav] Received SIGTERM: the node stopped after its last write\n"},
      {SIGINT, true, "INFO rezevav] Received SIGINT: the node stopped after its last write\n"},
  };
  // Both cases run on the same directory, so the second start already reads the store that the
  // SIGTERM stop left behind.
  for (const Case& c : cases) {
    const std::uint16_t rpc_port = free_port();
    // The child inherits the disposition across fork and exec, as from a shell script.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    // An ignored signal stays ignored across exec, while a handler would be reset to the default.
    // The parent therefore ignores the signal just while it launches the child.
    if (c.inherited_ignored) ::sigaction(c.signal_number, &ignore, &previous);
    RunningNode node(isolated(dir / "data", rpc_port));
    // Restored as soon as the child exists, so that the test process does not go on ignoring
    // Ctrl-C.
    if (c.inherited_ignored) ::sigaction(c.signal_number, &previous, nullptr);
    ASSERT_TRUE(node.wait_for("Node initialized, entering main loop...")) << node.err();
    EXPECT_EQ(block_number(rpc_port), 2u);
    node.send(c.signal_number);
    // Status 0 tells an orderly exit from a process killed by the signal, which would have no
    // normal exit status.
    EXPECT_EQ(node.finish(), 0) << node.err();
    EXPECT_TRUE(node.err().ends_with(c.line)) << node.err();
  }
  // A last start proves that the store is also whole after the SIGINT stop, which no later case in
  // the loop would check.
  const std::uint16_t rpc_port = free_port();
  RunningNode again(isolated(dir / "data", rpc_port));
  ASSERT_TRUE(again.wait_for("Node initialized, entering main loop...")) << again.err();
  EXPECT_EQ(block_number(rpc_port), 2u);
}

// The HTTP services are separate from P2P, so they must start even with --no-p2p in the arguments.
TEST(DaemonStart, HttpSyncPeersStartTheClientAndThePullerBesideAnIsolatedNode) {
  const auto dir = fresh_directory("http-sync");
  // The port was picked as free and the test serves nothing on it, so the start-up lines must not
  // depend on reaching the peer.
  const std::string peer = "http://" + loopback(free_port());
  std::vector<std::string> args = isolated(dir / "data", free_port());
  args.insert(args.end(), {"--http-sync-peers", peer});
  RunningNode node(args);
  ASSERT_TRUE(node.wait_for("HTTP snapshot puller started for peers: [\"" + peer + "\"]"))
      << node.err();
  ASSERT_TRUE(node.wait_for("HTTP sync client started for peers: [\"" + peer + "\"]"))
      << node.err();
  // The services log from their own executor, so the main thread's last start-up line may still be
  // on its way when their lines are in.
  ASSERT_TRUE(node.wait_for("Node initialized, entering main loop...")) << node.err();
  // The two service lines are left out of this ordered list because their place relative to the
  // main thread's lines is not fixed.
  expect_in_order(node.err(),
                  {"P2P networking DISABLED",
                   "INFO rezevav] HTTP block-sync client ENABLED (degraded corporate mode) for "
                   "peers: [\"" +
                       peer + "\"]\n",
                   "Node initialized, entering main loop..."});
}

// A node told to take part in the network that cannot listen would mine or follow alone while
// its operator believes it connected.
TEST(DaemonStart, AP2pPortAlreadyTakenRefusesTheStart) {
  const auto dir = fresh_directory("taken");
  // Holds the port for the whole run of the child, since the socket lives until the end of the
  // test.
  const LoopbackSocket taken(true);
  const auto run = run_rezevav({"start", "--data-dir", (dir / "data").string(), "--rpc-listen",
                                loopback(free_port()), "--p2p-listen",
                                "/ip4/127.0.0.1/tcp/" + std::to_string(taken.port)});
  EXPECT_EQ(run.status, 1) << run.err;
  // The option is given as /ip4/.../tcp/..., but the error names the same endpoint as host:port,
  // the address that was actually bound.
  EXPECT_TRUE(run.err.ends_with("Error: P2P network start: bind " + loopback(taken.port) +
                                ": Address already in use\n"))
      << run.err;
  // Neither a tolerated failure nor a finished start may show up: the bind error has to end the
  // process.
  for (const char* never : {"non-fatal", "Network started", "Node initialized"}) {
    EXPECT_EQ(run.err.find(never), std::string::npos) << never << "\n" << run.err;
  }
}

// One bootnode is the node's own listen address and the other a free port. The second dial line is
// matched without its port; since the search resumes behind the first match, it must be a separate
// line.
TEST(DaemonStart, AFreeP2pPortIsListenedOnAndBootnodesDialed) {
  const auto dir = fresh_directory("listening");
  const std::uint16_t p2p_port = free_port();
  const std::string listen = "/ip4/127.0.0.1/tcp/" + std::to_string(p2p_port);
  RunningNode node({"start", "--data-dir", (dir / "data").string(), "--rpc-listen",
                    loopback(free_port()), "--p2p-listen", listen, "--bootnode", loopback(p2p_port),
                    "--bootnode", loopback(free_port())});
  ASSERT_TRUE(node.wait_for("Node initialized, entering main loop...")) << node.err();
  // Our own address among the bootnodes is skipped by the dial, but still reported.
  expect_in_order(
      node.err(),
      {"INFO orvane_network::p2p] (Network) TCP listening on " + loopback(p2p_port) + "\n",
       "INFO orvane_network::node] (Network) Dialing bootnode: " + loopback(p2p_port) + "\n",
       "INFO orvane_network::node] (Network) Dialing bootnode: ",
       "INFO orvane_network::node] Network started, listening on " + listen + "\n",
       "Node initialized"});
  // The listener accepts.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Address and port go into the structure in network byte order, hence htonl and htons.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(p2p_port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// Each setting the node could not act on ends the start with status 1 and one "Error: " line
// naming the option or path, before a store exists: no fresh chain stands in for the operator's.
TEST(DaemonStart, SettingsTheNodeCannotActOnRefuseTheStartBeforeAnythingIsWritten) {
  // All cases share one directory. That works because each must leave the data path absent, which
  // is checked after every run.
  const auto dir = fresh_directory("refusals");
  const auto blocked = dir / "not-a-directory";
  testing::write_file(blocked, "x");
  // Occupies a port for the RPC case. P2P is switched off there, so the failure can come only from
  // the RPC address.
  const LoopbackSocket taken(true);
  const std::string data = (dir / "data").string();
  const std::string p2p = "/ip4/127.0.0.1/tcp/" + std::to_string(free_port());
  // A valid first entry in the --validators cases makes sure that the error quotes the entry at
  // fault and not the whole list.
  const std::string validator = fixtures::test_key(1).address.to_string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"--data-dir", blocked.string(), "--no-p2p"},
       "Error: Data directory " + blocked.string() + " is not a directory\n"},
      {{"--data-dir", (dir / "missing" / "data").string(), "--no-p2p"},
       "Error: Data directory " + (dir / "missing" / "data").string() +
           " cannot be created: " + (dir / "missing").string() + " is not an existing directory\n"},
      {{"--data-dir", data, "--no-p2p", "--rpc-listen", loopback(taken.port)},
       "Error: RPC listen address " + loopback(taken.port) + ": Address already in use\n"},
      {{"--data-dir", data, "--no-p2p", "--rpc-listen", "127.0.0.1"},
       "Error: Invalid --rpc-listen '127.0.0.1': expected host:port\n"},
      {{"--data-dir", data, "--p2p-listen", "/ip4/127.0.0.1/tcp/notaport"},
       "Error: Invalid --p2p-listen '/ip4/127.0.0.1/tcp/notaport': expected /ip4/<address>/tcp/<port> or "
       "host:port\n"},
      {{"--data-dir", data, "--no-p2p", "--network", "foo"},
       "Error: Invalid --network 'foo': expected mainnet, testnet or devnet\n"},
      {{"--data-dir", data, "--p2p-listen", p2p, "--bootnode", "garbage"},
       "Error: Invalid --bootnode 'garbage': expected host:port or /ip4/<address>/tcp/<port>\n"},
      {{"--data-dir", data, "--no-p2p", "--http-sync-peers", "http://127.0.0.1:1,notaurl"},
       "Error: Invalid --http-sync-peers 'notaurl': expected http://host[:port]\n"},
      {{"--data-dir", data, "--no-p2p", "--validators", validator + ":3, orvane1abc...:1"},
       "Error: Invalid --validators 'orvane1abc...:1': expected <address>[:<weight>] entries separated by "
       "commas\n"},
      {{"--data-dir", data, "--no-p2p", "--validators", validator + ":heavy"},
       "Error: Invalid --validators '" + validator +
           ":heavy': expected <address>[:<weight>] entries "
           "separated by commas\n"},
  };
  for (const Case& refusal : cases) {
    std::vector<std::string> args{"start"};
    // Cases that do not test the RPC address get a free port, so a default port already in use on
    // the machine cannot cause a different error from the one expected.
    if (std::find(refusal.args.begin(), refusal.args.end(), "--rpc-listen") == refusal.args.end()) {
      args.insert(args.end(), {"--rpc-listen", loopback(free_port())});
    }
    args.insert(args.end(), refusal.args.begin(), refusal.args.end());
    const auto run = run_rezevav(args);
    EXPECT_EQ(run.status, 1) << refusal.error << run.err;
    // The error has to be the last thing written; earlier log lines are allowed.
    EXPECT_TRUE(run.err.ends_with(refusal.error)) << refusal.error << run.err;
    EXPECT_FALSE(std::filesystem::exists(data)) << refusal.error;
    // The parent of a nested data path must not be created either, or a mistyped path would
    // quietly turn into a new directory tree.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing")) << refusal.error;
    for (const char* never :
         {"Database init", "Initialized", "Node initialized", "TCP listening"}) {
      EXPECT_EQ(run.err.find(never), std::string::npos) << never << "\n" << run.err;
    }
  }
  // The export reads the same store and fails on the same path.
  const auto run = run_rezevav(
      {"snapshot-export", "--path", (dir / "s.bin").string(), "--data-dir", blocked.string()});
  EXPECT_EQ(run.status, 1);
  // Only the start of the message is compared, as what follows is the database's own reason.
  EXPECT_NE(run.err.find("Error: Database init: Storage error: Failed to open database: "),
            std::string::npos)
      << run.err;
}

// A second node on a store a running node holds: refused, and the running node's files and
// answers are left as they were.
TEST(DaemonStart, ADataDirectoryInUseIsRefused) {
  const auto dir = fresh_directory("in-use");
  const std::uint16_t rpc_port = free_port();
  RunningNode first(isolated(dir / "data", rpc_port));
  ASSERT_TRUE(first.wait_for("Node initialized, entering main loop...")) << first.err();
  // Collects file names into a set, because a directory iterator returns them in no fixed order
  // and the two listings must compare equal.
  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "data")) {
      names.insert(entry.path().filename().string());
    }
    return names;
  };
  const std::set<std::string> before = listing();
  // The second node gets an RPC port of its own, so the shared data directory is the one thing it
  // can clash over.
  const auto second = run_rezevav(isolated(dir / "data", free_port()));
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_TRUE(second.err.ends_with("Error: Data directory " + (dir / "data").string() +
                                   " is in use by another running node\n"))
      << second.err;
  EXPECT_EQ(second.err.find("Node type"), std::string::npos) << second.err;
  EXPECT_EQ(listing(), before);
  // Asked after the refusal, this shows that the first node still runs and serves its chain.
  EXPECT_EQ(block_number(rpc_port), 0u);
}

// Height 0 counts as nothing to export, so the command fails instead of writing a snapshot that
// holds no chain.
TEST(DaemonSnapshotExport, AnEmptyDirectoryHasNothingToExport) {
  const auto dir = fresh_directory("empty-export");
  const auto out = dir / "snap.bin";
  const auto run = run_rezevav(
      {"snapshot-export", "--path", out.string(), "--data-dir", (dir / "data").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.ends_with("Error: No chain data found in " + (dir / "data").string() +
                                " (height 0); nothing to export\n"))
      << run.err;
  EXPECT_EQ(run.out, "");
  // A failed export must not leave a file behind that could be mistaken for a snapshot.
  EXPECT_FALSE(std::filesystem::exists(out));
}

// Follows one chain of six blocks through three processes: the export, a fresh node that imports
// the file, and a restart of that node without the file. Height 6 must survive each step.
TEST(DaemonSnapshotExport, AnExportedSnapshotBootstrapsAFreshNodeThatRestartsFromItsAnchor) {
  const auto dir = fresh_directory("export");
  const auto source = dir / "source";
  store_chain(source, 6);
  const auto file = dir / "snap.bin";
  // The export and both node starts get the same secret, since a file signed with another one is
  // refused on import.
  const testing::Environment env{{"ORVANE_SNAPSHOT_SECRET", kSnapshotSecret}};
  const auto exported =
      run_rezevav({"snapshot-export", "--path", file.string(), "--data-dir", source.string()}, env);
  ASSERT_EQ(exported.status, 0) << exported.err;
  // Tip hash and byte count vary with the chain data, so only the fixed start and end of the line
  // are compared.
  EXPECT_TRUE(exported.out.starts_with("Snapshot exported: height 6, tip 0x")) << exported.out;
  EXPECT_TRUE(exported.out.ends_with(" bytes -> " + file.string() + "\n")) << exported.out;
  ASSERT_TRUE(std::filesystem::exists(file));

  const auto fresh = dir / "fresh";
  const std::uint16_t rpc_port = free_port();
  std::vector<std::string> args = isolated(fresh, rpc_port);
  // These arguments are used unchanged for the restart, as an operator would keep them in a start
  // script.
  args.insert(args.end(), {"--snapshot", file.string()});
  {
    // The block around this node ends it before the restart, which needs the same data directory
    // and the same RPC port.
    RunningNode node(args, env);
    ASSERT_TRUE(node.wait_for("Node initialized, entering main loop...")) << node.err();
    EXPECT_NE(node.err().find("INFO rezevav] Imported snapshot from " + file.string() +
                              ": height 6, tip 0x"),
              std::string::npos)
        << node.err();
    EXPECT_EQ(block_number(rpc_port), 6u);
  }
  // The restart comes back from the anchor in its store; the file is gone and not needed.
  std::filesystem::remove(file);
  // The arguments still name the deleted file. On a fresh directory that would refuse the start,
  // so success here shows that the store is consulted before the file.
  RunningNode restarted(args, env);
  ASSERT_TRUE(restarted.wait_for("Node initialized, entering main loop...")) << restarted.err();
  EXPECT_NE(
      restarted.err().find(
          "INFO rezevav] Restored chain from snapshot state: height 6 (snapshot node restart)\n"),
      std::string::npos)
      << restarted.err();
  // Neither an import nor a failed attempt at one may be logged: with an anchor in the store the
  // option has no effect.
  EXPECT_EQ(restarted.err().find("Imported snapshot"), std::string::npos);
  EXPECT_EQ(restarted.err().find("Snapshot import failed"), std::string::npos);
  EXPECT_EQ(block_number(rpc_port), 6u);
}

// The counterpart to a fresh node, for which a missing snapshot file is fatal: with blocks in the
// store the same option must do no harm.
TEST(DaemonStart, StoredBlocksWinOverASnapshotFileThatCannotBeImported) {
  const auto dir = fresh_directory("precedence");
  const auto data = dir / "data";
  store_chain(data, 3);
  const std::uint16_t rpc_port = free_port();
  std::vector<std::string> args = isolated(data, rpc_port);
  // The file does not exist, so any attempt to import it would show as a failure. --clear-snapshot
  // is added to check that its line comes before the chain is resumed.
  args.insert(args.end(), {"--snapshot", (dir / "absent.bin").string(), "--clear-snapshot"});
  RunningNode node(args);
  ASSERT_TRUE(node.wait_for("Node initialized, entering main loop...")) << node.err();
  expect_in_order(node.err(),
                  {"INFO rezevav::runtime] Snapshot marker cleared (anchor preserved): node will "
                   "resume at the snapshot height and run normally — no full re-sync.\n",
                   "INFO rezevav] Resumed chain at height 3 (3 blocks restored from DB)\n"});
  EXPECT_EQ(node.err().find("Snapshot import failed"), std::string::npos);
  // The log line counts three restored blocks, and the RPC answer confirms that the highest of
  // them is served as block 3.
  EXPECT_EQ(block_number(rpc_port), 3u);
}

// A --snapshot the fresh node cannot import (missing, damaged, or signed with another key) ends
// the start: running on would hand the operator a chain synced from genesis instead of the one
// the file holds.
TEST(DaemonStart, ASnapshotFileThatCannotBeImportedRefusesTheStart) {
  const auto dir = fresh_directory("unimportable");
  const auto source = dir / "source";
  store_chain(source, 4);
  const auto signed_file = dir / "signed.bin";
  const testing::Environment env{{"ORVANE_SNAPSHOT_SECRET", kSnapshotSecret}};
  // The file has to be sound, so that in the last case below the other secret is the only reason
  // to refuse it.
  ASSERT_EQ(
      run_rezevav(
          {"snapshot-export", "--path", signed_file.string(), "--data-dir", source.string()}, env)
          .status,
      0);
  const auto damaged = dir / "damaged.bin";
  testing::write_file(damaged, "not a snapshot");
  struct Case {
    std::filesystem::path file;
    testing::Environment env;
  };
  // Each case fails at a different point: the file cannot be opened, its content is no snapshot,
  // or it is well formed but was signed with another secret.
  const std::vector<Case> cases{
      {dir / "absent.bin", env},
      {damaged, env},
      {signed_file, testing::Environment{{"ORVANE_SNAPSHOT_SECRET", std::string(64, 'b')}}},
  };
  for (const Case& refusal : cases) {
    // The cases share one data directory on purpose. Had a refused run stored a chain there, the
    // next start could resume it and ignore the file, and its status check would fail.
    std::vector<std::string> args = isolated(dir / "fresh", free_port());
    args.insert(args.end(), {"--snapshot", refusal.file.string()});
    const auto run = run_rezevav(args, refusal.env);
    EXPECT_EQ(run.status, 1) << refusal.file << run.err;
    // The leading line break makes sure that the error begins a line of its own. The reason in the
    // brackets differs between the cases and is not compared.
    EXPECT_NE(run.err.find("\nError: Snapshot import failed ("), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with("); the node does not start from genesis in its place\n"))
        << run.err;
    EXPECT_EQ(run.err.find("Node initialized"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("falling back"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace orvane::node
