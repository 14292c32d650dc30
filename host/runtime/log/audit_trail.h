// The node's audit events (docs/operator.md, "Audit events"): each module writes what it
// decided (tb_audit: sign-ons, access decisions, quote verdicts, enrollments), and the node
// writes its peer links' changes. The trail knows no module, kind or outcome: it writes the
// lines and the journal entries and counts each event by its outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "log/log.h"

namespace tb {

// What the audit trail needs of the node it writes for; the node implements it.
class AuditedNode {
public:
    using LinkObserver = std::function<void(const std::string &peer, bool up, const std::string &why)>;
    virtual const std::string &name() const = 0;
    virtual Logger &log() = 0;
    // An observer of peer links, added before the node starts.
    virtual void add_link_observer(LinkObserver o) = 0;

protected:
    ~AuditedNode() = default;
};

class AuditTrail {
public:
    // Adds its link observer to `node`, which must not have started.
    explicit AuditTrail(AuditedNode &node);

    // Writes one event of `module` (its fields name the event and the outcome) with the
    // node's name, and counts it. Thread-safe.
    void write(const std::string &module, nlohmann::json fields);
    // The same from a module's parts (Logger::event): copied, formatted later. Thread-safe.
    void write(std::string_view module, std::string_view event, std::string_view outcome, const char *user,
               std::string_view fields_json);
    // How often each "event outcome" was written, e.g. {"signon success": 3}. Thread-safe.
    std::map<std::string, uint64_t> counts() const;
    // Each peer that has been connected and whether it is now. Thread-safe.
    std::map<std::string, bool> links() const;

private:
    AuditedNode &node_;
    mutable std::mutex mu_;
    std::map<std::string, bool> links_;
};

}  // namespace tb
