#include "figures.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tbbench {

Spread spread(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

double percentile(std::vector<double> samples, double q) {
    if (samples.empty()) return 0;
    auto at = samples.begin() + std::ptrdiff_t(std::min(samples.size() - 1, size_t(q * double(samples.size()))));
    std::nth_element(samples.begin(), at, samples.end());
    return *at;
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
    fflush(stdout);
}

std::string goal_text(const std::string &goal, bool met) { return goal + (met ? ": met" : ": NOT met"); }

bool table_mode(int argc, char **argv) {
    for (int i = 1; i < argc; i++)
        if (std::strcmp(argv[i], "--table") == 0) return true;
    return false;
}

}  // namespace tbbench
