// A reorganisation's switch of the chain state from one tip to another, in place: the abandoned
// blocks undone, the winning ones applied by the caller (through commits that write nothing while
// the switch is open), then one atomic write of what changed. The state is journalled the whole
// time, so until that write has succeeded it can be put back exactly as it was; the work and the
// write follow the blocks switched and the entries they touched, not the size of the state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/error.h"
#include "core/records/block.h"
#include "storage/chain_state.h"
#include "storage/rebuild.h"
#include "storage/storage.h"

namespace orvane::storage {

namespace detail {
class StateJournal;
}

class ChainSwitch {
 public:
  // Opens the switch on `state`, which must stay where it is (not be moved) while the switch is
  // open. The state's store is set aside until commit, so that whatever applies blocks to it
  // meanwhile writes nothing.
  explicit ChainSwitch(ChainState& state);
  // Puts the state back unless the switch was committed.
  ~ChainSwitch();
  ChainSwitch(const ChainSwitch&) = delete;
  ChainSwitch& operator=(const ChainSwitch&) = delete;

  // Undoes the block at the state's tip (undo_block, reorg_undo.h).
  void undo(const core::Block& block, const DroppedSet& dropped);

  // Writes the switch in one atomic batch: the removal of every stored block above the state's
  // height up to `stored_tip` (the height the store held before the switch), each block of `added`
  // with its admission record, the height, root, every entry of the stored maps and every block's
  // priors the switch changed, the contracts when they changed, and the caller's operations in
  // `with`. Then the switch is closed with the state as it stands. On failure nothing is written,
  // the state is put back as it was when the switch opened, and the error is the result.
  Result<void> commit(std::uint64_t stored_tip, const std::vector<AdmittedBlock>& added,
                      WriteBatch with = WriteBatch());

  // Puts the state back as it was when the switch opened, and closes the switch.
  void abandon();

  // The store the switch writes to, for the caller's own operations in its write; null without.
  const Storage* store() const { return storage_ ? &*storage_ : nullptr; }

 private:
  ChainState& state_;
  std::optional<Storage> storage_;
  std::unique_ptr<detail::StateJournal> journal_;
};

}  // namespace orvane::storage
