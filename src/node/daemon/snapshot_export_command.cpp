#include "node/daemon/snapshot_export_command.h"

#include <fmt/format.h>

#include "core/crypto/keys.h"
#include "node/daemon/chain_restore.h"
#include "node/daemon/detail/secret_wipe.h"
#include "node/daemon/process_settings.h"
#include "node/runtime/chain_anchor.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/snapshot_column.h"
#include "node/runtime/snapshot_transfer.h"
#include "node/runtime/storage_attach.h"

namespace orvane::node {

CommandResult export_snapshot_command(const std::string& data_dir, const std::string& path,
                                      const core::Address& node_address, std::string& out) {
  NodeRuntime runtime = NodeRuntime::make(node_address);
  runtime.dividend_enforce_from_height = dividend_enforce_height_from_environment();
  runtime.snapshot_key = snapshot_key_from_environment();
  if (auto attached = attach_storage(runtime, data_dir); !attached) {
    return std::unexpected(
        CommandError(fmt::format("Database init: {}", attached.error().to_string())));
  }
  return export_attached_snapshot(runtime, data_dir, path, out);
}

CommandResult export_attached_snapshot(NodeRuntime& runtime, const std::string& data_dir,
                                       const std::string& path, std::string& out) {
  {
    const core::Address node_address = runtime.miner_address;
    const detail::WipedKeypair identity(core::keypair_from_seed(node_address.payload()));
    runtime.consensus.set_local_validator(node_address, identity.get());
  }

  auto anchored = restore_from_snapshot_column(runtime);
  // A store whose anchor cannot be read is not an empty one: saying "no chain data" would send
  // the operator to resync a node that has its chain.
  if (!anchored) return std::unexpected(CommandError(snapshot_anchor_failure(anchored.error())));
  // A snapshot node's restart replays the blocks above its anchor itself, whatever its column.
  if (!*anchored && restore_runtime(runtime) == 0) {
    return std::unexpected(CommandError(
        fmt::format("No chain data found in {} (height 0); nothing to export", data_dir)));
  }
  rebuild_chain_anchor(runtime);

  auto exported = export_snapshot_to_file(runtime, path);
  if (!exported) {
    return std::unexpected(
        CommandError(fmt::format("Snapshot export: {}", exported.error().message())));
  }
  out += *exported;
  out += '\n';
  return {};
}

}  // namespace orvane::node
