// Per-process values ("uuid", "proc_name", "user_name") and the one shared pointer.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "common/vocabulary.h"

namespace tb {

class ProcessData {
public:
    void set_identity(const Uuid &id);
    Uuid identity() const;
    // Both REQUIRE a buffer of 32 bytes; see proc_share_data_getvalue.
    int get(const char *name, void *out) const;
    int set(const char *name, const void *value);
    std::string user_name() const;

    void *pointer() const { return pointer_.load(std::memory_order_acquire); }
    void set_pointer(void *p) { pointer_.store(p, std::memory_order_release); }

private:
    mutable std::mutex mu_;
    Uuid uuid_{};
    char proc_name_[32] = {};
    std::string user_name_;
    std::atomic<void *> pointer_{nullptr};
};

}  // namespace tb
