#include "measured_judge.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "measurement.h"
#include "peer_support.h"
#include "policy_store.h"

namespace {

namespace m = peer::measure;

std::string text_of(const char *s) { return s ? s : ""; }
std::string node_text(const BYTE *node) { return peer::hex(node, 8); }

template <typename T>
T *store_find(int subtype, const char *field, const void *value) {
    DB_RECORD *e = memdb_find_first(DTYPE_TCM_BANK, subtype, field, const_cast<void *>(value));
    return e ? static_cast<T *>(e->record) : nullptr;
}

bool evidence_request_id(const BYTE road[32], BYTE id[32]) {
    record_TCM_BANK_EVIDENCE_REQUEST key{};
    std::memcpy(key.road, road, 32);
    return memdb_comp_record_uuid(&key, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_EVIDENCE_REQUEST, id) == 0;
}

// The server's copy of what it asked on a road, taken out of the store (once).
struct Asked {
    int want = 0;
    UINT32 runtime_from = 0;
    int bank = 0;
    std::string runtime_pcr;  // raw; empty for the bank's zero value
    std::string boot_policy, runtime_policy;
};

// What became of the server's record of an ask: none was made on the road, it is taken now, or
// it is there but could not be taken (the store failed). Only the first lets a quote pass
// without logs: a record the server could not take still asks for them.
enum class AskTaken { None, Taken, NotTaken };

AskTaken take_asked(const BYTE road[32], Asked &out) {
    BYTE id[32];
    if (!evidence_request_id(road, id) || !memdb_find(id, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_EVIDENCE_REQUEST))
        return AskTaken::None;
    // The road's quote request is this server's alone by now (taken before the report is
    // judged), so no other server takes its ask: a take that fails is the store's failure.
    DB_RECORD *e = memdb_take(id, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_EVIDENCE_REQUEST);
    if (!e) return AskTaken::NotTaken;
    const auto &r = *static_cast<const record_TCM_BANK_EVIDENCE_REQUEST *>(e->record);
    out.want = r.want;
    out.runtime_from = r.runtime_from;
    out.bank = r.bank;
    if (r.runtime_from > 0) out.runtime_pcr.assign(reinterpret_cast<const char *>(r.runtime_pcr), 32);
    out.boot_policy = text_of(r.boot_policy);
    out.runtime_policy = text_of(r.runtime_policy);
    return AskTaken::Taken;
}

// The quoted PCRs of a well-formed composite, by index (empty where not quoted).
m::PcrBank quoted_pcrs(const record_TCM_PIK_DESC_PCRQUOTE &q) {
    m::PcrBank pcrs;
    const BYTE *value = q.pcrComp.pcrValue;
    for (int i = 0; i < TCM_PCR_COUNT && value; i++)
        if ((q.pcrComp.select.pcrSelect[i / 8] >> (i % 8)) & 1) {
            pcrs[size_t(i)].assign(reinterpret_cast<const char *>(value), 32);
            value += 32;
        }
    return pcrs;
}

// The PCRs the boot log speaks for: those firmware and boot loader extend. The others are
// other measurers' (10 the kernel's runtime list, 11 on applications, 17 on a late launch).
constexpr int kBootPcrs = 10;

template <typename T>
T *expansion_taken(void *msg, int subtype) {
    MSG_EXPAND *x = nullptr;
    message_remove_expand(msg, DTYPE_TCM_BANK, subtype, &x);
    return x ? static_cast<T *>(x->expand) : nullptr;
}

// One judgement in progress: what the verdict and the node's record will say.
struct Judging {
    Judging(const BYTE *n, uint16_t b, const Asked &a, m::PcrBank q) : node(n), bank(b), asked(a), quoted(std::move(q)) {}
    const BYTE *node;
    uint16_t bank;
    const Asked &asked;
    m::PcrBank quoted;
    record_TCM_BANK_NODE_MEASURE state{};
    std::string boot_policy, runtime_policy, first_refused;
    std::string boot_log;  // kept once it replayed
    std::string runtime_pcr;

