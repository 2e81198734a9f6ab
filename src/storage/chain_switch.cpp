#include "storage/chain_switch.h"

#include <utility>

#include "storage/block_reads.h"
#include "storage/detail/activity_entries.h"
#include "storage/detail/admission_record.h"
#include "storage/detail/block_priors.h"
#include "storage/detail/state_journal.h"
#include "storage/log.h"
#include "storage/reorg_undo.h"

namespace orvane::storage {

ChainSwitch::ChainSwitch(ChainState& state) : state_(state), storage_(std::move(state.storage)) {
  state_.storage.reset();
  journal_ = std::make_unique<detail::StateJournal>(state_);
}

ChainSwitch::~ChainSwitch() { abandon(); }

void ChainSwitch::undo(const core::Block& block, const DroppedSet& dropped) {
  // The outputs the block spent are read from its row first; a row that cannot be read leaves
  // the block in place, and so the switch short of the height it undoes to, which its caller
  // takes as a switch that cannot be made this way.
  if (storage_) {
    if (auto brought = detail::bring_back_spent_outputs(state_, *storage_, block.header.height);
        !brought) {
      state_log()->error("Undo of block {} stopped: {}", block.header.height,
                         brought.error().to_string());
      return;
    }
  }
  undo_block(state_, block, dropped);
}

Result<void> ChainSwitch::commit(std::uint64_t stored_tip, const std::vector<AdmittedBlock>& added,
                                 WriteBatch with) {
  if (!journal_) return {};
  state_.storage = storage_;
  if (!storage_) {
    journal_.reset();
    return {};
  }
  auto blocks = storage_->lookup_tree(kBlocksTree);
  if (!blocks) {
    abandon();
    return core::fail(blocks.error());
  }
  // What the abandoned branch left above the new tip; the winning blocks stand at or below it.
  for (std::uint64_t h = state_.height + 1; h <= stored_tip; ++h) {
    with.remove(*blocks, height_key(h));
    detail::add_admission_record_removal(state_, with, h);
  }
  for (const AdmittedBlock& admitted : added) {
    const core::Block& block = *admitted.block;
    with.put(*blocks, height_key(block.header.height), block.to_bytes());
    detail::add_admission_record(state_, with, block, admitted.forfeit_refused,
                                 admitted.proof_failed, admitted.voucher_refused);
  }
  auto persisted = detail::persist_chain_state_changes(
      state_, std::move(with), &journal_->activity(), state_.commit_durability);
  if (!persisted) {
    abandon();
    return persisted;
  }
  journal_.reset();
  return {};
}

void ChainSwitch::abandon() {
  if (!journal_) return;
  journal_->roll_back();
  journal_.reset();
  state_.storage = storage_;
}

}  // namespace orvane::storage
