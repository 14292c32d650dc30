// Where the record store persists: a small interface, so recovery can be tested with a
// fault-injecting backend as well as the real SQLite file (docs/store.md).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "formats/walker.h"

namespace tb {

struct PersistedRow {
    int type;
    int subtype;
    Uuid uuid;
    std::string name;
    std::string data;  // canonical encoding (formats/walker.h)
};

class StoreBackend {
public:
    virtual ~StoreBackend() = default;
    // Calls `row` for every persisted record, in first-stored order.
    virtual void load(const std::function<void(const PersistedRow &)> &row) = 0;
    // Writes or replaces one record; durable against a crash of the process on return.
    virtual bool put(const PersistedRow &row) = 0;
    // Makes everything written so far durable against a crash of the machine too.
    virtual void flush() = 0;
};

// SQLite in WAL mode. Throws ConfigError when the file cannot be opened.
std::unique_ptr<StoreBackend> open_sqlite_backend(const std::string &path);

// Keeps nothing: for nodes without a store file.
std::unique_ptr<StoreBackend> memory_backend();

}  // namespace tb
