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

namespace {
// The command record's text field `index` (the word's or the text's), or null when `m` is of
// no command kind.
char **command_field(const Message &m, int Format::*which) {
    if (m.records.empty() || !m.records[0]->data) return nullptr;
    const Format *f = m.records[0]->fmt;
    int index = f ? f->*which : -1;
    if (index < 0) return nullptr;
    return reinterpret_cast<char **>(static_cast<char *>(m.records[0]->data) + f->fields[size_t(index)].offset);
}
}  // namespace

std::string command_word(const Message &m) {
    char **word = command_field(m, &Format::command_word_field);
    return word && *word ? std::string(*word) : std::string();
}

char *command_text(Message &m) {
    char **text = command_field(m, &Format::command_text_field);
    return text ? *text : nullptr;
}

}  // namespace tb
