// What a command takes from the environment: read once by the daemon as it starts and handed to
// the modules, none of which reads a variable itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "node/daemon/node_config.h"
#include "node/daemon/process_settings.h"
#include "node/runtime/snapshot_file.h"

namespace orvane::node {
namespace {

// Sets environment variables for the length of one table case and checks what the start-up readers
// make of them: the RPC and sync tokens, the signature switch and the snapshot key.
// ScopedVariables writes the case's values, the reader under test runs while it lives, and its
// destructor clears them before the next case. The environment belongs to the whole process, so a
// variable set through it must also stand in this list, or it would outlast its case.
constexpr const char* kVariables[] = {"ORVANE_RPC_AUTH", "ORVANE_SYNC_AUTH",
                                      "ORVANE_MINING_REQUIRE_SIG", "ORVANE_SNAPSHOT_SECRET"};

// The variables set as given (unset for none) while it lives, then unset again.
class ScopedVariables {
 public:
  explicit ScopedVariables(
      const std::vector<std::pair<const char*, std::optional<std::string>>>& values) {
    // Values inherited from the shell go first, so that a nullopt case really sees its variable
    // unset.
    clear();
    for (const auto& [name, value] : values) {
      // An empty string is still set, which is not the same as unset; the tables hold cases for
      // both.
      if (value) ::setenv(name, value->c_str(), 1);
    }
  }
  ~ScopedVariables() { clear(); }
  ScopedVariables(const ScopedVariables&) = delete;
  ScopedVariables& operator=(const ScopedVariables&) = delete;

 private:
  static void clear() {
    for (const char* name : kVariables) ::unsetenv(name);
  }
};

TEST(ProcessSettings, AStartTakesTheTokensAndTheMiningSwitchFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> option;  // --rpc-auth or its file
    std::optional<std::string> rpc_auth;
    std::optional<std::string> sync_auth;
    std::optional<std::string> require_sig;
    std::optional<std::string> expected_rpc_auth;
    std::string expected_sync_auth;
    bool expected_unsigned;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "",
       false},
      {"the variables", std::nullopt, "from-env", "sync-token", "0", "from-env", "sync-token",
       true},
      {"the option wins", "from-option", "from-env", std::nullopt, std::nullopt, "from-option", "",
       false},
      {"an empty option stays empty", "", "from-env", std::nullopt, std::nullopt, "", "", false},
      {"only the text 0 waives the signature", std::nullopt, std::nullopt, std::nullopt, "00",
       std::nullopt, "", false},
      {"an empty switch does not either", std::nullopt, std::nullopt, std::nullopt, "",
       std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedVariables variables({{"ORVANE_RPC_AUTH", c.rpc_auth},
                                     {"ORVANE_SYNC_AUTH", c.sync_auth},
                                     {"ORVANE_MINING_REQUIRE_SIG", c.require_sig}});
    NodeConfig config;
    // The option has to be in place before the read, which takes the variable only when rpc_auth
    // holds no value. An empty string counts as a value, so it beats from-env.
    config.rpc_auth = c.option;
    read_environment_settings(config);
    EXPECT_EQ(config.rpc_auth, c.expected_rpc_auth);
    EXPECT_EQ(config.sync_auth, c.expected_sync_auth);
    EXPECT_EQ(config.unsigned_mining_calls, c.expected_unsigned);
    // The free function must agree with the config, down to an empty string when the variable is
    // unset.
    EXPECT_EQ(sync_token_from_environment(), c.expected_sync_auth);
  }
}

TEST(ProcessSettings, TheSnapshotKeyComesFromTheEnvironmentAsTheKeyTextReadsIt) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  struct Case {
    std::optional<std::string> value;
    bool has_key;
  };
  // The key text is 64 hex digits, here with 0x in front; 63 digits, or 64 and a stray byte, give
  // no key at all.
  const Case cases[] = {
      {std::nullopt, false},  {"", false},           {"0x" + hex, true},
      {hex.substr(1), false}, {hex + "\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    const ScopedVariables variables({{"ORVANE_SNAPSHOT_SECRET", c.value}});
    const auto key = snapshot_key_from_environment();
    ASSERT_EQ(key.has_value(), c.has_key);
    if (c.has_key) {
      EXPECT_EQ(key, snapshot_key_from_text(hex));
    }
  }
}

}  // namespace
}  // namespace orvane::node
