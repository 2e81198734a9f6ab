// The chain state's whole image: every field the application of the stored blocks builds, the
// spent outputs an undo still needs and the minted ids the duplicate-id rule reads included, as
// one record. A start-up installs it in place of replaying the blocks below it, so the state it
// leaves is the one the replay would have left, field for field.
#pragma once

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "storage/chain_state.h"

namespace orvane::storage {

core::Bytes encode_state_image(const ChainState& state);

// Replaces every field the image holds; the store handle, the activity contract, the rules set
// per block and the kept block priors stay. The store's copies of the maps and contracts are then
// rewritten whole by the next persist. Bytes that do not decode fail and change nothing.
Result<void> install_state_image(ChainState& state, core::ByteSpan image);

}  // namespace orvane::storage
