// The runtime measurement list on the server, against baselines measured in the same run
// (the machine is shared), three repetitions each, printed as median (min-max):
//   - a whole list of 100,000 entries (the kernel's ASCII form): parsed, replayed into PCR 10
//     and every entry judged against a runtime policy that allows each, against SHA-256 over
//     the same bytes plus one hash-set look-up per entry;
//   - then, per quote, the 100 entries after those the server accepted (parsed, replayed on
//     its running PCR 10, judged), against those entries' own hashing (SHA-256 of each
//     entry's bytes), and against that hashing plus a hash-set look-up per entry.
// Usage: bench_measurement [--table] [--entries N] [--quotes N]
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "measurement.h"
#include "measurement_writer.h"
#include "support/figures.h"

using namespace tbbench;
using Clock = std::chrono::steady_clock;
namespace m = peer::measure;

namespace {

constexpr int kRepetitions = 3;
constexpr size_t kPerQuote = 100;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// What the baseline hashes and looks up: the entries' lines, and path + digest keys.
struct Baseline {
    std::unordered_set<std::string> allowed;
    std::vector<std::string> keys;
};

std::string path_of(size_t i) { return "/usr/lib/p" + std::to_string(i / 16) + "/l" + std::to_string(i) + ".so"; }

unsigned sink = 0;  // keeps the baseline's work from being optimised away

// SHA-256 as fast as OpenSSL gives it: the algorithm fetched once, one context reused.
void sha256_of(const char *p, size_t n) {
    static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned char out[32];
    unsigned len = 0;
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, p, n);
    EVP_DigestFinal_ex(ctx, out, &len);
    sink += out[0];
}

// The baseline: SHA-256 of each of `parts` (an entry's bytes each, or the whole list as one),
// then (with `lookup`) one hash-set look-up per entry [from, to).
double baseline_seconds(const std::vector<std::string> &parts, const Baseline &b, size_t from, size_t to, bool lookup) {
    auto t0 = Clock::now();
    for (const std::string &p : parts) sha256_of(p.data(), p.size());
    if (lookup)
        for (size_t i = from; i < to; i++) sink += unsigned(b.allowed.count(b.keys[i]));
    return seconds_since(t0);
}

// Each of the entries [from, to) in one form, apart.
std::vector<std::string> entries_apart(const tbtest::ImaListWriter &w, size_t from, size_t to, bool binary) {
    std::vector<std::string> out;
    for (size_t i = from; i < to; i++) out.push_back(binary ? w.binary(i, i + 1) : w.ascii(i, i + 1));
    return out;
}

struct Figures {
    std::vector<double> whole, whole_base, step[2], step_hash[2], step_hash_lookup[2];  // [binary]
};

}  // namespace

