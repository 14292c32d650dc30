// webhook: tells an operator's tooling of every standing change and revocation
// (docs/attestation.md, "Webhooks"). It stands on the route "node-standing" after revocation:
// each change becomes a JSON event (and a revocation a second one), numbered in one sequence
// per server, signed with HMAC-SHA256 under the key in the file the para names, and written
// to each target's queue on disk before the message moves on. The module's own loop delivers
// them, oldest first, one POST at a time per target, with back-off between failures; what is
// queued survives a restart. A full queue drops the new event and counts it.
// para: {"targets": [{"url": "https://...", "ca_file": "ca.pem"} | {"url": "http://127.0.0.1:PORT/..."}],
//        "hmac_key": "webhook.key", "queue": "webhooks", "max_queue": 10000,
//        "retry_min_ms": 500, "retry_max_ms": 60000, "timeout_ms": 5000}
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <curl/curl.h>

#include <module_frame.h>
#include <record_kinds.h>

#include "delivery_queue.h"
#include "http_post.h"
#include "peer_support.h"
#include "trust_standing.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Settings {
    std::string hmac_key;
    std::string queue_dir;
    long long max_queue = 10000, retry_min_ms = 500, retry_max_ms = 60000, timeout_ms = 5000;
} settings;

struct Destination {
    webhook::Target target;
    webhook::DeliveryQueue queue;
    Clock::time_point due{};
    long long backoff_ms = 0;
    unsigned long long dropped = 0;
    unsigned long long failures = 0;  // in a row
};
std::vector<Destination> destinations;
uint64_t last_seq = 0;

std::string hex(const unsigned char *p, size_t n) { return peer::hex(p, n); }

std::string signature(const std::string &body) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(EVP_sha256(), settings.hmac_key.data(), int(settings.hmac_key.size()),
         reinterpret_cast<const unsigned char *>(body.data()), body.size(), mac, &len);
    return "sha256=" + hex(mac, len);
}

const char *standing_text(int s) { return peer::standing_name(peer::Standing(s)); }
const char *cause_text(int c) { return c == CAUSE_OPERATOR ? "operator" : c == CAUSE_STALE ? "stale" : "verdict"; }

json event_json(const char *type, const record_TRUST_EVENT_STANDING &e) {
    BYTE self[32] = {};
    proc_share_data_getvalue("uuid", self);
    return json{{"type", type},
                {"server", hex(self, 32)},
                {"node_uuid", hex(e.node_uuid, 32)},
                {"address", hex(e.address, 32)},
                {"at", e.at},
                {"standing", standing_text(e.standing)},
                {"was", standing_text(e.was)},
                {"last_verdict", e.last_verdict},
                {"failures", e.failures},
                {"cause", cause_text(e.cause)}};
}

// Numbers the event and queues it for every target; the number is on disk first, so that none
// is given twice.
void queue_event(json event) {
    if (destinations.empty()) return;
    std::string why;
    uint64_t seq = last_seq + 1;
    if (!webhook::write_durably(settings.queue_dir + "/seq", std::to_string(seq) + "\n")) {
        print_velkerr("webhook: the event sequence could not be written to %s/seq: event not queued",
                      settings.queue_dir.c_str());
        return;
    }
    last_seq = seq;
    event["seq"] = seq;
    std::string body = event.dump();
    for (Destination &d : destinations) {
        if (d.queue.push(seq, body, why)) continue;
        d.dropped++;
        print_velkerr("webhook: event %llu for %s dropped: %s (%llu dropped so far)", (unsigned long long)seq,
                      d.target.url.c_str(), why.c_str(), d.dropped);
    }
}

int on_standing(void *sub_proc, void *msg) {
    record_TRUST_EVENT_STANDING *e = nullptr;
    message_get_record(msg, reinterpret_cast<void **>(&e), 0);
    if (!e) return TB_EINVAL;
    queue_event(event_json("standing", *e));
    MSG_EXPAND *x = nullptr;
    message_get_define_expand(msg, &x, DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_REVOCATION);
    if (auto r = x ? static_cast<record_TRUST_EVENT_REVOCATION *>(x->expand) : nullptr) {
        json j = event_json("revocation", *e);
        j["signed_off"] = int(r->signed_off);
        queue_event(j);
    }
    return ex_module_sendmsg(sub_proc, msg);
}

uint64_t seq_of(const std::string &body) {
    json j = json::parse(body, nullptr, false);
    return j.is_object() ? j.value("seq", uint64_t(0)) : 0;
}

// One delivery attempt for each target whose oldest event is due. Gives when to try next
// (max() when nothing waits).
Clock::time_point deliver_due() {
    auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (Destination &d : destinations) {
        if (d.queue.empty()) continue;
        if (d.due <= now) {
            std::string body, why;
            if (!d.queue.front(body)) {
                print_velkerr("webhook: a queued event for %s cannot be read: skipped", d.target.url.c_str());
                d.queue.pop();
            } else if (webhook::post(d.target, body,
                                     {"X-Trustbus-Signature: " + signature(body),
                                      "X-Trustbus-Seq: " + std::to_string(seq_of(body))},
                                     long(settings.timeout_ms), why)) {
                d.queue.pop();
                if (d.failures) printf("webhook: %s delivered again after %llu failures\n", d.target.url.c_str(), d.failures);
                d.failures = 0;
                d.backoff_ms = 0;
            } else {
                d.backoff_ms = std::clamp(d.backoff_ms * 2, settings.retry_min_ms, settings.retry_max_ms);
                d.due = Clock::now() + std::chrono::milliseconds(d.backoff_ms);
                // A receiver that stays down is named once, and again every hundredth try.
                if (d.failures++ % 100 == 0)
                    print_velkerr("webhook: delivery to %s failed: %s; %zu event(s) wait, next try in %lld ms",
                                  d.target.url.c_str(), why.c_str(), d.queue.size(), d.backoff_ms);
            }
        }
        if (!d.queue.empty()) next = std::min(next, d.due);
    }
    return next;
}

