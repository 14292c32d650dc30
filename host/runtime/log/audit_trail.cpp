/*
 * Adds the node's name to audit events, passes them to its Logger, and tracks which peers are
 * connected through an observer it registers when built.
 */
#include "log/audit_trail.h"

namespace tb {

using nlohmann::json;

AuditTrail::AuditTrail(AuditedNode &node) : node_(node) {
    // The observer captures `this`, so the trail must live as long as the node can report link
    // changes.
    node.add_link_observer([this](const std::string &peer, bool up, const std::string &why) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            links_[peer] = up;
        }
        json fields{{"event", "peer"}, {"object", peer}, {"outcome", up ? "connected" : "disconnected"}};
        // The same text is the peer's address when the link comes up and the reason when it goes
        // down.
        fields[up ? "address" : "reason"] = why;
        write("host", std::move(fields));
    });
}

void AuditTrail::write(const std::string &module, json fields) {
    fields["node"] = node_.name();
    node_.log().event(module, fields);
}

void AuditTrail::write(std::string_view module, std::string_view event, std::string_view outcome, const char *user,
                       std::string_view fields_json) {
    node_.log().event(module, event, outcome, user, fields_json, node_.name());
}

// The log counts them as it writes them, off the writers' threads.
std::map<std::string, uint64_t> AuditTrail::counts() const { return node_.log().event_counts(); }

std::map<std::string, bool> AuditTrail::links() const {
    std::lock_guard<std::mutex> lock(mu_);
    return links_;
}

}  // namespace tb
