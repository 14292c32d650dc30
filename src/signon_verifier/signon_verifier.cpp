// signon_verifier: answers sign-on requests from the user's account: SUCCEED, AUTHFAIL or
// NOUSER, and INVALID for the right password when the account's new state could not be
// stored (a sign-on is acknowledged only once its write is durable). Accounts keep their
// password in the clear or, preferably, as a salted hash of its digest
// (include/password_hash.h): Argon2id, or PBKDF2 from earlier releases, which is rehashed to
// Argon2id on the account's next successful sign-on. Failed sign-ons are throttled per
// account and per peer (failure_throttle.h). docs/passwords.md has the whole.
//
// para (every field optional; docs/passwords.md):
//   {"argon2_memory_kib": 19456, "argon2_time_cost": 2, "argon2_parallelism": 1,
//    "throttle_account_free_failures": 10, "throttle_peer_free_failures": 30,
//    "throttle_base_delay_ms": 1000, "throttle_max_delay_ms": 900000,
//    "throttle_max_failures_per_hour": 100}
#include <module_frame.h>
#include <module_para.h>
#include <password_hash.h>
#include <record_kinds.h>

#include <memory>

#include "failure_throttle.h"

namespace {

constexpr const char *kModule = "signon_verifier";

// A peer is a whole client node, whose users share its failures: it gets more of them free.
constexpr long long kAccountFreeFailures = 10, kPeerFreeFailures = 30;

struct Settings {
    tb_password::Argon2Cost cost;  // of rehashed passwords and of the unknown user's hash
    signon::ThrottleRule account_rule{.free_failures = kAccountFreeFailures};
    signon::ThrottleRule peer_rule{.free_failures = kPeerFreeFailures};
};

// What init sets up, for the life of the module.
struct Verifier {
    Settings settings;
    tb_password::Hashed dummy;  // hashed against for an unknown user, at the cost of a real one
    signon::FailureThrottle accounts, peers;
    explicit Verifier(const Settings &s)
        : settings(s), accounts(s.account_rule), peers(s.peer_rule) {}
};
std::unique_ptr<Verifier> verifier;

bool read_settings(void *para, Settings &s) {
    nlohmann::json p = tb_para::para_of(para);
    long long memory = 0, time_cost = 0, lanes = 0, account_free = 0, peer_free = 0;
    signon::ThrottleRule &rule = s.account_rule;
    bool ok = tb_para::para_known(p, kModule,
                                  {"argon2_memory_kib", "argon2_time_cost", "argon2_parallelism",
                                   "throttle_account_free_failures", "throttle_peer_free_failures",
                                   "throttle_base_delay_ms", "throttle_max_delay_ms",
                                   "throttle_max_failures_per_hour"}) &&
              tb_para::para_integer(p, kModule, "argon2_parallelism", 1,
                                    tb_password::kMaxParallelism, s.cost.parallelism, lanes) &&
              tb_para::para_integer(p, kModule, "argon2_memory_kib",
                                    tb_password::min_memory_kib(uint32_t(lanes)),
                                    tb_password::kMaxMemoryKib, s.cost.memory_kib, memory) &&
              tb_para::para_integer(p, kModule, "argon2_time_cost", 1, tb_password::kMaxTimeCost,
                                    s.cost.time_cost, time_cost) &&
              tb_para::para_integer(p, kModule, "throttle_account_free_failures", 0, 100,
                                    rule.free_failures, account_free) &&
              tb_para::para_integer(p, kModule, "throttle_peer_free_failures", 0, 10000,
                                    s.peer_rule.free_failures, peer_free) &&
              tb_para::para_integer(p, kModule, "throttle_base_delay_ms", 1, 86400000,
                                    rule.base_delay_ms, rule.base_delay_ms) &&
              tb_para::para_integer(p, kModule, "throttle_max_delay_ms", 1, 86400000,
                                    rule.max_delay_ms, rule.max_delay_ms) &&
              tb_para::para_integer(p, kModule, "throttle_max_failures_per_hour", 1, 100000,
                                    rule.max_failures_per_hour, rule.max_failures_per_hour);
    if (!ok) return false;
    s.cost = {uint32_t(memory), uint32_t(time_cost), uint32_t(lanes)};
    rule.free_failures = account_free;
    s.peer_rule = rule;
    s.peer_rule.free_failures = peer_free;
    return true;
}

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
                "%s (trustbusctl hash-password)",
                user, tb_password::kFormsExpected);
            malformed++;
        }
    }
    return malformed;
}

