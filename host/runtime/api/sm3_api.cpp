// SM3 for modules: a thin layer over the runtime's digest.
#include <trustbus/host.h>

#include "api/boundary.h"
#include "crypto/sm3.h"

extern "C" int calculate_context_sm3(const BYTE *buf, int len, BYTE *digest) {
    return tb::c_boundary("calculate_context_sm3", [&]() {
        if (!digest || len < 0 || (!buf && len > 0)) return TB_EINVAL;
        static const BYTE nothing = 0;
        return tb::sm3_digest(buf ? buf : &nothing, size_t(len), digest) ? 0 : TB_EINVAL;
    });
}
