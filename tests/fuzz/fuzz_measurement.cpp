// Fuzzes the measurement logs' parsers (built once per parser, FUZZ_PARSER naming it): the
// firmware event log with its replay, the runtime list in both forms with its replay, and the
// policy documents. Every input is either refused with one line or parsed into what replays;
// nothing may be read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "measurement.h"

namespace m = peer::measure;

namespace {

void one_line(const std::string &why) {
    if (why.empty() || why.find('\n') != std::string::npos) __builtin_trap();
}

// Each build calls one of the three below; the other two go unused in it.
[[maybe_unused]] void event_log(std::string_view in) {
    m::EventLog log;
    std::string why;
    if (!m::parse_event_log(in, log, why)) return one_line(why);
    for (uint16_t alg : {m::ALG_SHA1, m::ALG_SHA256, m::ALG_SHA384, m::ALG_SM3_256}) {
        m::PcrBank pcrs;
        if (!m::replay_event_log(log, alg, pcrs, why)) one_line(why);
    }
    m::BootPolicy policy;
    if (m::parse_boot_policy(m::learn_boot_policy(log, m::ALG_SHA256), policy, why)) {
        m::PcrBank pcrs;
        if (m::replay_event_log(log, m::ALG_SHA256, pcrs, why) && !m::judge_boot(log, policy, pcrs).passed())
            __builtin_trap();  // a log's own policy allows it
    }
}

[[maybe_unused]] void ima_list(std::string_view in) {
    std::vector<m::ImaEntry> entries;
    std::string why;
    if (!m::parse_ima_list(in, entries, why)) return one_line(why);
    m::ImaState state;
    if (!m::ima_extend(entries, m::ALG_SHA256, state, why)) one_line(why);
    m::RuntimePolicy policy;
    if (!m::parse_runtime_policy(m::learn_runtime_policy(entries), policy, why)) one_line(why);
}

[[maybe_unused]] void policy(std::string_view in) {
    std::string why;
    m::BootPolicy boot;
    if (!m::parse_boot_policy(in, boot, why)) one_line(why);
    m::RuntimePolicy runtime;
    if (!m::parse_runtime_policy(in, runtime, why)) one_line(why);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);
    FUZZ_PARSER(in);
    return 0;
}
