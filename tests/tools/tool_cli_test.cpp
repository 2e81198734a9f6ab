// The development tools keep the node's command-line conventions: --help answers on standard
// output with status 0, anything they do not know ends them with status 2 before they act.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/tools_fixture.h"

namespace orvane::tools {
namespace {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The tool run in `dir` (so that a stray argument taken as a path would land there), its
// arguments quoted for the shell.
ToolRun run_tool(const std::filesystem::path& dir, const std::string& tool,
                 const std::vector<std::string>& args) {
  std::string command = "cd '" + dir.string() + "' && '" + tool + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += " </dev/null >out.txt 2>err.txt";
  const int raw = std::system(command.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(dir / "out.txt"),
          read_text(dir / "err.txt")};
}

std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(ToolCli, HelpAnswersAndUnknownArgumentsAreRefusedBeforeAnythingIsWritten) {
  testing::TestDir dir("tool-cli");
  std::filesystem::create_directories(dir.path);
  for (const std::string tool : {SEED_TOOL_PATH, SIGN_TOOL_PATH, DIGEST_TOOL_PATH}) {
    for (const char* help : {"--help", "-h"}) {
      const ToolRun run = run_tool(dir.path, tool, {help});
      EXPECT_EQ(run.status, 0) << tool << " " << help << run.err;
      EXPECT_NE(run.out.find("Usage:"), std::string::npos) << run.out;
      EXPECT_EQ(run.err, "");
    }
  }
  struct Case {
    std::string tool;
    std::vector<std::string> args;
  };
  const std::vector<Case> refused{
      {SEED_TOOL_PATH, {}},
      {SEED_TOOL_PATH, {"--bogus"}},
      {SEED_TOOL_PATH, {"seeded", "--keyy", "secret-value"}},
      {SEED_TOOL_PATH, {"seeded", "--key"}},
      {SEED_TOOL_PATH, {"one", "two"}},
      {SIGN_TOOL_PATH, {"--signing-hashh=secret-value"}},
      {DIGEST_TOOL_PATH, {}},
      {DIGEST_TOOL_PATH, {"--bogus"}},
      {DIGEST_TOOL_PATH, {"one", "two"}},
  };
  for (const Case& c : refused) {
    const ToolRun run = run_tool(dir.path, c.tool, c.args);
    EXPECT_EQ(run.status, 2) << c.tool << " " << (c.args.empty() ? "" : c.args[0]) << "\n"
                             << run.err;
    EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
    EXPECT_NE(run.err.find("For more information, try '--help'."), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("secret-value"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // Only the two output captures: no data directory was made for any argument.
  EXPECT_EQ(entries(dir.path), 2u);
}

// A directory a running node holds is refused in the node's words, not with the database's lock
// error, and nothing in it changes.
TEST(ToolCli, ADataDirectoryInUseIsRefusedByTheTools) {
  testing::TestDir dir("tool-in-use");
  const auto data = dir.path / "data";
  std::filesystem::create_directories(data);
  const int fd = ::open((data / "LOCK").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
  for (const std::string tool : {SEED_TOOL_PATH, DIGEST_TOOL_PATH}) {
    const ToolRun run = run_tool(dir.path, tool, {"data"});
    EXPECT_EQ(run.status, 1) << tool << run.err;
    EXPECT_NE(run.err.find("Data directory data is in use by another running node\n"),
              std::string::npos)
        << tool << run.err;
    EXPECT_EQ(run.err.find("IO error"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(entries(data), 1u) << tool;
  }
  ::close(fd);
}

TEST(ToolCli, TheSeedToolLogsInTheNodesLineFormat) {
  testing::TestDir dir("tool-log");
  std::filesystem::create_directories(dir.path);
  const ToolRun run = run_tool(dir.path, SEED_TOOL_PATH, {"seeded"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("ov1")) << run.out;
  // "[<local time> INFO rezevav-devnet-seed] Seeded 99 block(s) in seeded: chain at height 99"
  EXPECT_TRUE(run.err.starts_with("[")) << run.err;
  EXPECT_NE(
      run.err.find(" INFO rezevav-devnet-seed] Seeded 99 block(s) in seeded: chain at height 99\n"),
      std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace orvane::tools
