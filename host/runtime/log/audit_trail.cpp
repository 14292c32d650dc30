#include "log/audit_trail.h"

namespace tb {

using nlohmann::json;

AuditTrail::AuditTrail(AuditedNode &node) : node_(node) {
    node.add_link_observer([this](const std::string &peer, bool up, const std::string &why) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            links_[peer] = up;
        }
        json fields{{"event", "peer"}, {"object", peer}, {"outcome", up ? "connected" : "disconnected"}};
        fields[up ? "address" : "reason"] = why;
        write("host", std::move(fields));
    });
}

void AuditTrail::write(const std::string &module, json fields) {
    fields["node"] = node_.name();
    {
        std::lock_guard<std::mutex> lock(mu_);
        counts_[fields.value("event", "") + " " + fields.value("outcome", "")]++;
    }
    node_.log().event(module, std::move(fields));
}

std::map<std::string, uint64_t> AuditTrail::counts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_;
}

std::map<std::string, bool> AuditTrail::links() const {
    std::lock_guard<std::mutex> lock(mu_);
    return links_;
}

}  // namespace tb
