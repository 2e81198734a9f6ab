// The declaration of the global options: names, value names, kinds, defaults and help texts,
// one table that both the parser set-up and the reading of the matches walk.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace orvane::node::detail {

enum class OptionKind {
  Text,       // a value with a default
  OptText,    // an optional value
  Flag,       // no value
  List,       // one value per occurrence
  CommaList,  // each occurrence split at commas
  OptU32,     // an optional unsigned 32-bit number
  OptU64,     // an optional unsigned 64-bit number
};

// Indices into global_option_specs(), in declared order of the `Cli` fields.
enum GlobalOption : std::size_t {
  kDataDir,
  kNetwork,
  kMine,
  kP2pListen,
  kRpcListen,
  kBootnode,
  kExternalAddress,
  kNoP2p,
  kHttpSyncPeers,
  kLogLevel,
  kLogFile,
  kLogRotateSize,
  kLogRotateKeep,
  kMinerAddress,
  kValidators,
  kResyncThreshold,
  kSyncBatchSize,
  kRpcAuth,
  kP2pAuth,
  kAllowedPeers,
  kAllowPrivateInbound,
  kNoSnapshot,
  kNodeSecret,
  kNodeSecretFile,
  kSnapshot,
  kClearSnapshot,
  kRpcAuthFile,
  kP2pAuthFile,
  kGlobalOptionCount,
};

struct OptionSpec {
  std::string_view name;        // "--data-dir"
  std::string_view value_name;  // "DATA_DIR"
  OptionKind kind;
  std::string_view default_value;  // shown in help; empty for no default
  std::string_view help;
};

std::span<const OptionSpec> global_option_specs();

}  // namespace orvane::node::detail
