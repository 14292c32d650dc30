// What every benchmark reports: a figure's median over repetitions with its range, and the
// one table form all benchmarks print, `| figure | ours | baseline | ratio | goal |`, which
// scripts/bench.sh gathers into docs/performance.md.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tbbench {

struct Spread {
    double median = 0, low = 0, high = 0;
};

// The median and range of the repetitions; zeros when there are none.
Spread spread(std::vector<double> values);
// The value at fraction `q` (0..1) of the sorted samples; 0 when there are none.
double percentile(std::vector<double> samples, double q);

// `ours[i] / base[i]` for each repetition both have (0 where the baseline is 0): a ratio is
// taken within a repetition, so that both sides saw the same moments of a shared machine.
std::vector<double> ratios(const std::vector<double> &ours, const std::vector<double> &base);

// "12.3" with `digits` after the point.
std::string decimal(double v, int digits = 0);
// "12.3 (11.9-12.8)" with `digits` after the point.
std::string with_range(const Spread &s, int digits = 0);

// Prints the table's header when `table_only` is false (people read it), never in table
// mode, where scripts/bench.sh writes one header for all benchmarks.
void print_table_header(bool table_only);
// One row. Cells are free text; none may hold '|'.
void print_row(const std::string &figure, const std::string &ours, const std::string &baseline,
               const std::string &ratio, const std::string &goal);
// "met" or "NOT met" after a goal, so a reader sees it without working it out.
std::string goal_text(const std::string &goal, bool met);

// Context switches so far, voluntary and not, of every thread of process `pid` but `except`
// (0: none left out). A sleeping thread that wakes is switched in once, so the count's rate
// over an idle window is the process's wake-ups.
uint64_t context_switches(pid_t pid, pid_t except = 0);

// CPU seconds, user and system, of every thread process `pid` has had (/proc/PID/stat), at
// the clock tick's resolution; 0 when it is gone.
double process_cpu_seconds(pid_t pid);

// True when --table is given. --help (or -h) prints `usage` and the common options, and exits.
bool table_mode(int argc, char **argv, const char *usage);

}  // namespace tbbench
