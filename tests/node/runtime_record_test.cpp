// The runtime record as constructed, and the dividend enforcement height from the environment.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/base/log.h"
#include "fixtures/log_capture.h"
#include "fixtures/values.h"
#include "node/daemon/process_settings.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node {
namespace {

using fixtures::LogCapture;

// One row of the table: the raw value handed to the parser, the height it must give, and the error
// it must log, if it logs one.
struct EnforceCase {
  // An empty optional stands for an unset variable, which differs from an empty string: both give
  // height 1, but only the empty string logs an error.
  std::optional<std::string> value;
  std::uint64_t expected;
  std::optional<std::string> error_line;  // the [B-2] line, when the value is refused
};

// Rows go straight to the parsing function, so the process environment is not touched. Surrounding
// whitespace and a leading plus are accepted. A refused value falls back to 1, and its log line
// quotes the value untrimmed, as the row ' 4a2' shows.
TEST(RuntimeRecord, EnforceHeightFollowsTheVariable) {
  // The largest 64-bit value, 2^64 - 1, is still accepted. The last row is one higher and must be
  // refused as too large, not wrapped round to 0.
  const std::string max = "18446744073709551615";
  const EnforceCase cases[] = {
      {std::nullopt, 1, std::nullopt},
      {" 42 ", 42, std::nullopt},
      {"\t42\n", 42, std::nullopt},
      {"+7", 7, std::nullopt},
      {"0", 0, std::nullopt},
      {max, UINT64_MAX, std::nullopt},
      {"", 1,
       "[B-2] ORVANE_DIVIDEND_ENFORCE_FROM_HEIGHT='' 解析失败(cannot parse integer from empty "
       "string)，回落到默认激活高度 1 (not a block height: dividends are enforced from "
       "the default height 1)"},
      {"-1", 1,
       "[B-2] ORVANE_DIVIDEND_ENFORCE_FROM_HEIGHT='-1' 解析失败(invalid digit found in "
       "string)，回落到默认激活高度 1 (not a block height: dividends are enforced from "
       "the default height 1)"},
      {" 4a2", 1,
       "[B-2] ORVANE_DIVIDEND_ENFORCE_FROM_HEIGHT=' 4a2' 解析失败(invalid digit found in "
       "string)，回落到默认激活高度 1 (not a block height: dividends are enforced from "
       "the default height 1)"},
      {"+", 1,
       "[B-2] ORVANE_DIVIDEND_ENFORCE_FROM_HEIGHT='+' 解析失败(invalid digit found in "
       "string)，回落到默认激活高度 1 (not a block height: dividends are enforced from "
       "the default height 1)"},
      {"18446744073709551616", 1,
       "[B-2] ORVANE_DIVIDEND_ENFORCE_FROM_HEIGHT='18446744073709551616' 解析失败(number too "
       "large to fit in target type)，回落到默认激活高度 1 (not a block height: dividends are enforced from "
       "the default height 1)"},
  };
  for (const EnforceCase& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // A new capture for each row, set up before the call, keeps one row's error out of the next
    // row's count.
    LogCapture log({core::target_log("rezevav::runtime")});
    EXPECT_EQ(dividend_enforce_height_from(c.value), c.expected);
    if (c.error_line) {
      // This has to be an ASSERT because the next checks index the first line, which does not
      // exist if nothing was logged.
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0].level, spdlog::level::err);
      // The whole text is compared, so rewording the message means updating each refused row in
      // the table.
      EXPECT_EQ(log.lines()[0].text, *c.error_line);
    } else {
      // Silence is what tells a legitimate 1 from the fallback: the unset row expects the same
      // height as a refused one.
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

// The daemon reads the variable as a command starts; the runtime itself never does, so a
// scratch runtime of a reorganisation cannot see another value than the live one.
TEST(RuntimeRecord, TheStartUpReadsTheVariableAndConstructionDoesNot) {
  ::setenv("ORVANE_DIVIDEND_ENFORCE_FROM_HEIGHT", " 42 ", 1);
  EXPECT_EQ(dividend_enforce_height_from_environment(), 42u);
  // The variable still holds " 42 " here, so a record that read it would show 42 instead of 1.
  EXPECT_EQ(NodeRuntime::make(fixtures::account(5)).dividend_enforce_from_height, 1u);
  ::unsetenv("ORVANE_DIVIDEND_ENFORCE_FROM_HEIGHT");
  // Reading again after the unset shows that the earlier 42 was not kept between calls.
  EXPECT_EQ(dividend_enforce_height_from_environment(), 1u);
}

TEST(RuntimeRecord, FreshRecord) {
  ::unsetenv("ORVANE_DIVIDEND_ENFORCE_FROM_HEIGHT");
  // The capture has to exist before the record is made, since the lines it must not see would come
  // from construction.
  LogCapture log({core::target_log("rezevav::runtime")});
  // The fixed clock lets the clock check below compare against an exact time.
  NodeRuntime runtime = NodeRuntime::make(fixtures::account(5), fixtures::fixed_clock());
  EXPECT_TRUE(log.lines().empty()) << "a valid team constant logs nothing";

  EXPECT_EQ(runtime.height, 0u);
  EXPECT_TRUE(runtime.tip_hash.is_zero());
  EXPECT_FALSE(runtime.chain_state.has_value());
  EXPECT_FALSE(runtime.block_tree.has_value());
  EXPECT_FALSE(runtime.store.has_value());
  EXPECT_EQ(runtime.network, nullptr);
  EXPECT_TRUE(runtime.mempool.empty());
  EXPECT_TRUE(runtime.orphans.empty());
  EXPECT_EQ(runtime.epoch_blocks, 1440u);
  EXPECT_EQ(runtime.production_gate_height, 0u);
  EXPECT_FALSE(runtime.signing_secret.has_value());
  EXPECT_TRUE(runtime.stake_ledger.tip.is_zero());
  EXPECT_FALSE(runtime.stake_ledger.dirty);
  EXPECT_EQ(runtime.miner_address, fixtures::account(5));
  EXPECT_EQ(runtime.treasury_address, fixtures::account(0x11));
  EXPECT_EQ(runtime.team_address, *core::Address::parse(kGenesisTeamAddress));
  // Healthy holds even though no store is open: it means that no store failure has been noted.
  EXPECT_TRUE(runtime.store_healthy());
  EXPECT_EQ(runtime.clock(), fixtures::kFixedNow);

  const consensus::ConsensusConfig& config = runtime.consensus.config;
  EXPECT_TRUE(config.validators.empty());
  EXPECT_EQ(config.epoch_length, 12u);
  EXPECT_EQ(config.min_validator_score, 1000u);
  EXPECT_EQ(config.max_committee, 100u);
  EXPECT_EQ(config.attestation_committee, 21u);
  // Exact equality on a double works only while the default is computed to the same value; a
  // rounded literal such as 0.6667 would fail.
  EXPECT_EQ(config.attestation_ratio, 2.0 / 3.0);
  EXPECT_EQ(config.fallback_slot_factor, 5u);
  EXPECT_EQ(config.max_block_size, 2'000'000u);
  EXPECT_EQ(config.max_block_gas, 100'000'000u);
}

TEST(RuntimeRecord, SigningSecretIsReplaced) {
  NodeRuntime runtime = NodeRuntime::make(fixtures::account(5));
  runtime.set_signing_secret(fixtures::filled32(0xAB));
  ASSERT_TRUE(runtime.signing_secret.has_value());
  EXPECT_EQ(*runtime.signing_secret, fixtures::filled32(0xAB));
  // A different second value proves that the setter overwrites, unlike the store fault, which
  // keeps its first entry.
  runtime.set_signing_secret(fixtures::filled32(0xCD));
  EXPECT_EQ(*runtime.signing_secret, fixtures::filled32(0xCD));
  runtime.set_signing_secret(std::nullopt);
  EXPECT_FALSE(runtime.signing_secret.has_value());
}

TEST(RuntimeRecord, StoreFailureStopsProductionAndIsLogged) {
  NodeRuntime runtime = NodeRuntime::make(fixtures::account(5));
  // Created after the record, so the count of one below covers only the noted failure.
  LogCapture log({core::target_log("rezevav::runtime")});
  runtime.note_store_failure("Block #7", core::CoreError::storage_error("Put error: disk full"));
  EXPECT_FALSE(runtime.store_healthy());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, spdlog::level::err);
  EXPECT_NE(log.lines()[0].text.find("Put error: disk full"), std::string::npos);
  runtime.note_store_failure("Block #8", core::CoreError::storage_error("later"));
  // The kept text joins the label, a colon and the error's own text, which carries the "Storage
  // error: " prefix. The failure at block 8 leaves it unchanged.
  EXPECT_EQ(*runtime.store_fault, "Block #7: Storage error: Put error: disk full")
      << "the first failure is the one kept";
}

}  // namespace
}  // namespace orvane::node
