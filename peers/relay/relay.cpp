// relay: forwards every message unchanged. Routes end with it on the node whose control
// socket should see where they end.
#include <module_frame.h>

extern "C" {

static const struct frame_table relay_table = {FRAME_DROP, nullptr, 0, FRAME_FORWARD, nullptr, nullptr};

TB_EXPORT int relay_init(void *, void *) { return 0; }

TB_EXPORT int relay_start(void *sub_proc, void *) { return module_frame_run(sub_proc, &relay_table); }

}  // extern "C"
