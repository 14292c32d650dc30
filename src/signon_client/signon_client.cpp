// signon_client: turns "user:password" commands into sign-on requests carrying the password's
// SM3 digest, and keeps the client state that other modules of the process read.
#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include <module_frame.h>
#include <record_kinds.h>

namespace {

record_USER_DEFINE_CLIENT_STATE *client_state = nullptr;

// One process-lifetime copy per distinct user name: a name once published is never freed or
// rewritten, so the readers on other threads (origin_stamp, enroll_trigger) always see a
// whole name, whichever copy they loaded.
std::unordered_map<std::string, char *> published_names;

char *lasting_copy(const char *name) {
    std::string key(name ? name : "", name ? strnlen(name, 32) : 0);
    auto it = published_names.find(key);
    if (it != published_names.end()) return it->second;
    auto copy = static_cast<char *>(Dalloc0(int(key.size() + 1), nullptr));
    if (!copy) return nullptr;
    std::memcpy(copy, key.data(), key.size());
    published_names.emplace(key, copy);
    return copy;
}

char **user_name_slot(record_USER_DEFINE_CLIENT_STATE *state) {
    // The state comes from Dalloc0, which aligns to 8 bytes, so the field is aligned.
    void *field = reinterpret_cast<char *>(state) + offsetof(record_USER_DEFINE_CLIENT_STATE, user_name);
    return static_cast<char **>(field);
}

void publish_user_name(record_USER_DEFINE_CLIENT_STATE *state, char *name) {
    __atomic_store_n(user_name_slot(state), name, __ATOMIC_RELEASE);
}

const char *current_user_name(record_USER_DEFINE_CLIENT_STATE *state) {
    return __atomic_load_n(user_name_slot(state), __ATOMIC_ACQUIRE);
}

void set_state(record_USER_DEFINE_CLIENT_STATE *state, enum_user_state value) {
    void *field = reinterpret_cast<char *>(state) + offsetof(record_USER_DEFINE_CLIENT_STATE, curr_state);
    auto slot = static_cast<UINT32 *>(field);
    __atomic_store_n(slot, UINT32(value), __ATOMIC_RELEASE);
}

}  // namespace

extern "C" {

TB_EXPORT int proc_login_request(void *sub_proc, void *recv_msg) {
    record_GENERAL_RETURN_STRING *cmd = nullptr;
    int ret = message_get_record(recv_msg, reinterpret_cast<void **>(&cmd), 0);
    if (ret < 0) return ret;
    if (!cmd || !cmd->return_value) return TB_EINVAL;

    BYTE passbuf[32];
    std::memset(passbuf, 0, sizeof passbuf);
    auto login = static_cast<record_USER_DEFINE_LOGIN *>(Talloc0(sizeof(record_USER_DEFINE_LOGIN)));
    if (!login) return TB_ENOMEM;

    const char *text = cmd->return_value;
    int name_len = Getfiledfromstr(reinterpret_cast<char *>(passbuf), text, ':', 32);
    if (name_len < 0) return TB_EINVAL;
    // A text without ":" has no password part: refused rather than read past its end.
    if (text[name_len] != ':') return TB_EINVAL;
    login->user_name = dup_str(reinterpret_cast<char *>(passbuf), 32);

    std::memset(passbuf, 0, sizeof passbuf);
    const char *password = text + name_len + 1;
    std::memcpy(passbuf, password, strnlen(password, 32));
    calculate_context_sm3(passbuf, 32, reinterpret_cast<BYTE *>(login->passwd));
    OPENSSL_cleanse(passbuf, sizeof passbuf);

    proc_share_data_getvalue("uuid", login->machine_uuid);

    record_USER_DEFINE_CLIENT_STATE *state =
        static_cast<record_USER_DEFINE_CLIENT_STATE *>(proc_share_data_getpointer());
    if (state) {
        char *name = lasting_copy(login->user_name);
        if (name) publish_user_name(state, name);
        set_state(state, WAIT);
    }

    void *request = message_create(DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_LOGIN, recv_msg);
    if (!request) return TB_EINVAL;
    ret = message_add_record(request, login);
    if (ret < 0) return ret;
    ret = ex_module_sendmsg(sub_proc, request);
    if (state) proc_share_data_setpointer(state);
    return ret;
}

TB_EXPORT int proc_login_result(void *sub_proc, void *recv_msg) {
    record_USER_DEFINE_RETURN *result = nullptr;
    int ret = message_get_record(recv_msg, reinterpret_cast<void **>(&result), 0);
    if (ret < 0) return ret;
    if (!result) return TB_EINVAL;

    record_USER_DEFINE_CLIENT_STATE *state =
        static_cast<record_USER_DEFINE_CLIENT_STATE *>(proc_share_data_getpointer());
    // A result before any request has no user name: it is logged with an empty one and
    // leaves "user_name" as it is.
    const char *name = state ? current_user_name(state) : nullptr;
    if (result->return_code == SUCCEED) {
        print_velkaudit("user %s login succeed!", name ? name : "");
        if (state) set_state(state, LOGIN);
    } else {
        print_velkerr("user %s login failed!", name ? name : "");
        if (state) set_state(state, ERROR);
    }
    if (name) proc_share_data_setvalue("user_name", name);

    ret = ex_module_sendmsg(sub_proc, recv_msg);
    if (state) proc_share_data_setpointer(state);
    return ret;
}

static const struct frame_rule signon_client_rules[] = {
    {DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, proc_login_request},
    {DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_RETURN, proc_login_result},
};
static const struct frame_table signon_client_table = {
    .unregistered = FRAME_DROP,
    FRAME_RULES(signon_client_rules),
    .no_match = FRAME_DROP};

TB_EXPORT int signon_client_init(void *sub_proc, void *para) {
    (void)sub_proc;
    (void)para;
    client_state = static_cast<record_USER_DEFINE_CLIENT_STATE *>(
        Dalloc0(sizeof(record_USER_DEFINE_CLIENT_STATE), nullptr));
    if (!client_state) return TB_ENOMEM;
    client_state->curr_state = WAIT;
    proc_share_data_setpointer(client_state);
    return 0;
}

FRAME_MODULE(signon_client, signon_client_table)

}  // extern "C"
