// object_gate: lets a file request pass when its subject may read the file, and answers a
// refused one with a notice.
#include <nlohmann/json.hpp>

#include <module_frame.h>
#include <record_kinds.h>

namespace {

// The gate's audit event: who asked for which file, and what the labels decided. A request the
// labels let pass is "passed", not granted: a later step may still refuse it, and writes its
// own event when it decides.
void audit_access(void *sub_proc, const record_MAC_LABEL_SUBJECT *subject, const char *filename,
                  const char *outcome) {
    std::string fields = nlohmann::json{{"object", filename ? filename : ""}, {"step", "object_gate"}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    tb_audit(sub_proc, "access", subject->user_name ? subject->user_name : "", outcome, fields.c_str());
}

int send_notice(void *sub_proc, void *recv_msg, const char *filename, int result) {
    auto notice = static_cast<record_FILE_TRANS_FILE_NOTICE *>(
        Talloc0(sizeof(record_FILE_TRANS_FILE_NOTICE)));
    if (!notice) return TB_EINVAL;
    notice->result = result;
    notice->filename = dup_str(filename, 0);
    void *msg = message_create(DTYPE_FILE_TRANS, SUBTYPE_FILE_TRANS_FILE_NOTICE, recv_msg);
    if (!msg) return TB_EINVAL;
    message_add_record(msg, notice);
    return ex_module_sendmsg(sub_proc, msg);
}

}  // namespace

extern "C" {

// Read is granted when the subject's level dominates the object's (its sec_class at least
// the object's, and every category bit of the object's sec_label held by the subject) and
// the object's integrity is at least the subject's (inte_label: no read down).
TB_EXPORT int read_acl(record_MAC_LABEL_SUBJECT *sub_label, record_MAC_LABEL_OBJECT *obj_label) {
    if (!sub_label || !obj_label) return 0;
    const record_MAC_LABEL_LABEL s = sub_label->label, o = obj_label->label;
    bool level_dominates = s.sec_class >= o.sec_class && (o.sec_label & ~s.sec_label) == 0;
    bool integrity_holds = o.inte_label >= s.inte_label;
    return level_dominates && integrity_holds ? 1 : 0;
}

TB_EXPORT int proc_get_object_gate(void *sub_proc, void *recv_msg) {
    record_FILE_TRANS_REQUEST *request = nullptr;
    int ret = message_get_record(recv_msg, reinterpret_cast<void **>(&request), 0);
    if (ret < 0) return ret;
    if (!request) return TB_EINVAL;

    MSG_EXPAND *expand = nullptr;
    ret = message_remove_expand(recv_msg, DTYPE_MAC_LABEL, SUBTYPE_MAC_LABEL_SUBJECT, &expand);
    if (ret < 0) return ret;
    if (!expand || !expand->expand) {
        print_velkerr("can't find user attached!\n");
        return TB_EINVAL;
    }
    auto subject = static_cast<record_MAC_LABEL_SUBJECT *>(expand->expand);

    // A request without a file name names no labelled file.
    DB_RECORD *object = request->filename ? memdb_find_first(DTYPE_MAC_LABEL,
                                                             SUBTYPE_MAC_LABEL_OBJECT,
                                                             "file_name", request->filename)
                                          : nullptr;
    if (!object) {
        audit_access(sub_proc, subject, request->filename, "unlabelled");
        return send_notice(sub_proc, recv_msg, request->filename, -1);
    }
    if (read_acl(subject, static_cast<record_MAC_LABEL_OBJECT *>(object->record))) {
        audit_access(sub_proc, subject, request->filename, "passed");
        return ex_module_sendmsg(sub_proc, recv_msg);
    }
    audit_access(sub_proc, subject, request->filename, "refused");
    return send_notice(sub_proc, recv_msg, request->filename, -2);
}

static const struct frame_rule object_gate_rules[] = {
    {DTYPE_FILE_TRANS, SUBTYPE_FILE_TRANS_REQUEST, proc_get_object_gate},
};
static const struct frame_table object_gate_table = {
    .unregistered = FRAME_DROP,
    FRAME_RULES(object_gate_rules),
    .no_match = FRAME_DROP};

FRAME_NO_INIT(object_gate)

FRAME_MODULE(object_gate, object_gate_table)

}  // extern "C"
