// fatal_exit, the second way the process ends with a failure.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "node/daemon/entry.h"

namespace orvane::node {
namespace {

TEST(DaemonEntryDeathTest, FatalExitWritesTheMessageAndEndsWithStatusOne) {
  // Standard input is not a terminal, so nothing waits for Enter.
  EXPECT_EXIT(
      {
        const int null_in = ::open("/dev/null", O_RDONLY);
        ::dup2(null_in, STDIN_FILENO);
        fatal_exit("无法读取签名私钥，节点退出。");
      },
      ::testing::ExitedWithCode(1), "^无法读取签名私钥，节点退出。\n$");
}

}  // namespace
}  // namespace orvane::node
