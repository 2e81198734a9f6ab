// Creating a store where there is none, with as few synced writes as its atomicity needs.
#pragma once

#include <string>
#include <vector>

#include <rocksdb/env.h>
#include <rocksdb/options.h>

#include "core/base/error.h"

namespace orvane::storage::detail {

// Creates the database with the column families `trees` at `path` (absent, or an empty
// directory) in one step: it is built beside `path` with nothing synced, every file and the
// directory are then synced once, and the directory is renamed into place, so that a kill or a
// power loss at any instant leaves either no database at `path` or the whole new one. A leftover
// of a creation cut short is removed first. `env` is the environment the store runs on (null:
// the default). Fails, leaving `path` as it was, where the rename cannot be made (the path is a
// mount point, or its parent cannot be written): the caller then creates the store in place.
core::Result<void> create_store_beside(const std::string& path,
                                       const rocksdb::DBOptions& db_options,
                                       const rocksdb::ColumnFamilyOptions& family_options,
                                       const std::vector<std::string>& trees, rocksdb::Env* env);

}  // namespace orvane::storage::detail
