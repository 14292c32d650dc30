// Messages: a kind, records of that kind, expansions, a sender and a route position.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <trustbus/host.h>

#include "formats/walker.h"
#include "memory/arena.h"

namespace tb {

// One record deep-copied into memory of its own.
struct RecordBox {
    RecordBox(const Format *f, const void *src)
        : fmt(f), arena(deep_size(*f, src)), data(deep_copy(*f, src, arena)) {}
    // An empty box whose record is decoded into `arena` by the caller.
    RecordBox(const Format *f, size_t hint) : fmt(f), arena(hint) {}
    const Format *fmt;
    Arena arena;
    void *data = nullptr;
};

struct ExpandBox {
    ExpandBox(const Format *f, const void *src) : box(f, src) { fill_head(); }
    ExpandBox(const Format *f, size_t hint) : box(f, hint) {}
    void fill_head() {
        head.data_size = int(box.fmt->size);
        head.type = box.fmt->type;
        head.subtype = box.fmt->subtype;
        head.expand = box.data;
    }
    MSG_EXPAND head{};
    RecordBox box;
};

// Where a message stands on its route. `route` < 0: not on a route yet (it picks one by its
// start condition when sent). `direct`: pushed straight into a module; it ends after it.
// What every hop writes (step, hops) comes first, beside the message's own head.
struct RouteCtx {
    int route = -1;
    int step = -1;
    int hops = 0;
    bool direct = false;
    uint64_t trace = 0;   // set where a message enters from outside; copied to replies
    Uuid origin{};        // identity of the node the route began on: the role "client"
    Uuid target{};        // address of the node the role "target" names; zero: none
    // The peer this message, or the one it was made from, last came from (zero: none): a
    // continuation goes back to the peer that handed it over. Never on the wire.
    Uuid handed_by{};
};

// The network's wake-up descriptor, owned by whoever lets go of it last: the network or a
// message of one of its peers still waiting in a module's queue. One for all peers, so that
// a server pinning ten thousand clients spends one descriptor on it, not one per peer.
struct WakeDescriptor {
    // Takes a duplicate of `fd` (-1: none, waking nobody).
    explicit WakeDescriptor(int fd_to_dup);
    ~WakeDescriptor();
    WakeDescriptor(const WakeDescriptor &) = delete;
    WakeDescriptor &operator=(const WakeDescriptor &) = delete;
    void wake() const;
    int fd = -1;
};

// A peer's messages that no module has taken yet: the network stops reading a peer whose
// count reaches its bound and reads on once its modules have taken half of them
// (docs/network.md). Shared by the peer's link and its messages, which may outlive the link.
struct InboundLoad {
    InboundLoad(std::shared_ptr<const WakeDescriptor> wake, int bound) : bound(bound), wake(std::move(wake)) {}
    InboundLoad(const InboundLoad &) = delete;
    InboundLoad &operator=(const InboundLoad &) = delete;
    // One message more waits; true when the bound is reached.
    bool add() { return waiting.fetch_add(1, std::memory_order_acq_rel) + 1 >= bound; }
    // One message was taken by a module (or dropped): wakes the network when it may read on.
    void release();

    std::atomic<int> waiting{0};
    std::atomic<bool> paused{false};
    const int bound;
    const std::shared_ptr<const WakeDescriptor> wake;
};

struct Message {
    static constexpr uint32_t kMagic = 0x4d534254;  // "TBSM"
    Message(int t, int s) : type(t), subtype(s) {}
    ~Message() {
        magic = 0;
        if (load) load->release();
    }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;

    // A deep copy: records, expansions, sender and route.
    std::unique_ptr<Message> clone() const;

    // What a hop reads and writes (the kind, the queue link, the route's step and hops) lies
    // in the first cache line, so that a message crossing from one module's thread to the
    // next moves one line that the hop changed, not three.
    uint32_t magic = kMagic;
    int type;
    int subtype;
    // The next message in the module queue that holds this one (modules/module_runtime.h).
    std::atomic<Message *> queue_next{nullptr};
    RouteCtx route;
    std::vector<std::unique_ptr<RecordBox>> records;
    std::vector<std::unique_ptr<ExpandBox>> expands;
    Uuid sender{};
    // message_set_audit_outcome: the outcome its audit event names, and the module that named
    // it, whose send alone it concerns. Never copied, never on the wire.
    std::string audit_outcome;
    std::string audit_outcome_by;
    // Set while a message from a peer waits for its first module; never copied.
    std::shared_ptr<InboundLoad> load;
};

// The message behind a handle, or null when the handle is not a live message.
inline Message *as_message(void *p) {
    auto m = static_cast<Message *>(p);
    return m && m->magic == Message::kMagic ? m : nullptr;
}

// The command word of the first record of a message of the command kind (the one whose format
// description declares "command", formats.md), or empty.
std::string command_word(const Message &m);
// The argument text of such a record (owned by the record), or null.
char *command_text(Message &m);

}  // namespace tb
