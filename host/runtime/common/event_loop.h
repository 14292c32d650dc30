// The event loop the network and the control socket run on: one epoll set, level-triggered,
// with an eventfd that any thread may use to wake the loop's thread.
#pragma once

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tb {

class EventLoop {
public:
    // The tag the wake-up is reported with; no descriptor is watched under it.
    static constexpr uint64_t kWoken = ~uint64_t(0);
    // A tag is any 64-bit value the owner chooses but kWoken: a descriptor, or a pointer as here.
    static uint64_t tag_of(const void *p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

    EventLoop() {
        epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
        wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (ok()) watch(wake_fd_, EPOLLIN, kWoken);
    }
    ~EventLoop() {
        if (epoll_fd_ >= 0) close(epoll_fd_);
        if (wake_fd_ >= 0) close(wake_fd_);
    }
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    // False when the epoll set or the eventfd could not be made (errno says why).
    bool ok() const { return epoll_fd_ >= 0 && wake_fd_ >= 0; }

    // Starts, changes and stops watching `fd` for `events` (EPOLLIN, EPOLLOUT; 0 for none),
    // reported under `tag`. REQUIRES: the loop's thread, or no loop thread yet.
    void watch(int fd, uint32_t events, uint64_t tag) { control(EPOLL_CTL_ADD, fd, events, tag); }
    void change(int fd, uint32_t events, uint64_t tag) { control(EPOLL_CTL_MOD, fd, events, tag); }
    void forget(int fd) { epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

    // Makes the loop's current or next wait return, reporting kWoken. Any thread.
    void wake() const {
        uint64_t one = 1;
        (void)!write(wake_fd_, &one, sizeof one);
    }
    // The eventfd itself, for a holder that must wake the loop after the loop is gone
    // (WakeDescriptor duplicates it).
    int wake_fd() const { return wake_fd_; }

    // Waits up to `timeout_ms` (-1: until something is ready) and calls on_event(tag, events)
    // for each ready descriptor; the wake-up is read off before it is reported.
    template <typename OnEvent>
    void wait(int timeout_ms, OnEvent &&on_event) {
        epoll_event events[kBatch];
        int n = epoll_wait(epoll_fd_, events, kBatch, timeout_ms);
        for (int i = 0; i < n; i++) {
            if (events[i].data.u64 == kWoken) {
                uint64_t count;
                (void)!read(wake_fd_, &count, sizeof count);
            }
            on_event(events[i].data.u64, events[i].events);
        }
    }

private:
    static constexpr int kBatch = 256;
    void control(int op, int fd, uint32_t events, uint64_t tag) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = tag;
        epoll_ctl(epoll_fd_, op, fd, &ev);
    }
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
};

}  // namespace tb
