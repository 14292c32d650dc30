/*
 * Measures how many quotes per second end in verdict 0 while the targets are under constant load.
 * Each target gets `in_flight` connections, each with its own thread and prebuilt command; the
 * threads share only two counters and a stop flag. The calling thread sleeps through the window,
 * takes the count, then stops and joins them.
 */
#include "quote_load.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "control_client.h"

namespace tbbench {

using nlohmann::json;

int verdict_of(const json &answer) {
    if (!answer.contains("ended") || !answer["ended"].contains("expansions")) return -1;
    for (const json &e : answer["ended"]["expansions"])
        if (e.value("type", 0) == 13056 && e.value("subtype", 0) == 3) return e["record"].value("result", -1);
    return -1;
}

json quote_command(const std::string &node, int wait_ms) {
    return {{"op", "cmd"}, {"name", "pcrquote"}, {"value", "8@" + node}, {"wait_ms", wait_ms}};
}

QuoteRate quotes_verified_per_s(const std::vector<QuoteTarget> &targets, int in_flight, double seconds) {
    // Every connection is made before the clock starts, so the rate holds no connecting.
    std::vector<std::unique_ptr<tbtest::Control>> controls;
    std::vector<json> quotes;
    for (const QuoteTarget &t : targets)
        for (int i = 0; i < in_flight; i++) {
            controls.push_back(std::make_unique<tbtest::Control>(t.control_socket));
            quotes.push_back(quote_command(t.node));
        }
    std::atomic<long> verified{0}, others{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    auto t0 = std::chrono::steady_clock::now();
    // One thread per connection: 2 targets with 3 in flight make 6 of each.
    for (size_t i = 0; i < controls.size(); i++)
        threads.emplace_back([&, i] {
            while (!stop) (verdict_of(controls[i]->ask(quotes[i])) == 0 ? verified : others)++;
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Taken before `stop` is set: each thread still finishes its quote in flight, and that late
    // answer must not raise the rate.
    long count = verified.load();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    for (auto &t : threads) t.join();
    return {double(count) / elapsed, others.load()};
}

}  // namespace tbbench