    int refuse(int verdict, const std::string &why) {
        print_velkerr("quote_verifier: node %s... measured evidence refused (%d): %s", node_text(node).c_str(), verdict,
                      why.c_str());
        state.verdict = verdict;
        return verdict;
    }

    // The current version of the named policy of `kind`, or null with the refusal made.
    std::shared_ptr<const m::LoadedPolicy> policy(const std::string &name, m::PolicyKind kind, int &verdict) {
        std::string why;
        std::shared_ptr<const m::LoadedPolicy> p = m::load_current_policy(name, why);
        if (p && p->kind != kind) why = std::string("it is not a ") + (kind == m::PolicyKind::Boot ? "boot" : "runtime") + " policy";
        if (p && why.empty()) return p;
        verdict = refuse(MEASURED_NO_POLICY, "policy " + name + " cannot be used: " + why);
        return nullptr;
    }

    // The boot log against the quoted PCRs, then against the boot policy. Fills `replayed` (the
    // log's PCRs in the quoted bank) when it replays.
    int judge_boot(const record_TCM_BANK_BOOT_LOG *sent, m::PcrBank &replayed) {
        int verdict = 0;
        auto policy = this->policy(asked.boot_policy, m::PolicyKind::Boot, verdict);
        if (!policy) return verdict;
        boot_policy = policy->name;
        state.boot_version = policy->version;
        // Only the quoted bank's digests are the TPM's: a policy of another bank would judge
        // digests nothing proves.
        if (policy->boot()->bank != bank)
            return refuse(MEASURED_NO_POLICY, "boot policy " + policy->name + " judges the " +
                                                  text_of(m::alg_name(policy->boot()->bank)) + " bank, the quote is of the " +
                                                  text_of(m::alg_name(bank)) + " bank");
        if (!sent || !sent->log || sent->log_size <= 0)
            return refuse(MEASURED_BOOT_NOT_REPLAYED, "the node sent no boot log");
        if (sent->log_size > TB_MAX_BOOT_LOG_BYTES)
            return refuse(MEASURED_UNREADABLE, "the boot log is " + std::to_string(sent->log_size) + " bytes, more than " +
                                                   std::to_string(TB_MAX_BOOT_LOG_BYTES));
        std::string_view bytes(reinterpret_cast<const char *>(sent->log), size_t(sent->log_size));
        m::EventLog log;
        std::string why;
        if (!m::parse_event_log(bytes, log, why)) return refuse(MEASURED_UNREADABLE, "the boot log: " + why);
        if (!m::replay_event_log(log, bank, replayed, why))
            return refuse(MEASURED_BOOT_NOT_REPLAYED, "the boot log does not replay in the " +
                                                          text_of(m::alg_name(bank)) + " bank: " + why);
        for (int i = 0; i < kBootPcrs; i++) {
            const std::string &q = quoted[size_t(i)];
            if (!q.empty() && q != replayed[size_t(i)])
                return refuse(MEASURED_BOOT_NOT_REPLAYED,
                              "the boot log replays pcr " + std::to_string(i) + " to " + m::to_hex(replayed[size_t(i)]) +
                                  ", the TPM quoted " + m::to_hex(q));
        }
        boot_log.assign(bytes);
        m::PcrBank compare;
        for (int i = 0; i < kBootPcrs; i++) compare[size_t(i)] = quoted[size_t(i)];
        m::Judgement j = m::judge_boot(log, *policy->boot(), compare);
        return boot_outcome(j, *policy);
    }

    int boot_outcome(const m::Judgement &j, const m::LoadedPolicy &policy) {
        std::string named = "boot policy " + policy.name + " version " + std::to_string(policy.version);
        switch (j.outcome) {
        case m::Outcome::Passed: state.boot_passed = 1; return 0;
        case m::Outcome::OutOfStep: return refuse(MEASURED_BOOT_NOT_REPLAYED, named + ": " + j.why);
        case m::Outcome::Malformed: return refuse(MEASURED_UNREADABLE, named + ": " + j.why);
        case m::Outcome::NotAllowed: break;
        }
        first_refused = "boot entry " + std::to_string(j.index) + " (pcr " + std::to_string(j.pcr) + ", " +
                        m::event_type_name(j.event_type) + ", " + j.digest_hex + ")";
        return refuse(MEASURED_BOOT_NOT_ALLOWED, first_refused + " is allowed by no rule of " + named +
                                                     (j.why.empty() ? "" : ": " + j.why));
    }