// How the request's digest compares with the account's password.
enum class Check { wrong, right, right_and_rehash };

// Every account with a hashed form, a malformed or missing one included, costs one hash:
// the dummy stands in where there is nothing to hash against. Accounts in the clear cost
// no hash (they warn at load).
Check check_password(const record_USER_DEFINE_SERVER_STATE *account, const BYTE *digest) {
    const char *stored = account ? account->passwd : nullptr;
    if (stored && !tb_password::is_hashed(stored))
        return tb_password::matches(stored, digest) ? Check::right : Check::wrong;
    tb_password::Hashed parsed;
    if (!stored || !tb_password::parse_hashed(stored, parsed)) {
        tb_password::matches(verifier->dummy, digest);
        return Check::wrong;
    }
    if (!tb_password::matches(parsed, digest)) return Check::wrong;
    return tb_password::needs_rehash(parsed, verifier->settings.cost) ? Check::right_and_rehash
                                                                      : Check::right;
}

// The account after a successful sign-on: `curr_state` SUCCEED and a password to rehash in
// its new form, stored again; the store keeps every other field, `proc_uuid` included, as it is.
// False when the write did not reach the disk (the store has said why in an error line).
bool mark_signed_on(record_USER_DEFINE_SERVER_STATE *account, const BYTE *digest, bool rehash) {
    std::string rehashed = rehash ? tb_password::hash_digest(digest, verifier->settings.cost) : "";
    // Hashing takes a while, and the subject binder may have stored the account again
    // meanwhile (its proc_uuid): mark the record the store holds now.
    if (account->user_name)
        if (DB_RECORD *current =
                memdb_find_first(DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_SERVER_STATE, "user_name",
                                 account->user_name))
            account = static_cast<record_USER_DEFINE_SERVER_STATE *>(current->record);
    // Both changes go on this thread's copy of the stored version, so that only they are
    // written over the version stored by then: a concurrent write of another field (the
    // binder's proc_uuid) stays. The rehashed text lives in scratch memory as long as the copy.
    char *rehashed_text = rehashed.empty() ? nullptr : dup_str(rehashed.c_str(), 0);
    if (rehash && !rehashed_text)
        print_velkerr("signon_verifier: account %s: rehashing failed; kept as it was",
                      account->user_name);
    account->curr_state = SUCCEED;
    if (rehashed_text) account->passwd = rehashed_text;
    bool stored = memdb_store(account, DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_SERVER_STATE, nullptr);
    if (rehashed_text && stored)
        print_velkaudit("signon_verifier: account %s: password rehashed to argon2id",
                        account->user_name);
    else if (rehashed_text)
        print_velkerr("signon_verifier: account %s: the rehashed password could not be stored",
                      account->user_name);
    return stored;
}

std::string peer_key(const BYTE *sender) { return sender ? hex_text(sender, 32) : std::string(); }

void audit_hold(const char *what, const std::string &who,
                const std::optional<signon::FailureThrottle::Hold> &hold) {
    if (!hold) return;
    print_velkaudit(
        "signon_verifier: %s %s throttled after %lld failed sign-ons%s: refused for %lld ms", what,
        who.c_str(), hold->consecutive, hold->hourly_cap ? " (the hour's cap)" : "",
        (long long)hold->lasts.count());
}

// The sign-on's audit outcome: what the answer's code says, unless the answer hides more
// (a held attempt reads as a wrong password, a sign-on the store did not take as invalid).
const char *signon_outcome(int code, const char *hidden) {
    if (hidden) return hidden;
    switch (code) {
    case SUCCEED: return "success";
    case NOUSER: return "unknown_user";
    case AUTHFAIL: return "wrong_password";
    case NOACCESS: return "no_access";
    default: return "invalid";
    }
}

void answer(record_USER_DEFINE_RETURN *result, int code, const char *info) {
    result->return_code = code;
    result->return_info = dup_str(info, 0);
}

}  // namespace

