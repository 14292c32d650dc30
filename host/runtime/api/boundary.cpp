/*
 * Reports a failure caught at the C boundary through the current node's logger, or through the
 * default logger when the thread has no current node.
 */
#include "api/boundary.h"

#include <cstdio>
#include <string>

#include "log/log.h"
#include "node/node.h"

namespace tb {

void boundary_error(const char *entry, const char *what) noexcept {
    try {
        Node *node = current_node();
        (node ? node->log() : default_logger())
            .host_notice(std::string(entry) + ": " + (what ? what : "failed") + ": refused");
    } catch (...) {
        fprintf(stderr, "trustbus: %s: failed and the error line could not be written\n", entry);
    }
}

}  // namespace tb