    // The runtime entries after the server's count, replayed onto its PCR 10 and judged.
    int judge_runtime(const record_TCM_BANK_RUNTIME_LIST *sent, const m::PcrBank &boot_pcrs) {
        int verdict = 0;
        auto policy = this->policy(asked.runtime_policy, m::PolicyKind::Runtime, verdict);
        if (!policy) return verdict;
        runtime_policy = policy->name;
        state.runtime_version = policy->version;
        if (quoted[10].empty()) return refuse(MEASURED_NO_POLICY, "the quote does not select pcr 10, the runtime list's");
        if (!sent || sent->list_size < 0 || (sent->list_size > 0 && !sent->list))
            return out_of_step("the node sent no runtime list");
        if (sent->list_size > TB_MAX_RUNTIME_LIST_BYTES)
            return refuse(MEASURED_UNREADABLE, "the runtime list is " + std::to_string(sent->list_size) +
                                                   " bytes, more than " + std::to_string(TB_MAX_RUNTIME_LIST_BYTES));
        std::string_view bytes(reinterpret_cast<const char *>(sent->list), size_t(sent->list_size));
        std::vector<m::ImaEntry> entries;
        std::string why;
        if (!m::parse_ima_counted(bytes, sent->count, entries, why))
            return refuse(MEASURED_UNREADABLE, "the runtime list: " + why);
        // Counted from the server's own state; a state of another bank starts again.
        m::ImaState before;
        if (asked.bank == bank) {
            before.count = asked.runtime_from;
            before.pcr10 = asked.runtime_pcr;
        }
        if (before.count != sent->from) {
            if (sent->from != 0 || !rebooted_since_judged())
                return out_of_step("the node sent the entries after " + std::to_string(sent->from) +
                                   ", the server asked after " + std::to_string(before.count));
            // A list that began again with the TPM: whole, it must still replay to PCR 10.
            printf("quote_verifier: node %s... rebooted since its logs were last judged: its runtime list is "
                   "taken from the start\n", node_text(node).c_str());
            before = m::ImaState{};
        }
        m::ImaState after;
        m::Judgement j = m::judge_runtime(entries, before, bank, quoted[10], *policy->runtime(), &boot_pcrs, after);
        std::string named = "runtime policy " + policy->name + " version " + std::to_string(policy->version);
        switch (j.outcome) {
        case m::Outcome::Passed:
            state.runtime_passed = 1;
            state.runtime_count = uint32_t(after.count);
            runtime_pcr = after.pcr10;
            printf("quote_verifier: node %s... runtime list: %zu new entries, %u in all, pass %s\n",
                   node_text(node).c_str(), entries.size(), unsigned(after.count), named.c_str());
            return 0;
        case m::Outcome::OutOfStep: return out_of_step(j.why);
        case m::Outcome::Malformed: return refuse(MEASURED_UNREADABLE, named + ": " + j.why);
        case m::Outcome::NotAllowed: break;
        }
        first_refused = "runtime entry " + std::to_string(j.index) + " (" + j.path + ", " + j.digest_hex + ")";
        return refuse(MEASURED_RUNTIME_NOT_ALLOWED, first_refused + " is allowed by no rule of " + named +
                                                        (j.why.empty() ? "" : ": " + j.why));
    }

    // True when the node's TPM showed a reboot (its quotes' reset or restart count changed, the
    // verifier's clock record) since its logs were last judged.
    bool rebooted_since_judged() const {
        auto *clock = store_find<record_TCM_BANK_NODE_CLOCK>(SUBTYPE_TCM_BANK_NODE_CLOCK, "node_uuid", node);
        auto *last = store_find<record_TCM_BANK_NODE_MEASURE>(SUBTYPE_TCM_BANK_NODE_MEASURE, "node_uuid", node);
        return clock && last && clock->last_reboot != 0 && int32_t(clock->last_reboot - last->at) >= 0;
    }

