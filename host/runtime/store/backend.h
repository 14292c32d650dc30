// Where the record store persists: a small interface, so that write failures, damage and
// recovery can be tested with a fault-injecting backend as well as the real SQLite file
// (docs/store.md holds the file's layout and the durability rules).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/vocabulary.h"

namespace tb {

struct PersistedRow {
    int type = 0;
    int subtype = 0;
    Uuid uuid{};
    std::string name;
    std::string data;  // canonical encoding (formats/walker.h)
};

// The digest of a seed record's content as it was last applied to the store, by identifier:
// how a start tells a seed record the operator changed from one the node changed since.
struct SeedMark {
    int type = 0;
    int subtype = 0;
    Uuid uuid{};
    Uuid digest{};
};

// One change of a write. A batch of them is written as one transaction, so a group-commit
// writer can hand the backend many callers' changes at once.
struct StoreChange {
    enum class Op { Put, Remove, Mark, Unmark } op;
    PersistedRow row;  // its kind and uuid always; name and data for Put
    Uuid digest{};     // Mark: the seed content's digest
};

// What a load found besides the rows: damage the operator must hear about.
struct LoadReport {
    std::vector<std::string> problems;  // one line each, naming what is wrong
};

class StoreBackend {
public:
    virtual ~StoreBackend() = default;
    // Checks the file's integrity, then calls `row` for every persisted record in first-stored
    // order and `mark` for every seed mark. Rows the backend cannot even hand over (a wrong
    // identifier length) and integrity failures are listed in the report, not thrown.
    // Throws ConfigError when nothing can be read at all.
    virtual LoadReport load(const std::function<void(const PersistedRow &)> &row,
                            const std::function<void(const SeedMark &)> &mark) = 0;
    // Writes every change or none; true once they are durable against a crash of the process.
    // On false `reason` says why (disk full, I/O error, file locked by another process).
    virtual bool write(const std::vector<StoreChange> &changes, std::string &reason) = 0;
    // Makes everything written so far durable against a crash of the machine too, and marks
    // the file as closed cleanly. False, with `reason`, when that fails.
    virtual bool flush(std::string &reason) = 0;
};

// SQLite in WAL mode, owner-only files. A write waits up to `busy_ms` for a lock another
// process holds. `synchronous` is SQLite's synchronous level (docs/store.md says what each
// one keeps through a crash). Throws ConfigError when the file cannot be opened or the level
// is none of them.
std::unique_ptr<StoreBackend> open_sqlite_backend(const std::string &path, int busy_ms = 5000,
                                                  const std::string &synchronous = "normal");
// "off", "normal", "full" or "extra".
bool is_sqlite_synchronous_level(const std::string &level);

// Keeps nothing: for nodes without a store file.
std::unique_ptr<StoreBackend> memory_backend();

}  // namespace tb
