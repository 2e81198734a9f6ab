// The governance ledger in the store: tree `governance`, key "ledger", the whole ledger encoded.
#pragma once

#include <string_view>

#include "governance/governance_ledger.h"
#include "storage/storage.h"

namespace orvane::governance {

inline constexpr std::string_view kLedgerKey = "ledger";

// Start-up: replaces the ledger with the stored one when it decodes, and leaves it as it is when
// there is no store, no stored value or a read error; a value that does not decode is refused
// with a warning. Then checks the stored reward epoch ("governance_rewards") and warns when it
// differs from 1440, which is used whatever is stored.
void load_governance_ledger(GovernanceLedger& ledger, const storage::Storage* store);

// Writes the whole ledger under "ledger" in one put; the write's error is the result (the store
// then holds an older ledger than memory). Without a store nothing happens.
[[nodiscard]] core::Result<void> save_governance_ledger(const GovernanceLedger& ledger,
                                                        const storage::Storage* store);

// Adds the put of the whole ledger under "ledger" to `batch`, the write of the block that
// changed it. The tree's failure to open is the result.
[[nodiscard]] core::Result<void> add_governance_ledger(const GovernanceLedger& ledger,
                                                       const storage::Storage& store,
                                                       storage::WriteBatch& batch);

}  // namespace orvane::governance
