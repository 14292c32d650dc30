// The message's own operations: copies, the command word and the wake-ups of its inbound load.
#include "messages/message.h"

#include <fcntl.h>
#include <unistd.h>

namespace tb {

WakeDescriptor::WakeDescriptor(int fd_to_dup) {
    if (fd_to_dup >= 0) fd = fcntl(fd_to_dup, F_DUPFD_CLOEXEC, 0);
}

WakeDescriptor::~WakeDescriptor() {
    if (fd >= 0) close(fd);
}

void WakeDescriptor::wake() const {
    uint64_t one = 1;
    if (fd >= 0) (void)!write(fd, &one, sizeof one);
}

void InboundLoad::release() {
    int left = waiting.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == bound / 2 && paused.load(std::memory_order_acquire) && wake) wake->wake();
}

std::unique_ptr<Message> Message::clone() const {
    auto m = std::make_unique<Message>(type, subtype);
    for (const auto &r : records) m->records.push_back(std::make_unique<RecordBox>(r->fmt, r->data));
    for (const auto &e : expands)
        m->expands.push_back(std::make_unique<ExpandBox>(e->box.fmt, e->box.data));
    m->sender = sender;
    m->route = route;
    return m;
}

std::string command_word(const Message &m) {
    if (m.type != 576 || m.subtype != 4 || m.records.empty()) return {};
    auto name = *static_cast<char *const *>(m.records[0]->data);
    return name ? std::string(name) : std::string();
}

char *command_text(Message &m) {
    if (m.type != 576 || m.subtype != 4 || m.records.empty()) return nullptr;
    // The command record is two text pointers: the command word, then its argument text.
    return static_cast<char **>(m.records[0]->data)[1];
}

}  // namespace tb