const struct frame_rule rules[] = {{DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_STANDING, on_standing}};
const struct frame_table table = PEER_FRAME_TABLE(rules);

bool read_key(const std::string &path, std::string &key) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    key = s.str();
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    if (!in || key.size() < 16) {
        print_velkerr("webhook: the HMAC key file %s is missing or holds fewer than 16 bytes", path.c_str());
        return false;
    }
    return true;
}

bool read_targets(const json &p) {
    if (p.contains("targets") && !p["targets"].is_array()) {
        print_velkerr("webhook: para field 'targets': expected an array of {\"url\", \"ca_file\"}");
        return false;
    }
    if (!p.contains("targets")) return true;
    destinations = std::vector<Destination>(p["targets"].size());
    for (size_t i = 0; i < destinations.size(); i++) {
        const json &t = p["targets"][i];
        std::string why;
        if (!t.is_object() || !t.contains("url") || !t["url"].is_string() ||
            (t.contains("ca_file") && !t["ca_file"].is_string()) ||
            !peer::para_known(t, "webhook", {"url", "ca_file"})) {
            print_velkerr("webhook: para field 'targets[%zu]': expected {\"url\": TEXT, \"ca_file\": TEXT}", i);
            return false;
        }
        Destination &d = destinations[i];
        d.target.url = t["url"];
        if (t.contains("ca_file")) d.target.ca_file = peer::para_path(json{{"base_dir", p.value("base_dir", ".")},
                                                                             {"f", t["ca_file"]}},
                                                                        "f", "");
        if (!webhook::target_allowed(d.target, why)) {
            print_velkerr("webhook: para field 'targets[%zu]': %s", i, why.c_str());
            return false;
        }
        // One folder per URL, so that a target keeps its queue when the list is reordered.
        BYTE digest[32];
        calculate_context_sm3(reinterpret_cast<const BYTE *>(d.target.url.data()), int(d.target.url.size()), digest);
        if (!d.queue.open(settings.queue_dir + "/" + hex(digest, 8), size_t(settings.max_queue), why)) {
            print_velkerr("webhook: %s", why.c_str());
            return false;
        }
        last_seq = std::max(last_seq, d.queue.last_seq());
    }
    return true;
}

}  // namespace

extern "C" {

TB_EXPORT int webhook_init(void *, void *para) {
    json p = peer::para_of(para);
    if (!peer::para_known(p, "webhook",
                          {"targets", "hmac_key", "queue", "max_queue", "retry_min_ms", "retry_max_ms", "timeout_ms"}) ||
        !peer::para_integer(p, "webhook", "max_queue", 1, 1 << 24, 10000, settings.max_queue) ||
        !peer::para_integer(p, "webhook", "retry_min_ms", 1, 3600000, 500, settings.retry_min_ms) ||
        !peer::para_integer(p, "webhook", "retry_max_ms", 1, 86400000, 60000, settings.retry_max_ms) ||
        !peer::para_integer(p, "webhook", "timeout_ms", 100, 600000, 5000, settings.timeout_ms))
        return TB_EINVAL;
    if (settings.retry_max_ms < settings.retry_min_ms) {
        print_velkerr("webhook: para field 'retry_max_ms': less than retry_min_ms");
        return TB_EINVAL;
    }
    // Without targets the module only passes the changes on (a node configured for webhooks later).
    bool targets = p.contains("targets") && p["targets"].is_array() && !p["targets"].empty();
    if (targets && !p.contains("hmac_key")) {
        print_velkerr("webhook: para field 'hmac_key': the file of the HMAC key is required with targets");
        return TB_EINVAL;
    }
    if (targets && !read_key(peer::para_path(p, "hmac_key", ""), settings.hmac_key)) return TB_EINVAL;
    settings.queue_dir = peer::para_path(p, "queue", "webhooks");
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK || !read_targets(p)) return TB_EINVAL;
    if (!targets) return 0;
    std::ifstream seq(settings.queue_dir + "/seq");
    uint64_t stored = 0;
    if (seq >> stored) last_seq = std::max(last_seq, stored);
    return 0;
}

// The frame's loop, with the deliveries between receives: a receive waits until the next
// delivery is due (or for good when nothing waits); one attempt per due target follows every
// receive and deadline, so that new events reach the disk between deliveries.
TB_EXPORT int webhook_start(void *sub_proc, void *) {
    Clock::time_point next = Clock::now();
    for (;;) {
        void *msg = nullptr;
        int rc = peer::receive_until<Clock>(sub_proc, &msg, next);
        if (rc >= 0 && msg) module_frame_dispatch(sub_proc, msg, &table);
        next = deliver_due();
    }
    return 0;
}

}  // extern "C"
