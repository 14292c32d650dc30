/*
 * Turns repeated measurements into a median, range or percentile, formats them as text and prints
 * them as rows of a Markdown table. It also reads a process's context switches and CPU time from
 * /proc. The usual path is from raw samples through spread or ratios to with_range or decimal, and
 * from there to print_row. The functions share no state. Both /proc readers return running totals,
 * so the cost of a window is the difference of two readings.
 */
#include "figures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace tbbench {

Spread spread(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    // With an even count this is the upper of the two middle values: 4, 1, 3, 2 sorts to 1, 2, 3,
    // 4 and index 2 gives 3.
    return {values[values.size() / 2], values.front(), values.back()};
}

double percentile(std::vector<double> samples, double q) {
    if (samples.empty()) return 0;
    // The index is `q` times the count, rounded down: 0.5 of 10 samples picks index 5, the sixth
    // smallest. The cap matters at `q` = 1, where index 10 would be past the end and becomes 9.
    auto at = samples.begin() + std::ptrdiff_t(std::min(samples.size() - 1, size_t(q * double(samples.size()))));
    std::nth_element(samples.begin(), at, samples.end());
    return *at;
}

std::vector<double> ratios(const std::vector<double> &ours, const std::vector<double> &base) {
    std::vector<double> out;
    for (size_t i = 0; i < ours.size() && i < base.size(); i++) out.push_back(base[i] > 0 ? ours[i] / base[i] : 0);
    return out;
}

std::string decimal(double v, int digits) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

std::string with_range(const Spread &s, int digits) {
    char buf[96];
    snprintf(buf, sizeof buf, "%.*f (%.*f-%.*f)", digits, s.median, digits, s.low, digits, s.high);
    return buf;
}

void print_table_header(bool table_only) {
    if (table_only) return;
    printf("| figure | ours | baseline | ratio | goal |\n|---|---|---|---|---|\n");
}

void print_row(const std::string &figure, const std::string &ours, const std::string &baseline,
               const std::string &ratio, const std::string &goal) {
    printf("| %s | %s | %s | %s | %s |\n", figure.c_str(), ours.c_str(), baseline.c_str(), ratio.c_str(),
           goal.c_str());
    // Piped output is fully buffered, so without the flush a row would not show until much later.
    fflush(stdout);
}

std::string goal_text(const std::string &goal, bool met) { return goal + (met ? ": met" : ": NOT met"); }

uint64_t context_switches(pid_t pid, pid_t except) {
    uint64_t total = 0;
    std::error_code gone;  // the process or one of its threads may end while we read
    std::string skip = except ? std::to_string(except) : "";
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone)) {
        if (task.path().filename() == skip) continue;
        std::ifstream in(task.path() / "status");
        std::string line;
        // Searching backwards from position 0 tests only the start of the line, and stoull skips
        // the blanks between the colon and the number.
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stoull(line.substr(line.find(':') + 1));
    }
    return total;
}

double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may itself hold spaces and parentheses, so only the last ')' surely ends
    // it.
    size_t name_end = s.rfind(')');
    // A process that is gone leaves `s` empty, which ends here with 0.
    if (name_end == std::string::npos || name_end + 2 > s.size()) return 0;
    // Fields after the command name, which is in parentheses: utime is the 12th, stime the 13th.
    std::istringstream rest(s.substr(name_end + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 1; i <= 13 && rest >> f; i++) {
        if (i == 12) utime = std::stod(f);
        if (i == 13) stime = std::stod(f);
    }
    // The kernel counts in clock ticks: at 100 ticks a second, 200 user and 50 system ticks make
    // 2.5 seconds.
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

bool table_mode(int argc, char **argv, const char *usage) {
    bool table = false;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("%s\n  --table  print only the rows | figure | ours | baseline | ratio | goal |, "
                        "as scripts/bench.sh gathers them\n",
                        usage);
            std::exit(0);
        }
        if (std::strcmp(argv[i], "--table") == 0) table = true;
    }
    return table;
}

}  // namespace tbbench
