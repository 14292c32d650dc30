// The node's audit events: one structured event per sign-on, access decision, quote verdict,
// enrollment and peer link change (docs/operator.md, "Audit events"). The modules print their
// own fixed lines and know nothing of this: the events are read off what they send (the send
// observer sees the module and the message) and off the network's link changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "formats/walker.h"
#include "log/log.h"

namespace tb {

struct Message;

// What the audit trail needs of the node it writes for; the node implements it.
class AuditedNode {
public:
    using SendObserver = std::function<void(const std::string &module, const Message &m)>;
    using LinkObserver = std::function<void(const std::string &peer, bool up, const std::string &why)>;
    virtual const std::string &name() const = 0;
    virtual Logger &log() = 0;
    // Observers of what modules send and of peer links, added before the node starts.
    virtual void add_send_observer(SendObserver o, const std::atomic<size_t> *wanted = nullptr) = 0;
    // Observer of each message that ends its road at this node.
    virtual void add_end_observer(SendObserver o, const std::atomic<size_t> *wanted = nullptr) = 0;
    virtual void add_link_observer(LinkObserver o) = 0;

protected:
    ~AuditedNode() = default;
};

class AuditTrail {
public:
    // Adds its observers to `node`, which must not have started.
    explicit AuditTrail(AuditedNode &node);

    // How often each "event outcome" was written, e.g. {"signon success": 3}. Thread-safe.
    std::map<std::string, uint64_t> counts() const;
    // Each peer that has been connected and whether it is now. Thread-safe.
    std::map<std::string, bool> links() const;

    // Sign-ons, decisions and verdicts kept in flight to find their user, at most.
    static constexpr size_t kTracked = 4096;

private:
    using Trace = std::pair<Uuid, uint64_t>;  // the node a route began on, and its trace there
    void on_send(const std::string &module, const Message &m);
    void note_user(const Message &m);
    std::string user_of(const Message &m) const;
    bool first_time(const std::string &event, const Message &m);
    void write(const std::string &module, nlohmann::json fields);
    void on_end(const Message &m);
    // A file request the label gate passed waits for the steps after it: the access event is
    // written once, by what decides: a later gate's refusal, or the file's data sent (or the
    // request ending its route) with the last gate that passed it.
    struct Access {
        std::string user, object, step;
    };
    void pass_access(const std::string &module, const Message &m, const std::string &object);
    bool decided(const Message &m, Access &out);
    void write_access(const std::string &step, const Access &a, const std::string &outcome);

    AuditedNode &node_;
    mutable std::mutex mu_;
    std::map<Trace, std::string> users_;  // the user each road in flight is for
    std::deque<Trace> user_order_;
    std::set<std::pair<std::string, Trace>> written_;  // events written once per road
    std::deque<std::pair<std::string, Trace>> written_order_;
    std::map<Trace, Access> accesses_;  // passed by the label gate, not yet decided
    std::deque<Trace> access_order_;
    std::map<std::string, uint64_t> counts_;
    std::map<std::string, bool> links_;
};

}  // namespace tb
