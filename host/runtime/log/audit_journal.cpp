/*
 * Numbers audit entries and keeps the latest of them behind one mutex, so that a reader can
 * alternate wait() and read(), passing the last number it has seen.
 */
#include "log/audit_journal.h"

namespace tb {

void AuditJournal::append(nlohmann::json entry) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        entry["seq"] = ++last_;
        kept_.push_back(std::move(entry));
        if (kept_.size() > kKept) kept_.pop_front();
    }
    changed_.notify_all();
}

nlohmann::json AuditJournal::read(uint64_t after, size_t max, uint64_t &last) const {
    nlohmann::json out = nlohmann::json::array();
    std::lock_guard<std::mutex> lock(mu_);
    last = last_;
    // Numbers are consecutive, so the first wanted entry's place is known without a search.
    uint64_t oldest = last_ - kept_.size() + 1;
    // With last_ at 12 and five kept, oldest is 8: after 9 starts at index 2, entry 10, while
    // after 3 starts at index 0.
    size_t from = after + 1 <= oldest ? 0 : size_t(after + 1 - oldest);
    for (size_t i = from; i < kept_.size() && out.size() < max; i++) out.push_back(kept_[i]);
    return out;
}

int AuditJournal::wait(uint64_t after, std::chrono::microseconds wait) const {
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [&] { return closed_ || last_ > after; };
    if (wait.count() < 0) changed_.wait(lock, ready);
    else changed_.wait_for(lock, wait, ready);
    // Tested first, so a closed journal answers -1 even when newer entries exist.
    if (closed_) return -1;
    return last_ > after ? 1 : 0;
}

void AuditJournal::close() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = true;
    }
    changed_.notify_all();
}

}  // namespace tb
