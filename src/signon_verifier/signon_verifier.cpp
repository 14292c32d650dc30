// signon_verifier: answers sign-on requests from the user's account: SUCCEED, AUTHFAIL or
// NOUSER. Accounts keep their password in the clear or, preferably, as a salted hash of its
// digest (include/password_hash.h).
#include <module_frame.h>
#include <password_hash.h>
#include <record_kinds.h>

namespace {

// Reads every account's password at load: a malformed hashed form refuses the start (that
// account could never sign on); one kept in the clear is warned about once. Gives the number
// of malformed ones.
int check_passwords() {
    int malformed = 0;
    for (void *rec = memdb_get_first_record(DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_SERVER_STATE);
         rec; rec = memdb_get_next_record(DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_SERVER_STATE)) {
        auto account = static_cast<record_USER_DEFINE_SERVER_STATE *>(rec);
        const char *user = account->user_name ? account->user_name : "";
        tb_password::Hashed parsed;
        if (!account->passwd) continue;
        if (!tb_password::is_hashed(account->passwd)) {
            print_velkerr(
                "signon_verifier: account %s keeps its password in the clear; "
                "store its hashed form (trustbusctl hash-password)",
                user);
        } else if (!tb_password::parse_hashed(account->passwd, parsed)) {
            print_velkerr(
                "signon_verifier: account %s: field 'passwd': malformed password hash; expected "
                "$pbkdf2-sha256$ITERATIONS$SALT$HASH (trustbusctl hash-password)",
                user);
            malformed++;
        }
    }
    return malformed;
}

}  // namespace

extern "C" {

TB_EXPORT int proc_login_login(void *sub_proc, void *recv_msg) {
    record_USER_DEFINE_LOGIN *login = nullptr;
    int ret = message_get_record(recv_msg, reinterpret_cast<void **>(&login), 0);
    if (ret < 0) return ret;
    if (!login) return TB_EINVAL;

    auto result = static_cast<record_USER_DEFINE_RETURN *>(Talloc0(sizeof(record_USER_DEFINE_RETURN)));
    if (!result) return TB_ENOMEM;

    // A request without a user name names no account.
    DB_RECORD *entry = login->user_name ? memdb_find_first(DTYPE_USER_DEFINE,
                                                           SUBTYPE_USER_DEFINE_SERVER_STATE,
                                                           "user_name", login->user_name)
                                        : nullptr;
    if (!entry) {
        result->return_code = NOUSER;
        result->return_info = dup_str("no such user!\n", 0);
    } else {
        auto account = static_cast<record_USER_DEFINE_SERVER_STATE *>(entry->record);
        // An account without a password matches no request.
        if (tb_password::matches(account->passwd, reinterpret_cast<const BYTE *>(login->passwd))) {
            result->return_code = SUCCEED;
            result->return_info = dup_str("login succeed!", 0);
            account->curr_state = SUCCEED;
            memdb_store(account, DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_SERVER_STATE, nullptr);
        } else {
            result->return_code = AUTHFAIL;
            result->return_info = dup_str("password error!", 0);
        }
    }

    void *reply = message_create(DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_RETURN, recv_msg);
    if (!reply) return TB_EINVAL;
    ret = message_add_record(reply, result);
    if (ret < 0) return ret;
    return ex_module_sendmsg(sub_proc, reply);
}

static const struct frame_rule signon_verifier_rules[] = {
    {DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_LOGIN, proc_login_login},
};
static const struct frame_table signon_verifier_table = {
    .unregistered = FRAME_DROP,
    FRAME_RULES(signon_verifier_rules),
    .no_match = FRAME_DROP};

TB_EXPORT int signon_verifier_init(void *sub_proc, void *para) {
    (void)sub_proc;
    (void)para;
    return check_passwords() == 0 ? 0 : TB_EINVAL;
}

FRAME_START(signon_verifier, signon_verifier_table)

}  // extern "C"
