// revocation_watch: a client's side of revocation (docs/attestation.md). At start it subscribes
// to the server's revocation notices (a record_TRUST_EVENT_SUBSCRIBER without reference, route
// "revocation-subscribe"; it waits in the send queue until the server is connected). A notice
// (the command "revocation", "revoked" or "reinstated", with the revocation attached) is
// printed and kept in the node's store while the node stays revoked. Standing as the first step
// of a route the client begins toward a target node, it refuses every road toward a revoked
// node: the message goes no further, with an error line.
// para: {"subscribe": true}
#include <cstring>
#include <string>

#include <module_frame.h>
#include <record_kinds.h>

#include "peer_support.h"
#include "trust_standing.h"

namespace {

bool subscribe = true;

std::string short_hex(const BYTE *p) { return peer::hex(p, 8); }

void send_subscription(void *sub_proc) {
    auto s = static_cast<record_TRUST_EVENT_SUBSCRIBER *>(Talloc0(sizeof(record_TRUST_EVENT_SUBSCRIBER)));
    void *msg = s ? message_create(DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_SUBSCRIBER, nullptr) : nullptr;
    if (!msg) return;
    message_add_record(msg, s);  // the server takes the address from the connection
    printf("revocation_watch: subscribing to revocation notices\n");
    ex_module_sendmsg(sub_proc, msg);
}

DB_RECORD *revocation_of(const BYTE *address) {
    return memdb_find_first(DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_REVOCATION, "address", address);
}

// A notice from the server: kept while the node is revoked, dropped once it is reinstated.
int on_notice(void *sub_proc, void *msg, const record_GENERAL_RETURN_STRING &cmd) {
    MSG_EXPAND *x = nullptr;
    message_get_define_expand(msg, &x, DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_REVOCATION);
    auto r = x ? static_cast<record_TRUST_EVENT_REVOCATION *>(x->expand) : nullptr;
    if (!r) return TB_EINVAL;
    bool revoked = cmd.return_value && Strcmp(cmd.return_value, "revoked") == 0;
    if (revoked) {
        printf("revocation_watch: node %s... is revoked: it is %s (last verdict %d); no new roads toward it\n",
               short_hex(r->node_uuid).c_str(), peer::standing_name(peer::Standing(r->standing)), r->last_verdict);
        print_velkaudit("revocation_watch: node %s... (address %s...) revoked by the server: %s, last verdict %d",
                        short_hex(r->node_uuid).c_str(), short_hex(r->address).c_str(),
                        peer::standing_name(peer::Standing(r->standing)), r->last_verdict);
        if (!memdb_store(r, DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_REVOCATION, nullptr))
            print_velkerr("revocation_watch: the revocation of node %s... could not be stored",
                          short_hex(r->node_uuid).c_str());
    } else if (DB_RECORD *kept = revocation_of(r->address)) {
        printf("revocation_watch: node %s... is reinstated\n", short_hex(r->node_uuid).c_str());
        print_velkaudit("revocation_watch: node %s... reinstated by the server", short_hex(r->node_uuid).c_str());
        memdb_take(kept->head.uuid, DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_REVOCATION);
    }
    return ex_module_sendmsg(sub_proc, msg);
}

// Every other message: a road toward a revoked node stops here.
int guard(void *sub_proc, void *msg) {
    BYTE target[32];
    if (message_get_target(msg, target) == 0)
        if (DB_RECORD *kept = revocation_of(target)) {
            auto r = static_cast<record_TRUST_EVENT_REVOCATION *>(kept->record);
            print_velkerr("revocation_watch: a road toward node %s... refused: the node is revoked (%s, last verdict %d)",
                          short_hex(r->node_uuid).c_str(), peer::standing_name(peer::Standing(r->standing)),
                          r->last_verdict);
            return TB_EINVAL;
        }
    return ex_module_sendmsg(sub_proc, msg);
}

int on_command(void *sub_proc, void *msg) {
    record_GENERAL_RETURN_STRING *cmd = nullptr;
    message_get_record(msg, reinterpret_cast<void **>(&cmd), 0);
    if (cmd && cmd->name && Strcmp(cmd->name, "revocation") == 0) return on_notice(sub_proc, msg, *cmd);
    return guard(sub_proc, msg);
}

const struct frame_rule rules[] = {{DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, on_command}};
const struct frame_table table = {.unregistered = FRAME_DROP,
                                  FRAME_RULES(rules),
                                  .no_match = FRAME_HANDLER,
                                  .fallback_line = nullptr,
                                  .fallback_handler = guard};

}  // namespace

extern "C" {

TB_EXPORT int revocation_watch_init(void *, void *para) {
    nlohmann::json p = peer::para_of(para);
    if (!peer::para_known(p, "revocation_watch", {"subscribe"})) return TB_EINVAL;
    if (p.contains("subscribe") && !p["subscribe"].is_boolean()) {
        print_velkerr("revocation_watch: para field 'subscribe': expected true or false");
        return TB_EINVAL;
    }
    subscribe = p.value("subscribe", true);
    return 0;
}

TB_EXPORT int revocation_watch_start(void *sub_proc, void *) {
    if (subscribe) send_subscription(sub_proc);
    return module_frame_run(sub_proc, &table);
}

}  // extern "C"
