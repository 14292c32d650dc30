#include "modules/thread_ctx.h"

#include <iterator>

namespace tb {

namespace {
thread_local bool ctx_destroyed = false;
struct ThreadCtxHolder {
    ThreadCtx ctx;
    ~ThreadCtxHolder() { ctx_destroyed = true; }
};
}  // namespace

ThreadCtx &thread_ctx() {
    thread_local ThreadCtxHolder holder;
    return holder.ctx;
}

ThreadCtx *thread_ctx_if_alive() { return ctx_destroyed ? nullptr : &thread_ctx(); }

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