int main(int argc, char **argv) {
    bool table_only = table_mode(argc, argv,
        "usage: bench_measurement [--table]\n  runtime measurement lists parsed, replayed and judged, against their hashing");
    size_t entries = 100000, quotes = 100;
    for (int i = 1; i + 1 < argc; i++) {
        if (!strcmp(argv[i], "--entries")) entries = strtoul(argv[i + 1], nullptr, 10);
        if (!strcmp(argv[i], "--quotes")) quotes = strtoul(argv[i + 1], nullptr, 10);
    }
    // The list: boot_aggregate, then files; the policy allows each path's digest.
    tbtest::ImaListWriter w;
    nlohmann::json allowed = nlohmann::json::object();
    Baseline base;
    size_t total = entries + quotes * kPerQuote;
    for (size_t i = 0; i < total; i++) {
        std::string content = "content of file " + std::to_string(i);
        w.add_file(path_of(i), content);
        std::string digest = tbtest::tpm_hash(0x000B, content);
        allowed[path_of(i)] = {"sha256:" + tbtest::peer_hex(digest)};
        base.keys.push_back(path_of(i) + '\0' + "sha256:" + digest);
        base.allowed.insert(base.keys.back());
    }
    m::RuntimePolicy policy;
    std::string why;
    nlohmann::json doc{{"kind", "runtime"}, {"allowed", allowed}, {"boot_aggregate", false}};
    if (!m::parse_runtime_policy(doc.dump(), policy, why)) {
        fprintf(stderr, "policy: %s\n", why.c_str());
        return 1;
    }
    const std::string whole = w.ascii(0, entries);
    std::vector<std::string> steps[2], quoted;
    std::vector<std::vector<std::string>> apart[2];
    for (size_t q = 0; q < quotes; q++) {
        size_t from = entries + q * kPerQuote, to = from + kPerQuote;
        steps[0].push_back(w.ascii(from, to));
        steps[1].push_back(w.binary(from, to));
        for (int bin = 0; bin < 2; bin++) apart[bin].push_back(entries_apart(w, from, to, bin));
        quoted.push_back(w.pcr10(0x000B, to));
    }
    const std::string quoted_whole = w.pcr10(0x000B, entries);

    Figures f;
    for (int rep = 0; rep < kRepetitions; rep++) {
        auto t0 = Clock::now();
        std::vector<m::ImaEntry> list;
        m::ImaState state;
        if (!m::parse_ima_counted(whole, entries, list, why) ||
            !m::judge_runtime(list, {}, m::ALG_SHA256, quoted_whole, policy, nullptr, state).passed()) {
            fprintf(stderr, "the whole list did not pass: %s\n", why.c_str());
            return 1;
        }
        f.whole.push_back(seconds_since(t0));
        f.whole_base.push_back(baseline_seconds({whole}, base, 0, entries, true));

        const m::ImaState start = state;
        for (int bin = 0; bin < 2; bin++) {
            state = start;
            double ours = 0, hashing = 0, hashing_lookup = 0;
            for (size_t q = 0; q < quotes; q++) {
                size_t from = entries + q * kPerQuote;
                auto s0 = Clock::now();
                std::vector<m::ImaEntry> news;
                m::ImaState after;
                bool ok = m::parse_ima_counted(steps[bin][q], kPerQuote, news, why) &&
                          m::judge_runtime(news, state, m::ALG_SHA256, quoted[q], policy, nullptr, after).passed();
                ours += seconds_since(s0);
                if (!ok) {
                    fprintf(stderr, "quote %zu did not pass: %s\n", q, why.c_str());
                    return 1;
                }
                state = after;
                hashing += baseline_seconds(apart[bin][q], base, from, from + kPerQuote, false);
                hashing_lookup += baseline_seconds(apart[bin][q], base, from, from + kPerQuote, true);
            }
            f.step[bin].push_back(ours / double(quotes) * 1e6);
            f.step_hash[bin].push_back(hashing / double(quotes) * 1e6);
            f.step_hash_lookup[bin].push_back(hashing_lookup / double(quotes) * 1e6);
        }
    }

    auto ms = [](std::vector<double> v) {
        for (double &x : v) x *= 1e3;
        return spread(v);
    };
    Spread whole_ratio = spread(ratios(f.whole, f.whole_base));
    print_table_header(table_only);
    print_row("runtime list of " + std::to_string(entries) + " entries (ASCII): parsed, replayed, judged",
              with_range(ms(f.whole), 1) + " ms",
              "SHA-256 over the same bytes + a hash-set look-up per entry " + with_range(ms(f.whole_base), 1) + " ms",
              with_range(whole_ratio, 2) + "x", "none set");
    for (int bin = 0; bin < 2; bin++) {
        Spread step_ratio = spread(ratios(f.step[bin], f.step_hash[bin]));
        Spread step_lookup_ratio = spread(ratios(f.step[bin], f.step_hash_lookup[bin]));
        std::string form = bin ? "binary" : "ASCII";
        print_row("100 new entries (" + form + ") per quote, after " + std::to_string(entries) + ": parsed, replayed, judged",
                  with_range(spread(f.step[bin]), 1) + " us",
                  "SHA-256 of each new entry's bytes " + with_range(spread(f.step_hash[bin]), 1) + " us",
                  with_range(step_ratio, 2) + "x", goal_text("<= 2x", step_ratio.median <= 2.0));
        print_row("100 new entries (" + form + ") per quote (as above)", with_range(spread(f.step[bin]), 1) + " us",
                  "SHA-256 of each new entry's bytes + a hash-set look-up per entry " +
                      with_range(spread(f.step_hash_lookup[bin]), 1) + " us",
                  with_range(step_lookup_ratio, 2) + "x", "none set");
    }
    return sink == 0xdeadbeef;  // never: only so that `sink` is used
}
