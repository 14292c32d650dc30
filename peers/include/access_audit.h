// The audit event of a step that decides a file request after the label gate let it on: one
// event per decision, naming the step, so that a read a later step refuses is never written
// as granted (the label gate's own event says only that the labels let it pass).
#pragma once

#include <nlohmann/json.hpp>

#include <module_frame.h>

#include "peer_support.h"

namespace peer {

inline void audit_access(void *sub_proc, const char *step, const char *filename, const BYTE *sender,
                         const char *outcome) {
    nlohmann::json fields{{"object", filename ? filename : ""}, {"step", step}};
    if (sender) fields["from_node"] = hex(sender, 8);
    std::string text = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    tb_audit(sub_proc, "access", nullptr, outcome, text.c_str());
}

}  // namespace peer
