// The two operator texts the start-up turns into values: the header-signing secret, checked
// against the miner address, and the --validators list.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/records.h"
#include "core/records/address.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node {

// The 32-byte Ed25519 secret of `miner_address`, from 64 hex digits that may carry byte-order
// marks, white space anywhere and leading "0x"/"0X" prefixes; or the message telling the operator
// what is wrong. The secret itself never appears in a message, and the working copies are wiped.
[[nodiscard]] std::expected<SigningSecret, std::string> check_signing_secret(
    std::string_view text, const core::Address& miner_address);

// "addr[:weight],...": entries in text order, one per occurrence; empty pieces skipped; a weight
// that is not a plain decimal u64 (one leading '+' allowed) becomes 1. An entry whose address does
// not parse is dropped with a warning. Never fails.
std::vector<consensus::Participant> parse_validator_list(const std::optional<std::string>& text);

// The first entry of a --validators list (trimmed) whose address does not parse or whose weight
// is not a plain decimal u64; none when every entry parses. A start refuses such a list: the node
// would otherwise elect among fewer validators, or other weights, than its peers.
std::optional<std::string> unparsable_validator_entry(const std::optional<std::string>& text);

}  // namespace orvane::node
