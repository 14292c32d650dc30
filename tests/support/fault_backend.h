// A store backend that fails writes on purpose, for the tests that the runtime's internals are
// open to (as LevelDB's fault tests do it): what the store promises when the disk fails, and
// what every module that answers after a write answers then.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/backend.h"

namespace tbtest {

// Wraps the real SQLite backend; while armed, every write fails with SQLite's own text for
// the injected result code, the way a full disk or a failing device makes it fail. While
// held, a write stays at the disk (as a slow device keeps it) until released; the fault it
// meets is the one armed when it arrived. fail_nth fails one write only: the Nth from then on.
class FaultInjectingBackend : public tb::StoreBackend {
  public:
    struct Faults {
        std::atomic<int> code{SQLITE_OK};  // SQLITE_OK: writes pass through
        std::mutex mu;
        std::condition_variable cv;
        bool held = false;
        int waiting = 0;                  // writes held at the disk
        std::vector<size_t> batch_sizes;  // changes per write, in order
        int countdown = 0;                // writes until the one fail_nth fails; 0: none
        int nth_code = SQLITE_OK;

        void hold() {
            std::lock_guard l(mu);
            held = true;
        }
        void release() {
            std::lock_guard l(mu);
            held = false;
            cv.notify_all();
        }
        // Waits until a write is held at the disk.
        bool wait_for_held_write() {
            std::unique_lock l(mu);
            return cv.wait_for(l, std::chrono::seconds(60), [&] { return waiting > 0; });
        }
        // The `n`th write from now (1: the next) fails with `result`; the others pass.
        void fail_nth(int n, int result) {
            std::lock_guard l(mu);
            countdown = n;
            nth_code = result;
        }
    };
    FaultInjectingBackend(std::unique_ptr<tb::StoreBackend> inner, std::shared_ptr<Faults> faults)
        : inner_(std::move(inner)), faults_(std::move(faults)) {}
    tb::LoadReport load(const std::function<void(const tb::PersistedRow &)> &row,
                        const std::function<void(const tb::SeedMark &)> &mark) override {
        return inner_->load(row, mark);
    }
    bool write(const std::vector<tb::StoreChange> &changes, std::string &reason) override {
        int code = faults_->code;
        {
            std::unique_lock l(faults_->mu);
            faults_->batch_sizes.push_back(changes.size());
            if (faults_->countdown > 0 && --faults_->countdown == 0) code = faults_->nth_code;
            faults_->waiting++;
            faults_->cv.notify_all();
            faults_->cv.wait(l, [&] { return !faults_->held; });
            faults_->waiting--;
        }
        if (code != SQLITE_OK) {
            reason = sqlite3_errstr(code);
            return false;
        }
        return inner_->write(changes, reason);
    }
    bool flush(std::string &reason) override { return inner_->flush(reason); }

  private:
    std::unique_ptr<tb::StoreBackend> inner_;
    std::shared_ptr<Faults> faults_;
};

}  // namespace tbtest
