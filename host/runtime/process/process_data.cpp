/*
 * Keeps one process's named values behind a single mutex, so a reader never sees a half-written
 * one. Callers reach the same fields by string key through get and set, or through the typed
 * accessors.
 */
#include "process/process_data.h"

#include <cstring>

#include <trustbus/host.h>


namespace tb {

void ProcessData::set_identity(const Uuid &id) {
    std::lock_guard<std::mutex> lock(mu_);
    uuid_ = id;
}

Uuid ProcessData::identity() const {
    std::lock_guard<std::mutex> lock(mu_);
    return uuid_;
}

// Returns the whole name, where get cuts it at 32 bytes.
std::string ProcessData::user_name() const {
    std::lock_guard<std::mutex> lock(mu_);
    return user_name_;
}

int ProcessData::get(const char *name, void *out) const {
    if (!name || !out) return TB_EINVAL;
    std::lock_guard<std::mutex> lock(mu_);
    if (std::strcmp(name, "uuid") == 0) {
        std::memcpy(out, uuid_.data(), 32);
        return 32;
    }
    if (std::strcmp(name, "proc_name") == 0) {
        std::memcpy(out, proc_name_, 32);
        return 32;
    }
    if (std::strcmp(name, "user_name") == 0) {
        // A 40-byte name gives n = 32, which fills the buffer and leaves no terminating zero.
        size_t n = user_name_.size() < 32 ? user_name_.size() : 32;
        std::memset(out, 0, 32);
        std::memcpy(out, user_name_.data(), n);
        return int(n);
    }
    return TB_EINVAL;
}

int ProcessData::set(const char *name, const void *value) {
    if (!name) return TB_EINVAL;
    std::lock_guard<std::mutex> lock(mu_);
    if (std::strcmp(name, "uuid") == 0) {
        if (!value) return TB_EINVAL;
        std::memcpy(uuid_.data(), value, 32);
        return 32;
    }
    if (std::strcmp(name, "proc_name") == 0) {
        // Clearing first keeps a shorter name from ending in the old one's tail; a null value
        // leaves the name empty.
        std::memset(proc_name_, 0, 32);
        if (value) {
            auto text = static_cast<const char *>(value);
            std::memcpy(proc_name_, text, strnlen(text, 32));
        }
        // Bounded because a 32-byte name is stored without a terminator.
        return int(strnlen(proc_name_, 32));
    }
    if (std::strcmp(name, "user_name") == 0) {
        user_name_ = value ? static_cast<const char *>(value) : "";
        return int(user_name_.size());
    }
    return TB_EINVAL;
}

}  // namespace tb