    // The list does not follow the server's count to the quoted PCR 10: the next quote asks for
    // it from the start.
    int out_of_step(const std::string &why) {
        state.runtime_count = 0;
        runtime_pcr.clear();
        return refuse(MEASURED_RUNTIME_OUT_OF_STEP,
                      "the runtime list is out of step with pcr 10 (" + why + "): asked from the start next time");
    }
};

void digest_into(std::string_view bytes, BYTE out[32]) {
    std::string d = m::hash(m::ALG_SHA256, bytes);
    if (d.size() == 32) std::memcpy(out, d.data(), 32);
}

// The node's record after a judgement: a failing runtime list keeps the count it had (its
// entries are judged again until they pass, or the list restarts when out of step).
bool store_state(Judging &j, const BYTE nonce[32]) {
    record_TCM_BANK_NODE_MEASURE &s = j.state;
    std::memcpy(s.node_uuid, j.node, 32);
    std::memcpy(s.nonce, nonce, 32);
    s.bank = j.bank;
    s.at = uint32_t(std::time(nullptr));
    std::memset(s.runtime_pcr, 0, 32);
    if (j.runtime_pcr.size() == 32) std::memcpy(s.runtime_pcr, j.runtime_pcr.data(), 32);
    s.boot_policy = const_cast<char *>(j.boot_policy.c_str());
    s.runtime_policy = const_cast<char *>(j.runtime_policy.c_str());
    s.first_refused = const_cast<char *>(j.first_refused.c_str());
    auto *old = store_find<record_TCM_BANK_NODE_MEASURE>(SUBTYPE_TCM_BANK_NODE_MEASURE, "node_uuid", j.node);
    std::string kept;
    if (!j.boot_log.empty()) kept = j.boot_log;
    else if (old && old->boot_log && old->log_size > 0) kept.assign(reinterpret_cast<const char *>(old->boot_log), size_t(old->log_size));
    s.log_size = int(kept.size());
    s.boot_log = reinterpret_cast<BYTE *>(kept.data());
    return memdb_store(&s, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_MEASURE, nullptr) != nullptr;
}

}  // namespace

bool evidence_to_ask(const BYTE road[32], const BYTE node[32], UINT32 deadline, EvidenceAsk &out) {
    auto *named = store_find<record_TCM_BANK_NODE_POLICY>(SUBTYPE_TCM_BANK_NODE_POLICY, "node_uuid", node);
    if (!named) return false;
    out.boot = text_of(named->boot_policy);
    out.runtime = text_of(named->runtime_policy);
    int want = (out.boot.empty() ? 0 : EVIDENCE_BOOT_LOG) | (out.runtime.empty() ? 0 : EVIDENCE_RUNTIME_LIST);
    if (!want) return false;
    record_TCM_BANK_EVIDENCE_REQUEST &asked = out.asked;
    asked = {};
    std::memcpy(asked.road, road, 32);
    std::memcpy(asked.node_uuid, node, 32);
    asked.want = want;
    asked.deadline = deadline;
    asked.boot_policy = const_cast<char *>(out.boot.c_str());
    asked.runtime_policy = const_cast<char *>(out.runtime.c_str());
    if (auto *state = store_find<record_TCM_BANK_NODE_MEASURE>(SUBTYPE_TCM_BANK_NODE_MEASURE, "node_uuid", node)) {
        asked.runtime_from = state->runtime_count;
        asked.bank = state->bank;
        std::memcpy(asked.runtime_pcr, state->runtime_pcr, 32);
    }
    return true;
}

bool attach_ask(void *msg, const EvidenceAsk &a) {
    record_TCM_BANK_EVIDENCE_ASK ask{a.asked.want, a.asked.runtime_from};
    return message_add_expand_data(msg, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_EVIDENCE_ASK, &ask) >= 0;
}

bool ask_for_evidence(void *msg, const BYTE road[32], const BYTE node[32], UINT32 deadline) {
    EvidenceAsk a;
    if (!evidence_to_ask(road, node, deadline, a)) return true;
    if (!memdb_store(&a.asked, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_EVIDENCE_REQUEST, nullptr)) return false;
    return attach_ask(msg, a);
}

