// relay: forwards every message unchanged. Routes end with it on the node whose control
// socket should see where they end.
#include <module_frame.h>

extern "C" {

static const struct frame_table relay_table = {
    .unregistered = FRAME_DROP,
    .no_match = FRAME_FORWARD};

FRAME_NO_INIT(relay)

FRAME_START(relay, relay_table)

}  // extern "C"
