/*
 * Builds the runtime record and holds the few operations that must change several of its fields
 * together. make() creates the engine from fixed settings and fills in the addresses and the RPC
 * state; the chain state, store and network stay unset for later start-up steps. After that,
 * adopt() swaps in the ledgers of a replayed chain, and note_store_failure() sets the fault that
 * store_healthy() reports. The enforcement height is parsed apart from make(), which leaves the
 * default in place.
 */
#include "node/runtime/node_runtime.h"

#include <utility>

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include "core/base/log.h"
#include "node/runtime/detail/log.h"
#include "rpc/rpc_state.h"

namespace orvane::node {

std::shared_ptr<spdlog::logger> runtime_log() { return core::target_log(kRuntimeLogTarget); }

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Falls back to an account address of twenty-two-hex bytes when the constant does not parse, so
// building the runtime cannot fail here.
core::Address team_address_from_constant() {
  auto parsed = core::Address::from_str(kGenesisTeamAddress);
  if (parsed) return *parsed;
  runtime_log()->warn("Invalid GENESIS_TEAM_ADDRESS constant; using placeholder");
  core::AddressPayload payload;
  payload.fill(0x22);
  return core::Address::make(payload, core::kAddressTypeAccount);
}

}  // namespace

consensus::ConsensusConfig runtime_consensus_config() {
  consensus::ConsensusConfig config;
  config.validators = {};
  config.epoch_length = 12;
  config.min_validator_score = 1000;
  config.max_committee = 100;
  config.attestation_committee = 21;
  config.attestation_ratio = 2.0 / 3.0;
  config.fallback_slot_factor = 5;
  config.max_block_size = 2'000'000;
  config.max_block_gas = consensus::kMaxBlockGas;
  return config;
}

std::expected<std::uint64_t, std::string> parse_enforce_height(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  // One sign at most: "+7" gives 7, while "++7" fails at the second sign and "+" alone is left
  // empty and refused below.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. After
    // 1844674407370955161 a digit 5 still fits, giving UINT64_MAX; a 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      return std::unexpected(std::string("number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t dividend_enforce_height_from(const std::optional<std::string>& value) {
  if (!value) return kDefaultDividendEnforceFromHeight;
  auto parsed = parse_enforce_height(*value);
  if (parsed) return *parsed;
  runtime_log()->error(
      "[B-2] {0}='{1}' 解析失败({2})，回落到默认激活高度 1 (not a block height: dividends are "
      "enforced from the default height 1)",
      kDividendEnforceEnv, *value, parsed.error());
  return kDefaultDividendEnforceFromHeight;
}

NodeRuntime::NodeRuntime(consensus::ConsensusEngine engine, core::Clock clock)
    : Ledgers{std::move(engine), {}, {}, {}}, clock(std::move(clock)) {}

void NodeRuntime::adopt(Ledgers next) {
  // Read before the assignment, which overwrites rewards along with the other ledgers.
  const std::uint64_t produced = rewards.height;
  Ledgers::operator=(std::move(next));
  rewards.height = produced;
}

NodeRuntime NodeRuntime::make(const core::Address& miner_address, core::Clock clock) {
  NodeRuntime runtime(consensus::ConsensusEngine::make(runtime_consensus_config()),
                      std::move(clock));
  runtime.rewards = governance::RewardsTracker{};
  runtime.rpc = std::make_shared<rpc::RpcState>();
  runtime.treasury_address = core::treasury_address();
  runtime.team_address = team_address_from_constant();
  runtime.miner_address = miner_address;
  runtime.epoch_blocks = kRuntimeEpochBlocks;
  return runtime;
}

NodeRuntime::~NodeRuntime() {
  // A move copies the array's bytes and leaves the source's optional engaged, so a moved-from
  // runtime wipes its own copy here too.
  if (signing_secret) OPENSSL_cleanse(signing_secret->data(), signing_secret->size());
}

void NodeRuntime::set_signing_secret(std::optional<SigningSecret> secret) {
  if (signing_secret) OPENSSL_cleanse(signing_secret->data(), signing_secret->size());
  signing_secret = secret;
  // The assignment copied the bytes, so the by-value parameter still holds the key and is wiped as
  // well.
  if (secret) OPENSSL_cleanse(secret->data(), secret->size());
}

void NodeRuntime::note_store_failure(std::string_view context, const core::CoreError& error,
                                     bool mendable) {
  if (mendable) {
    runtime_log()->error(
        "{}: store write failed: {}; block production stops until a store write "
        "succeeds again",
        context, error);
  } else {
    runtime_log()->error(
        "{}: store write failed: {}; block production stops until the node is "
        "restarted",
        context, error);
  }
  // The first failure's text is kept, as later ones often follow from it; mendable can only turn
  // from true to false, so a mendable failure after an unmendable one does not lift it.
  if (!store_fault) {
    store_fault = fmt::format("{}: {}", context, error);
    store_fault_mendable = mendable;
  } else {
    store_fault_mendable = store_fault_mendable && mendable;
  }
}

}  // namespace orvane::node
