// What belongs to the whole process rather than to one module: the allocator's tuning and the
// environment variables the runtime honours. The daemon sets and reads them once, as a command
// starts, and hands the values to the modules; no module reads the environment or tunes the
// allocator behind its caller's back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/keys.h"
#include "node/daemon/node_config.h"

namespace orvane::node {

// The allocator settings the node runs with; called once, before any thread starts.
void tune_allocator();

// ORVANE_DIVIDEND_ENFORCE_FROM_HEIGHT as the runtime takes it (dividend_enforce_height_from):
// 1 when unset, 1 with the "[B-2]" error line when it does not parse.
std::uint64_t dividend_enforce_height_from_environment();

// The value of the environment variable `name`; none when it is unset.
std::optional<std::string> environment_text(std::string_view name);

// ORVANE_SYNC_AUTH, the bearer token presented to sync peers and to the node a command asks;
// empty when unset.
std::string sync_token_from_environment();

// ORVANE_SNAPSHOT_SECRET as the runtime takes it (snapshot_key_from_text): no key when the
// variable is unset, unusable or not valid UTF-8.
std::optional<core::Keypair> snapshot_key_from_environment();

// The settings of a start that the environment gives, into `config`: ORVANE_RPC_AUTH when no
// --rpc-auth (or its file) gave a token, ORVANE_SYNC_AUTH, and ORVANE_MINING_REQUIRE_SIG.
void read_environment_settings(NodeConfig& config);

}  // namespace orvane::node
