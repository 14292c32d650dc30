// What the benchmarks share to report a figure: the median and spread of repeated runs, and
// the wake-ups of a process counted from its threads' context switches.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tbbench {

struct Spread {
    double median, low, high;
};

// REQUIRES: `v` is not empty.
inline Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

// Context switches of every thread of process `pid` but thread `skip` (0: none): each sleep
// that ends is one, so their rate is the process's wake-ups.
inline uint64_t context_switches(pid_t pid, pid_t skip = 0) {
    uint64_t total = 0;
    std::string skipped = std::to_string(skip);
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        if (task.path().filename() == skipped) continue;
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stoull(line.substr(line.find(':') + 1));
    }
    return total;
}

}  // namespace tbbench