extern "C" {

TB_EXPORT int proc_login_login(void *sub_proc, void *recv_msg) {
    record_USER_DEFINE_LOGIN *login = nullptr;
    int ret = message_get_record(recv_msg, reinterpret_cast<void **>(&login), 0);
    if (ret < 0) return ret;
    if (!login) return TB_EINVAL;

    auto result =
        static_cast<record_USER_DEFINE_RETURN *>(Talloc0(sizeof(record_USER_DEFINE_RETURN)));
    if (!result) return TB_ENOMEM;

    // A request without a user name names no account.
    DB_RECORD *entry = login->user_name
                           ? memdb_find_first(DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_SERVER_STATE,
                                              "user_name", login->user_name)
                           : nullptr;
    auto account = entry ? static_cast<record_USER_DEFINE_SERVER_STATE *>(entry->record) : nullptr;
    const BYTE *digest = reinterpret_cast<const BYTE *>(login->passwd);
    std::string peer = peer_key(message_get_sender(recv_msg));

    // A held account or peer is answered as a failure would be, without checking anything;
    // only the audit event says it was held. Every admitted attempt is ended below by exactly
    // one verdict.
    bool peer_admitted = verifier->peers.admit(peer);
    bool held = !peer_admitted || (account && !verifier->accounts.admit(login->user_name));
    if (held && peer_admitted) verifier->peers.withdraw(peer);
    Check check = held ? Check::wrong : check_password(account, digest);
    const char *hidden_outcome = held ? "held" : nullptr;
    if (!account) {
        answer(result, NOUSER, "no such user!\n");
    } else if (check != Check::wrong) {
        verifier->accounts.succeed(login->user_name, true);
        verifier->peers.succeed(peer, false);
        // The right password, but a sign-on the store did not take is no sign-on: INVALID
        // tells the client so, apart from every verdict on its password.
        if (mark_signed_on(account, digest, check == Check::right_and_rehash)) {
            answer(result, SUCCEED, "login succeed!");
        } else {
            answer(result, INVALID, SIGNON_NOT_RECORDED_INFO);
            hidden_outcome = "not_stored";
        }
    } else {
        answer(result, AUTHFAIL, "password error!");
    }
    if (check == Check::wrong && !held) {
        if (account)
            audit_hold("account", login->user_name, verifier->accounts.fail(login->user_name));
        audit_hold("peer", peer, verifier->peers.fail(peer));
    }

    void *reply = message_create(DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_RETURN, recv_msg);
    if (!reply) return TB_EINVAL;
    ret = message_add_record(reply, result);
    if (ret < 0) return ret;
    tb_audit(sub_proc, "signon", login->user_name ? login->user_name : "",
             signon_outcome(result->return_code, hidden_outcome), nullptr);
    return ex_module_sendmsg(sub_proc, reply);
}

static const struct frame_rule signon_verifier_rules[] = {
    {DTYPE_USER_DEFINE, SUBTYPE_USER_DEFINE_LOGIN, proc_login_login},
};
static const struct frame_table signon_verifier_table = {
    .unregistered = FRAME_DROP,
    FRAME_RULES(signon_verifier_rules),
    .no_match = FRAME_DROP};

// Its settings (Argon2id cost, throttling), as init reads them: `trustbusd check`. The
// accounts' passwords are read at init, from the store the check does not open.
TB_EXPORT int signon_verifier_check(void *sub_proc, void *para) {
    (void)sub_proc;
    Settings settings;
    return read_settings(para, settings) ? 0 : TB_EINVAL;
}

TB_EXPORT int signon_verifier_init(void *sub_proc, void *para) {
    (void)sub_proc;
    Settings settings;
    if (!read_settings(para, settings)) return TB_EINVAL;
    verifier = std::make_unique<Verifier>(settings);
    BYTE nobody[32];
    if (RAND_bytes(nobody, sizeof nobody) != 1 ||
        !tb_password::parse_hashed(tb_password::hash_digest(nobody, settings.cost).c_str(),
                                   verifier->dummy)) {
        print_velkerr("signon_verifier: the random source failed");
        return TB_EINVAL;
    }
    return check_passwords() == 0 ? 0 : TB_EINVAL;
}

FRAME_MODULE(signon_verifier, signon_verifier_table)

}  // extern "C"
