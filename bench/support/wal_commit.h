// The store's floor: one SQLite transaction as the deployed store commits it (WAL, the node's
// synchronous level, its table and its upsert), timed in the node's own folder so that it
// sees the same file system; and how many transactions a node's store made, read from its
// write-ahead log, so that a road's commits can be counted without asking the node.
#pragma once

#include <cstdint>
#include <string>

namespace tbbench {

// The median microseconds of `commits` transactions, each writing one row of `row_bytes`
// into a new file at `path` (removed afterwards, with its WAL) with the store's pragmas at
// `synchronous`. -1 when SQLite refused the file.
double wal_commit_us(const std::string &path, const std::string &synchronous, size_t row_bytes, int commits = 400);

// The store_synchronous a node's configuration file sets, or the store's default.
std::string store_synchronous(const std::string &config_file);

// The length of the data of one stored row of kind (`type`, `subtype`) in the store file at
// `path`, read beside the running node; 0 when it has none.
size_t stored_row_bytes(const std::string &path, int type, int subtype);

// Where a store's write-ahead log stands: its generation (the salts, new at each restart of
// the log) and the transactions committed in it so far.
struct WalPosition {
    uint64_t generation = 0;
    uint64_t commits = 0;
};
// The WAL of the store file at `path` (`path` + "-wal"); zeros when there is none.
WalPosition wal_position(const std::string &path);

}  // namespace tbbench
