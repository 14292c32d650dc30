#include "modules/thread_ctx.h"

#include <array>
#include <iterator>

namespace tb {

namespace {
thread_local bool ctx_destroyed = false;
struct ThreadCtxHolder {
    ThreadCtx own;
    // The contexts of modules run on this thread, one per depth, made when first needed.
    std::array<std::unique_ptr<ThreadCtx>, kInlineDepth> inner;
    unsigned depth = 0;  // how many of `inner` are in use
    ThreadCtx *current = &own;
    ~ThreadCtxHolder() { ctx_destroyed = true; }
};

ThreadCtxHolder &holder() {
    thread_local ThreadCtxHolder h;
    return h;
}
}  // namespace

ThreadCtx &thread_ctx() { return *holder().current; }

ThreadCtx *thread_ctx_if_alive() { return ctx_destroyed ? nullptr : &thread_ctx(); }

ThreadCtx *push_inline_ctx(ModuleInstance *m) {
    ThreadCtxHolder &h = holder();
    if (h.depth >= kInlineDepth) return nullptr;
    std::unique_ptr<ThreadCtx> &slot = h.inner[h.depth];
    if (!slot) slot = std::make_unique<ThreadCtx>();
    slot->module = m;
    slot->inline_run = true;
    h.depth++;
    h.current = slot.get();
    return h.current;
}

void pop_inline_ctx() {
    ThreadCtxHolder &h = holder();
    ThreadCtx &top = *h.current;
    top.reclaim();
    // A walk belongs to the message it was begun for: the next module at this depth begins
    // its own.
    top.walks.clear();
    top.current_trace = 0;
    top.in_handler = false;
    top.module = nullptr;
    h.depth--;
    h.current = h.depth == 0 ? &h.own : h.inner[h.depth - 1].get();
}

ModuleInstance *own_module() { return holder().own.module; }

bool runs_here(const ModuleInstance *m) {
    ThreadCtxHolder &h = holder();
    if (h.own.module == m) return true;
    for (unsigned i = 0; i < h.depth; i++)
        if (h.inner[i]->module == m) return true;
    return false;
}

std::unique_ptr<Message> ThreadCtx::release(Message *m) {
    // From the back: a handler mostly sends what it received or made last.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (it->get() == m) {
            std::unique_ptr<Message> out = std::move(*it);
            held.erase(std::next(it).base());
            return out;
        }
    }
    return nullptr;
}

Message *ThreadCtx::hold(std::unique_ptr<Message> m) {
    held.push_back(std::move(m));
    return held.back().get();
}

}  // namespace tb
