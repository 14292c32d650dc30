// revocation: what the server does when a node stops standing well (docs/attestation.md).
// It takes the standing changes attest_registry announces (13136, 1, on the route
// "node-standing") and, for a node that turns failing or stale (or whose key the operator
// revoked):
// - signs its users off: every account bound to the node's address loses its binding
//   (`proc_uuid` cleared, `curr_state` 0), so that their next request is refused as not signed
//   on; nobody is bound again when the node stands well again;
// - keeps the revocation (13136, 2, one per node) and writes an audit line;
// - tells every subscribed node (13136, 3) with a notice of its own, the command
//   "revocation" ("revoked@NODE" or "reinstated@NODE") carrying the revocation, on the route
//   "revocation-notice" to that node;
// and passes the change on with the revocation attached, for the steps after it (webhooks).
// A node subscribes by sending a record_TRUST_EVENT_SUBSCRIBER (route "revocation-subscribe");
// its address is the peer's authenticated identity, never what the record says.
// para: {"max_subscribers": 4096}
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <module_frame.h>
#include <record_kinds.h>

#include "peer_support.h"
#include "trust_standing.h"

namespace {

long long max_subscribers = 4096;
// Accounts one revocation signs off at most: the store is walked again on the next.
constexpr int kMaxSignOffs = 100000;

uint32_t now_s() { return uint32_t(std::time(nullptr)); }
std::string short_hex(const BYTE *p) { return peer::hex(p, 8); }
bool is_zero(const BYTE *p) { return std::memcmp(p, EMPTY_UUID, 32) == 0; }

bool is_bad(int standing) {
    return standing == int(peer::Standing::Failing) || standing == int(peer::Standing::Stale);
}
const char *standing_text(int standing) { return peer::standing_name(peer::Standing(standing)); }

// Ends the binding of every account bound to `address`; gives how many.
int sign_off(const BYTE *address, const char *why) {
    if (is_zero(address)) return 0;  // an unbound account holds zeros: no node is named so
    int count = 0;
    for (; count < kMaxSignOffs; count++) {
        DB_RECORD *e = memdb_find_first(DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_SERVER_STATE, "proc_uuid", address);
        if (!e) break;
        auto account = static_cast<record_USER_DEFINE_SERVER_STATE *>(e->record);
        std::memset(account->proc_uuid, 0, 32);
        account->curr_state = 0;
        if (memdb_store_record(e) != 0) {
            print_velkerr("revocation: user %s could not be signed off: the store failed",
                          account->user_name ? account->user_name : "");
            break;
        }
        print_velkaudit("revocation: user %s signed off: node %s... is %s", account->user_name ? account->user_name : "",
                        short_hex(address).c_str(), why);
    }
    return count;
}

std::vector<record_TRUST_EVENT_SUBSCRIBER> subscribers() {
    std::vector<record_TRUST_EVENT_SUBSCRIBER> all;
    for (auto s = static_cast<record_TRUST_EVENT_SUBSCRIBER *>(
             memdb_get_first_record(DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_SUBSCRIBER));
         s; s = static_cast<record_TRUST_EVENT_SUBSCRIBER *>(
                memdb_get_next_record(DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_SUBSCRIBER)))
        all.push_back(*s);
    return all;
}

// One notice to one subscriber: a road of its own toward that node. Gives whether it went.
bool send_notice(void *sub_proc, const record_TRUST_EVENT_REVOCATION &r, const BYTE *to, bool revoked) {
    auto cmd = static_cast<record_GENERAL_RETURN_STRING *>(Talloc0(sizeof(record_GENERAL_RETURN_STRING)));
    auto copy = static_cast<record_TRUST_EVENT_REVOCATION *>(Talloc0(sizeof r));
    void *msg = cmd && copy ? message_create(DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, nullptr) : nullptr;
    if (!msg) return false;
    *copy = r;
    cmd->name = dup_str("revocation", 0);
    std::string text = std::string(revoked ? "revoked" : "reinstated") + "@" + peer::hex(to, 32);
    cmd->return_value = dup_str(text.c_str(), 0);
    if (message_add_record(msg, cmd) < 0 ||
        message_add_expand_data(msg, DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_REVOCATION, copy) < 0)
        return false;
    return ex_module_sendmsg(sub_proc, msg) >= 0;
}

// Tells every subscriber but the node itself; gives how many were sent a notice.
int notify(void *sub_proc, const record_TRUST_EVENT_REVOCATION &r, bool revoked) {
    int told = 0;
    for (const record_TRUST_EVENT_SUBSCRIBER &s : subscribers())
        if (std::memcmp(s.address, r.address, 32) != 0 && send_notice(sub_proc, r, s.address, revoked)) told++;
    return told;
}

record_TRUST_EVENT_REVOCATION revocation_of(const record_TRUST_EVENT_STANDING &e) {
    record_TRUST_EVENT_REVOCATION r{};
    std::memcpy(r.node_uuid, e.node_uuid, 32);
    std::memcpy(r.address, e.address, 32);
    r.at = e.at;
    r.standing = e.standing;
    r.last_verdict = e.last_verdict;
    r.cause = e.cause;
    return r;
}

// A node that stands badly: its users go, the revocation is kept, the subscribers learn it.
void revoke(void *sub_proc, void *msg, const record_TRUST_EVENT_STANDING &e) {
    record_TRUST_EVENT_REVOCATION r = revocation_of(e);
    std::string why = std::string(standing_text(e.standing)) + " (last verdict " + std::to_string(e.last_verdict) + ")";
    r.signed_off = sign_off(e.address, why.c_str());
    if (!memdb_store(&r, DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_REVOCATION, nullptr))
        print_velkerr("revocation: the revocation of node %s... could not be stored", short_hex(e.node_uuid).c_str());
    int told = notify(sub_proc, r, true);
    print_velkaudit("revocation: node %s... revoked: %s%s; %d account(s) signed off, %d node(s) told",
                    short_hex(e.node_uuid).c_str(), why.c_str(), e.cause == CAUSE_OPERATOR ? " by the operator" : "",
                    r.signed_off, told);
    auto attached = static_cast<record_TRUST_EVENT_REVOCATION *>(Talloc0(sizeof r));
    if (attached) {
        *attached = r;
        message_add_expand_data(msg, DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_REVOCATION, attached);
    }
}

// A revoked node that stands well again: the subscribers may trust it again; nobody is
// signed on again by this.
void reinstate(void *sub_proc, const record_TRUST_EVENT_STANDING &e) {
    DB_RECORD *kept = memdb_find_first(DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_REVOCATION, "node_uuid", e.node_uuid);
    if (!kept || !memdb_take(kept->head.uuid, DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_REVOCATION)) return;
    record_TRUST_EVENT_REVOCATION r = revocation_of(e);
    int told = notify(sub_proc, r, false);
    print_velkaudit("revocation: node %s... stands good again; %d node(s) told; its users sign on anew",
                    short_hex(e.node_uuid).c_str(), told);
}

int on_standing(void *sub_proc, void *msg) {
    record_TRUST_EVENT_STANDING *e = nullptr;
    message_get_record(msg, reinterpret_cast<void **>(&e), 0);
    if (!e) return TB_EINVAL;
    if (is_bad(e->standing)) revoke(sub_proc, msg, *e);
    else if (e->standing == int(peer::Standing::Good)) reinstate(sub_proc, *e);
    return ex_module_sendmsg(sub_proc, msg);
}

size_t subscriber_count() {
    size_t n = 0;
    for (auto s = memdb_get_first_record(DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_SUBSCRIBER); s;
         s = memdb_get_next_record(DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_SUBSCRIBER))
        n++;
    return n;
}

int on_subscribe(void *sub_proc, void *msg) {
    const BYTE *sender = message_get_sender(msg);
    if (!sender || is_zero(sender)) return TB_EINVAL;
    record_TRUST_EVENT_SUBSCRIBER s{};
    std::memcpy(s.address, sender, 32);
    s.since = now_s();
    bool known = memdb_find_first(DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_SUBSCRIBER, "address", sender) != nullptr;
    if (!known && subscriber_count() >= size_t(max_subscribers)) {
        print_velkerr("revocation: node %s... may not subscribe: %lld nodes do", short_hex(sender).c_str(),
                      max_subscribers);
        return TB_EINVAL;
    }
    if (!memdb_store(&s, DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_SUBSCRIBER, nullptr)) return TB_EINVAL;
    if (!known) print_velkaudit("revocation: node %s... subscribes to revocation notices", short_hex(sender).c_str());
    return ex_module_sendmsg(sub_proc, msg);
}

const struct frame_rule rules[] = {
    {DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_STANDING, on_standing},
    {DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_SUBSCRIBER, on_subscribe},
};
const struct frame_table table = PEER_FRAME_TABLE(rules);

}  // namespace

extern "C" {

TB_EXPORT int revocation_init(void *, void *para) {
    nlohmann::json p = peer::para_of(para);
    if (!peer::para_known(p, "revocation", {"max_subscribers"}) ||
        !peer::para_integer(p, "revocation", "max_subscribers", 1, 1 << 20, 4096, max_subscribers))
        return TB_EINVAL;
    return 0;
}

FRAME_START(revocation, table)

}  // extern "C"
