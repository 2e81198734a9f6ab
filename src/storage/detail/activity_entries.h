// How the nine activity and step maps live in tree `chain_state`: one key per entry, the map's
// key name, a '/', then the entry's key in the binary encoding; the value is the entry's value
// in the binary encoding (nothing for the members of a set). Key "activity_entries" marks a store
// laid out this way. Stores written before it hold each map whole under its bare key name; they
// are read once at start-up and rewritten entry by entry.
//
// A commit writes only the entries the block changed, so its write no longer grows with the maps.
#pragma once

#include <string_view>

#include "storage/chain_state.h"
#include "storage/detail/entry_priors.h"
#include "storage/storage.h"

namespace orvane::storage::detail {

inline constexpr std::string_view kActivityEntriesKey = "activity_entries";

// Adds to the batch the rewrite of the nine maps: any whole value of the earlier layout and every
// stored entry removed, then every in-memory entry and the layout mark put.
void add_activity_rewrite(const ChainState& state, const TreeHandle& chain_state,
                          WriteBatch& batch);
// Adds to the batch the put of each entry in `touched` still in its map, the removal of the rest.
void add_activity_changes(const ChainState& state, const ActivityPriors& touched,
                          const TreeHandle& chain_state, WriteBatch& batch);

// Whether a row of tree `chain_state` is an entry of one of the nine maps that reads whole: its
// key names the map and holds an entry key, its value the entry's value. The load reads every
// row so; a row of another key is none of theirs.
bool activity_row_decodes(core::ByteSpan row_key, core::ByteSpan value);

// Replaces the nine maps with the stored ones. A map that cannot be read or does not decode keeps
// what the replay built, with an error line. A store of the earlier layout is rewritten in this
// one in one synced batch, with an info line.
void load_activity_entries(ChainState& state);

// persist_chain_state writing the nine maps as `touched` says, or whole when it is null or the
// store does not hold them entry by entry yet, with the batch written as `durability` says.
Result<void> persist_chain_state_changes(ChainState& state, WriteBatch with,
                                         const ActivityPriors* touched,
                                         Durability durability = Durability::kSynced);

}  // namespace orvane::storage::detail
