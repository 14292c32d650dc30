// relay: forwards every message unchanged, waiting on nothing (so the host may run it on the
// sender's thread). Routes end with it on the node whose control socket should see where they
// end.
#include <module_frame.h>

extern "C" {

static const struct frame_table relay_table = {
    .unregistered = FRAME_DROP,
    .no_match = FRAME_FORWARD};

FRAME_NO_INIT(relay)

FRAME_MODULE_NEVER_BLOCKS(relay, relay_table)

}  // extern "C"
