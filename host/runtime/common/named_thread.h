// Threads named after their job, so that `top -H`, perf and a debugger tell them apart.
#pragma once

#include <pthread.h>

#include <string>
#include <thread>
#include <utility>

namespace tb {

// Names the calling thread; the kernel keeps the first 15 characters.
inline void name_this_thread(const std::string &name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// A thread named `name` that runs `body`.
template <typename Body>
std::thread named_thread(std::string name, Body body) {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
        name_this_thread(name);
        body();
    });
}

}  // namespace tb
