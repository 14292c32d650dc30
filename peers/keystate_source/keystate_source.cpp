// keystate_source: on the server, attaches a key-state expansion to a successful sign-on
// result whose user has a local key set, so that the client's enrollment starts. It sits
// before the subject binder takes the address label back, and reads the user from it. It reads
// the store's memory and writes nothing: its handler never blocks.
#include <module_frame.h>
#include <record_kinds.h>

#include "peer_support.h"

namespace {

UINT32 key_bits(const record_TCM_KEY_DESC_LOCAL_KEYSET &ks) {
    auto present = [](const BYTE *id) { return std::memcmp(id, EMPTY_UUID, 32) != 0; };
    UINT32 bits = 0;
    if (present(ks.pik_uuid)) bits |= FLAG_class_TRUST_AUTHKEY;
    if (present(ks.signkey_uuid)) bits |= FLAG_class_TRUST_SIGNKEY;
    if (present(ks.unbindkey_uuid)) bits |= FLAG_class_TRUST_UNBINDKEY;
    return bits;
}

int attach(void *sub_proc, void *msg) {
    record_USER_DEFINE_RETURN *result = nullptr;
    message_get_record(msg, reinterpret_cast<void **>(&result), 0);
    MSG_EXPAND *label = nullptr;
    message_get_define_expand(msg, &label, DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_UUID);
    auto addr = label ? static_cast<record_GENERAL_RETURN_UUID *>(label->expand) : nullptr;
    if (!result || result->return_code != SUCCEED || !addr || !addr->name) return ex_module_sendmsg(sub_proc, msg);
    DB_RECORD *e = memdb_find_first(DTYPE_TCM_KEY_DESC, SUBTYPE_TCM_KEY_DESC_LOCAL_KEYSET, "user_name", addr->name);
    if (!e) return ex_module_sendmsg(sub_proc, msg);
    record_TRUST_MANAGE_KEY_STATE state{};
    state.proc_name = const_cast<char *>("keystate_source");
    std::memcpy(state.machine_uuid, addr->return_value, 32);
    state.user_name = addr->name;
    state.key_state = key_bits(*static_cast<record_TCM_KEY_DESC_LOCAL_KEYSET *>(e->record));
    message_add_expand_data(msg, DTYPE_TRUST_MANAGE, SUBTYPE_TRUST_MANAGE_KEY_STATE, &state);
    printf("keystate_source: user %s has a local key set, key state %u attached\n", addr->name, state.key_state);
    return ex_module_sendmsg(sub_proc, msg);
}

const struct frame_rule rules[] = {{DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_RETURN, attach}};
const struct frame_table table = PEER_FRAME_TABLE(rules);

}  // namespace

extern "C" {
FRAME_NO_INIT(keystate_source)
FRAME_MODULE_NEVER_BLOCKS(keystate_source, table)
}