int judge_evidence(void *msg, const record_TCM_BANK_QUOTE_REQUEST &request, const record_TCM_PIK_DESC_PCRQUOTE &q,
                   uint16_t bank, bool quote_verified) {
    auto *boot = expansion_taken<record_TCM_BANK_BOOT_LOG>(msg, SUBTYPE_TCM_BANK_BOOT_LOG);
    auto *runtime = expansion_taken<record_TCM_BANK_RUNTIME_LIST>(msg, SUBTYPE_TCM_BANK_RUNTIME_LIST);
    Asked asked;
    AskTaken taken = take_asked(request.road, asked);
    if (!quote_verified || taken == AskTaken::None) return 0;
    if (taken == AskTaken::NotTaken) {
        print_velkerr("quote_verifier: node %s...: what the server asked of its logs could not be taken from the "
                      "store: not recorded", node_text(request.node_uuid).c_str());
        return PCR_VERDICT_NOT_RECORDED;
    }
    // The node and the nonce are the request's: a verified quote names the same, but what the
    // server keeps of a node rests on its own record, never on what a report says.
    Judging j{request.node_uuid, bank, asked, quoted_pcrs(q)};
    // What the logs were, for the evidence log: their digests, whatever their judgement.
    if (boot && boot->log && boot->log_size > 0)
        digest_into(std::string_view(reinterpret_cast<const char *>(boot->log), size_t(boot->log_size)), j.state.boot_log_digest);
    if (runtime && runtime->list && runtime->list_size > 0)
        digest_into(std::string_view(reinterpret_cast<const char *>(runtime->list), size_t(runtime->list_size)),
                    j.state.runtime_digest);
    // The runtime count stays where it was unless the list passes or is out of step.
    j.state.runtime_count = asked.bank == bank ? asked.runtime_from : 0;
    if (j.state.runtime_count) j.runtime_pcr = asked.runtime_pcr;
    m::PcrBank replayed;
    int verdict = 0;
    if (asked.want & EVIDENCE_BOOT_LOG) verdict = j.judge_boot(boot, replayed);
    if (!verdict && (asked.want & EVIDENCE_RUNTIME_LIST)) {
        // boot_aggregate is over the boot PCRs: as quoted where they were, as the log gives the rest.
        m::PcrBank boot_pcrs = replayed;
        for (int i = 0; i < kBootPcrs; i++) {
            if (!j.quoted[size_t(i)].empty()) boot_pcrs[size_t(i)] = j.quoted[size_t(i)];
            if (boot_pcrs[size_t(i)].empty()) boot_pcrs[size_t(i)].assign(m::digest_size(bank), '\0');
        }
        verdict = j.judge_runtime(runtime, boot_pcrs);
    }
    if (!verdict && (asked.want & EVIDENCE_BOOT_LOG))
        printf("quote_verifier: node %s... boot log replays to the quoted pcrs and passes boot policy %s version %d\n",
               node_text(j.node).c_str(), j.boot_policy.c_str(), j.state.boot_version);
    j.state.verdict = verdict;
    if (!store_state(j, request.nonce)) {
        print_velkerr("quote_verifier: node %s...: its measured state could not be stored: not recorded",
                      node_text(j.node).c_str());
        return PCR_VERDICT_NOT_RECORDED;
    }
    return verdict;
}

void sweep_evidence_requests(UINT32 now) {
    std::vector<std::array<BYTE, 32>> gone;
    for (auto *r = static_cast<record_TCM_BANK_EVIDENCE_REQUEST *>(
             memdb_get_first_record(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_EVIDENCE_REQUEST));
         r; r = static_cast<record_TCM_BANK_EVIDENCE_REQUEST *>(
                memdb_get_next_record(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_EVIDENCE_REQUEST))) {
        std::array<BYTE, 32> id;
        if (int32_t(now - r->deadline) > 0 && evidence_request_id(r->road, id.data())) gone.push_back(id);
    }
    for (const auto &id : gone) memdb_take(id.data(), DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_EVIDENCE_REQUEST);
}
