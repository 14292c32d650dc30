// signon_verifier in the real runtime: the three answers, the account's state, the address
// label riding back, hashed passwords (Argon2id, and PBKDF2 rehashed on sign-on), refusals of
// malformed hashes and settings at init, and the throttling of failed sign-ons.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <password_hash.h>

#include "test_node.h"

using namespace tbtest;
using namespace std::chrono_literals;

namespace {

// Exactly fills the 32-byte block that gets digested, so anything appended to it, such as "tail"
// in the seed, must not affect a sign-on.
const std::string kLong = "0123456789abcdef0123456789abcdef";  // 32 characters

// The two hashed accounts store a hash of the password's digest, not of the password, because the
// digest is all that a sign-on request carries. Both are made from the same digest, so one
// password opens either form. "empty" has a passwd of "" while "nopass" has no such field, and the
// verifier has to tell the two apart.
std::string accounts_seed() {
    BYTE digest[32];
    tb_password::password_digest("hashed-secret", digest);
    std::string hashed = tb_password::hash_digest(digest);
    std::string legacy = tb_password::pbkdf2_hash_digest(digest, 1000);
    return R"([{"type": 4112, "subtype": 3, "records": [
      {"user_name": "alice", "passwd": "secret", "role": 1},
      {"user_name": "long", "passwd": ")" + kLong + R"(tail", "role": 2},
      {"user_name": "exact", "passwd": ")" + kLong + R"(", "role": 2},
      {"user_name": "empty", "passwd": "", "role": 3},
      {"user_name": "nopass", "role": 3},
      {"user_name": "hashed", "passwd": ")" + hashed + R"(", "role": 2},
      {"user_name": "legacy", "passwd": ")" + legacy + R"(", "role": 2}
    ]}])";
}

// Builds what the client would send, with the digest in passwd. The 32 bytes of 0x42 in the label
// let a test recognise it in the reply. A null user is allowed and stays null in the login record;
// only the label replaces it with "".
void *request(const char *user, const std::string &password, bool with_label = true) {
    record_USER_DEFINE_LOGIN login{};
    login.user_name = const_cast<char *>(user);
    tb_password::password_digest(password.c_str(), reinterpret_cast<BYTE *>(login.passwd));
    void *m = message_with(4112, 1, &login);
    if (with_label) {
        record_GENERAL_RETURN_UUID label{const_cast<char *>(user ? user : ""), {}};
        std::memset(label.return_value, 0x42, 32);
        message_add_expand_data(m, 576, 2, &label);
    }
    return m;
}

// Returns the store's own record, or null when there is no such account. Tests look the account up
// again after a request instead of keeping the pointer, since a sign-on may change the record.
record_USER_DEFINE_SERVER_STATE *account(const char *name) {
    DB_RECORD *e = memdb_find_first(4112, 3, "user_name", name);
    return e ? static_cast<record_USER_DEFINE_SERVER_STATE *>(e->record) : nullptr;
}

}  // namespace

class SignonVerifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        NodePlan plan;
        plan.modules = {"signon_verifier"};
        plan.seeds = {accounts_seed()};
        node = make_node(plan, dir);
    }
    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    // The 2 s leave room for the password hashing that some accounts need.
    std::optional<trustbus::SentMessage> ask(void *req) {
        EXPECT_TRUE(node->push("signon_verifier", req));
        return node->next_sent(2s);
    }
    TempDir dir;
    std::unique_ptr<trustbus::EmbeddedNode> node;
};

TEST_F(SignonVerifierTest, AnswersFromTheAccount) {
    // The rows share one node and run in order, which matters for "legacy": a wrong password must
    // leave its PBKDF2 form usable, the first right one turns it into Argon2id, and the last two
    // rows check that new form both ways. The 31-character row fails because its padded block ends
    // in a zero byte where the stored password has its 32nd character.
    struct Case {
        const char *user;
        std::string password;
        int code;
        const char *info;
    } cases[] = {
        {"alice", "secret", SUCCEED, "login succeed!"},
        {"alice", "wrong", AUTHFAIL, "password error!"},
        {"nobody", "secret", NOUSER, "no such user!\n"},
        {"long", kLong, SUCCEED, "login succeed!"},          // first 32 bytes count
        {"long", kLong + "other tail", SUCCEED, "login succeed!"},
        {"exact", kLong, SUCCEED, "login succeed!"},
        {"exact", kLong.substr(0, 31), AUTHFAIL, "password error!"},
        {"empty", "", SUCCEED, "login succeed!"},
        {"nopass", "", AUTHFAIL, "password error!"},
        {"hashed", "hashed-secret", SUCCEED, "login succeed!"},
        {"hashed", "hashed-secreT", AUTHFAIL, "password error!"},
        {"legacy", "hashed-secreT", AUTHFAIL, "password error!"},
        {"legacy", "hashed-secret", SUCCEED, "login succeed!"},
        {"legacy", "hashed-secret", SUCCEED, "login succeed!"},  // now as Argon2id
        {"legacy", "hashed-secreT", AUTHFAIL, "password error!"},
        {nullptr, "x", NOUSER, "no such user!\n"},
    };
    // The table holds eight failing rows in all, fewer than the 10 free failures of an account or
    // the 30 of a peer, so throttling never alters an answer here.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + " / " + c.password);
        auto reply = ask(request(c.user, c.password));
        ASSERT_TRUE(reply);
        EXPECT_EQ(message_get_type(reply->msg.get()), 4112);
        EXPECT_EQ(message_get_subtype(reply->msg.get()), 4);
        auto *r = record0<record_USER_DEFINE_RETURN>(reply->msg);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->return_code, c.code);
        EXPECT_STREQ(r->return_info, c.info);
        auto *label = expansion<record_GENERAL_RETURN_UUID>(reply->msg, 576, 2);
        ASSERT_NE(label, nullptr) << "the address label rides back";
        EXPECT_EQ(label->return_value[0], 0x42);
    }
}

TEST_F(SignonVerifierTest, OnlyASuccessMarksTheAccount) {
    ASSERT_TRUE(ask(request("alice", "wrong")));
    EXPECT_EQ(account("alice")->curr_state, 0);
    ASSERT_TRUE(ask(request("alice", "secret")));
    EXPECT_EQ(account("alice")->curr_state, SUCCEED);
    ASSERT_TRUE(ask(request("alice", "wrong")));
    EXPECT_EQ(account("alice")->curr_state, SUCCEED) << "a later failure leaves it";
    EXPECT_EQ(account("alice")->role, 1);
    // A password stored in the clear stays as it is after a successful sign-on; only hashed forms
    // are brought up to date.
    EXPECT_STREQ(account("alice")->passwd, "secret");
}

TEST_F(SignonVerifierTest, ARequestWithoutAddressLabelStillGetsItsReply) {
    auto reply = ask(request("alice", "secret", false));
    ASSERT_TRUE(reply);
    EXPECT_EQ(record0<record_USER_DEFINE_RETURN>(reply->msg)->return_code, SUCCEED);
    EXPECT_EQ(expansion<record_GENERAL_RETURN_UUID>(reply->msg, 576, 2), nullptr);
}

TEST_F(SignonVerifierTest, WarnsOnceAtLoadForEveryPlainPassword) {
    // "nopass" has no password to warn about, and "hashed" and "legacy" are not in the clear,
    // which leaves four of the seven accounts.
    auto lines = node->error_lines();
    int warnings = 0;
    for (const auto &l : lines)
        if (l.find("keeps its password in the clear") != std::string::npos) warnings++;
    EXPECT_EQ(warnings, 4);  // alice, long, exact, empty
    // A sign-on reads the plain password again, and the recount below shows that this adds no
    // further warning.
    ASSERT_TRUE(ask(request("alice", "secret")));
    int after = 0;
    for (const auto &l : node->error_lines())
        if (l.find("keeps its password in the clear") != std::string::npos) after++;
    EXPECT_EQ(after, warnings);
}

TEST_F(SignonVerifierTest, OtherKindsAreDropped) {
    ASSERT_TRUE(node->push("signon_verifier", command("login", "alice:secret")));
    ASSERT_TRUE(node->wait_idle());
    EXPECT_FALSE(node->next_sent(50ms));
}

namespace {

// The part of an Argon2id string that comes before the salt: version 19, 19456 KiB of memory, two
// passes and one lane. Tests compare it as a prefix, because the salt and hash that follow are not
// known beforehand.
constexpr const char *kDefaultForm = "$argon2id$v=19$m=19456,t=2,p=1$";
const tb_password::Argon2Cost kCheap{64, 1, 1};  // to keep seeds quick where cost is not tested
// Gives the same memory and time as kCheap, so a verifier with these settings treats a kCheap hash
// as current and does not rehash it. The braces are missing on purpose: callers add them, with
// further fields if needed.
constexpr const char *kCheapPara = R"("argon2_memory_kib": 64, "argon2_time_cost": 1)";

// The cost pointer also selects the algorithm: null gives PBKDF2, anything else Argon2id at that
// cost.
std::string stored_form(const std::string &password, const tb_password::Argon2Cost *cost) {
    BYTE digest[32];
    tb_password::password_digest(password.c_str(), digest);
    return cost ? tb_password::hash_digest(digest, *cost)
                : tb_password::pbkdf2_hash_digest(digest, 1000);
}

// The proc_uuid of 64 hex digits gives the account a binding that the rehash test can check for
// afterwards. Both arguments go into the JSON without escaping, so they must not contain quotes or
// backslashes.
std::string one_account(const std::string &user, const std::string &passwd) {
    return R"([{"type": 4112, "subtype": 3, "records": [{"user_name": ")" + user +
           R"(", "passwd": ")" + passwd + R"(", "role": 2, "proc_uuid": ")" +
           std::string(64, 'b') + R"("}]}])";
}

bool any_line_has(const std::vector<std::string> &lines, const std::string &text) {
    for (const auto &l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// The sender byte is repeated to fill an identity, so requests with different bytes come from
// different peers as far as throttling is concerned. -1 means that no reply came, or one without a
// record.
int answer(trustbus::EmbeddedNode &node, const char *user, const std::string &password,
           uint8_t sender) {
    std::vector<uint8_t> id = filled(sender);
    EXPECT_TRUE(node.push("signon_verifier", request(user, password), id.data()));
    auto reply = node.next_sent(5s);
    if (!reply) return -1;
    auto *r = record0<record_USER_DEFINE_RETURN>(reply->msg);
    return r ? r->return_code : -1;
}

}  // namespace

// A stored form other than the verifier's Argon2id at its cost is made again on the next
// successful sign-on, through the store: it survives a restart, and nothing else of the
// account changes.
TEST(SignonVerifierHashes, AStaleFormIsRehashedOnTheNextSuccessfulSignOn) {
    struct Case {
        const char *what;
        const tb_password::Argon2Cost *stored_cost;  // null: PBKDF2
        std::string para;
        std::string rehashed_prefix;
    } cases[] = {
        {"PBKDF2, default cost", nullptr, "{}", kDefaultForm},
        {"PBKDF2, the para's cost", nullptr, std::string("{") + kCheapPara + "}",
         "$argon2id$v=19$m=64,t=1,p=1$"},
        {"Argon2id of another cost", &kCheap, "{}", kDefaultForm},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        NodePlan plan;
        plan.modules = {"signon_verifier"};
        plan.para["signon_verifier"] = c.para;
        // The store has to outlive the node, or the restart at the end of the case would find only
        // the seed.
        plan.persistent = true;
        // Kept in a variable because the same string is both seeded and compared after the failed
        // sign-on.
        std::string old_form = stored_form("old-secret", c.stored_cost);
        plan.seeds = {one_account("carol", old_form)};
        auto node = make_node(plan, dir);

        EXPECT_EQ(answer(*node, "carol", "old-secreT", 1), AUTHFAIL);
        EXPECT_STREQ(account("carol")->passwd, old_form.c_str()) << "a failure changes nothing";
        EXPECT_EQ(answer(*node, "carol", "old-secret", 1), SUCCEED);
        auto *carol = account("carol");
        ASSERT_NE(carol, nullptr);
        // Copied out of the record, because the text is still needed after node.reset() has ended
        // the store that holds it.
        std::string rehashed = carol->passwd;
        // rfind with position 0 can match only at the start, so a result of 0 means that the
        // string begins with the prefix.
        EXPECT_EQ(rehashed.rfind(c.rehashed_prefix, 0), 0u) << rehashed;
        EXPECT_EQ(carol->curr_state, SUCCEED);
        EXPECT_EQ(carol->role, 2);
        EXPECT_EQ(hex(carol->proc_uuid, 32), std::string(64, 'b')) << "the binding stays";
        EXPECT_TRUE(any_line_has(node->audit_lines(), "account carol: password rehashed to argon2id"));

        // The stored form now matches the verifier's algorithm and cost, so this second success
        // must leave the string untouched.
        EXPECT_EQ(answer(*node, "carol", "old-secret", 1), SUCCEED);
        EXPECT_EQ(std::string(account("carol")->passwd), rehashed) << "hashed once only";
        EXPECT_EQ(answer(*node, "carol", "old-secreT", 1), AUTHFAIL);

        // The reset must be a step of its own. A plain assignment from make_node would start the
        // new node before destroying the old one, with both using the same directory and store
        // file.
        node.reset();  // the store file's row wins over the seed at the next start
        node = make_node(plan, dir);
        EXPECT_EQ(std::string(account("carol")->passwd), rehashed);
        EXPECT_EQ(answer(*node, "carol", "old-secret", 1), SUCCEED);
    }
}

// A hashed form that could never verify, and a setting out of place, refuse the start.
TEST(SignonVerifierHashes, MalformedHashesAndSettingsAreRefusedAtInit) {
    std::string good = stored_form("pw", &kCheap);  // $argon2id$v=19$m=64,t=1,p=1$SALT$HASH
    // Finds the last two '$' signs, working from the end, to cut the good string into its salt and
    // hash. The cases below are put together again from these pieces, each with one thing wrong.
    size_t hash_at = good.rfind('$'), salt_at = good.rfind('$', hash_at - 1);
    std::string salt = good.substr(salt_at + 1, hash_at - salt_at - 1);
    std::string hash = good.substr(hash_at + 1);
    auto argon = [&](const std::string &middle) { return "$argon2id$" + middle; };
    // In the Argon2id rows a single part is off: no hash, another version, too much memory, too
    // little memory for two lanes (8 KiB in all gives each 4), no passes, parameters out of order,
    // a shortened hash, "=" padding, or a character outside base64. The para rows use the good
    // hash, so only the setting can cause the refusal. A misspelt setting is refused too, not
    // ignored.
    struct Case {
        std::string passwd, para, line;
    } cases[] = {
        {"$pbkdf2-sha256$10x$00$11", "{}", "account eve: field 'passwd': malformed password hash"},
        {argon("v=19$m=64,t=1,p=1$" + salt), "{}", "malformed password hash; expected $argon2id$"},
        {argon("v=16$m=64,t=1,p=1$" + salt + "$" + hash), "{}", "malformed"},
        {argon("v=19$m=4194304,t=1,p=1$" + salt + "$" + hash), "{}", "malformed"},  // 4 GiB
        {argon("v=19$m=8,t=1,p=2$" + salt + "$" + hash), "{}", "malformed"},  // 8 KiB a lane
        {argon("v=19$m=64,t=0,p=1$" + salt + "$" + hash), "{}", "malformed"},
        {argon("v=19$m=64,p=1,t=1$" + salt + "$" + hash), "{}", "malformed"},
        {argon("v=19$m=64,t=1,p=1$" + salt + "$" + hash.substr(0, 8)), "{}", "malformed"},
        {argon("v=19$m=64,t=1,p=1$" + salt + "$" + hash + "="), "{}", "malformed"},
        {argon("v=19$m=64,t=1,p=1$" + salt + "!$" + hash), "{}", "malformed"},
        {good, R"({"argon2_memory_kib": 4})",
         "signon_verifier: para field 'argon2_memory_kib': 4: expected an integer from 8 to"},
        {good, R"({"argon2_tme_cost": 2})",
         "para field 'argon2_tme_cost': unknown field (did you mean 'argon2_time_cost'?)"},
        {good, R"({"throttle_max_failures_per_hour": 0})",
         "para field 'throttle_max_failures_per_hour': 0: expected an integer from 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.passwd + " " + c.para);
        TempDir dir;
        NodePlan plan;
        plan.modules = {"signon_verifier"};
        plan.para["signon_verifier"] = c.para;
        plan.seeds = {one_account("eve", c.passwd)};
        try {
            auto node = make_node(plan, dir);
            // Reached only when the node starts in spite of the bad input. ADD_FAILURE records the
            // failure without throwing, so the catch below does not see it.
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find("signon_verifier_init returned -22"),
                      std::string::npos)
                << e.what();
        }
        // No node exists after the exception, so the log is read from its file. It holds the exact
        // reason, while the exception names just the init function and its return value.
        EXPECT_NE(read_file(dir.file("error.log")).find(c.line), std::string::npos)
            << read_file(dir.file("error.log"));
    }
    // The well-formed one starts.
    TempDir dir;
    // This plan leaves the settings at their defaults, so the hash is of another cost than the
    // verifier's. That makes it stale, not malformed, and it must not stop the start.
    NodePlan plan;
    plan.modules = {"signon_verifier"};
    plan.seeds = {one_account("eve", good)};
    EXPECT_NO_THROW(make_node(plan, dir));
}

// Failed sign-ons hold an account, and separately a peer (a sender identity), once they pass
// the free failures or the hour's cap; a held attempt is answered as a failure without
// looking at the password, and the hold's start is one audit line. Seeded passwords are
// "pw-" and the user's name.
TEST(SignonVerifierThrottle, FailuresHoldTheAccountAndThePeer) {
    // An expected AUTHFAIL with right set to true marks a held attempt: the password is correct,
    // and only the hold can have caused the refusal.
    struct Step {
        const char *user;
        bool right;
        uint8_t sender;
        int code;
        int sleep_ms = 0;  // before the step
    };
    // The audit entries are substrings of the lines expected. Their number must match exactly, so
    // a case with an empty list states that no hold began at all.
    struct Case {
        const char *what;
        std::string para;
        std::vector<Step> steps;
        std::vector<std::string> audit;  // lines expected, in order
    };
    // The defaults: 10 free failures for an account, 30 for a peer, then 1 s.
    std::vector<Step> account_defaults, peer_defaults;
    // Eleven different senders each fail once, so no peer comes near its own limit and only
    // alice's count grows. The eleventh failure passes the 10 free ones and starts the hold, which
    // then refuses the right password from a twelfth sender.
    for (uint8_t i = 1; i <= 11; i++) account_defaults.push_back({"alice", false, i, AUTHFAIL});
    account_defaults.push_back({"alice", true, 12, AUTHFAIL});
    // All 31 failures come from peer 1, and the last one passes its 30 free ones. The name is
    // unknown and the case expects the peer's line alone, so failures for a missing account start
    // no account hold. Bob is then refused from peer 1 but signs on from peer 2.
    for (int i = 0; i < 31; i++) peer_defaults.push_back({"nobody", false, 1, NOUSER});
    peer_defaults.push_back({"bob", true, 1, AUTHFAIL});
    peer_defaults.push_back({"bob", true, 2, SUCCEED});
    // A delay of 600000 ms is ten minutes, so those holds cannot run out during a case. In the
    // doubling case, with one free failure and a 1 ms base, the second failure gives 1 ms and the
    // third 2 ms; the 20 ms sleeps outlast both. The cap differs from the free failures in that
    // reaching it is enough: with a cap of 3, the third failure already starts the hold. In the
    // last case alice fails four times and peer 1 eight times, beyond their limits of 2 and 4,
    // unless each success resets both counts.
    Case cases[] = {
        {"the defaults for an account", "\"throttle_base_delay_ms\": 1000", account_defaults,
         {"account alice throttled after 11 failed sign-ons: refused for 1000 ms"}},
        {"the defaults for a peer", "\"throttle_base_delay_ms\": 1000", peer_defaults,
         {"peer " + hex(filled(1).data(), 32) + " throttled after 31 failed sign-ons: refused for 1000 ms"}},
        {"an account, held after its free failures, from every peer",
         R"("throttle_account_free_failures": 2, "throttle_base_delay_ms": 600000)",
         {{"alice", false, 1, AUTHFAIL},
          {"alice", false, 2, AUTHFAIL},
          {"alice", false, 3, AUTHFAIL},  // the third starts the hold
          {"alice", true, 4, AUTHFAIL},
          {"bob", true, 1, SUCCEED}},
         {"signon_verifier: account alice throttled after 3 failed sign-ons: refused for 600000 ms"}},
        {"a peer, held after its free failures, for every account; an unknown user still NOUSER",
         R"("throttle_peer_free_failures": 3, "throttle_base_delay_ms": 600000)",
         {{"alice", false, 1, AUTHFAIL},
          {"nobody", false, 1, NOUSER},
          {"bob", false, 1, AUTHFAIL},
          {"carol", false, 1, AUTHFAIL},  // the fourth failure of peer 1
          {"dave", true, 1, AUTHFAIL},
          {"nobody", true, 1, NOUSER},
          {"dave", true, 2, SUCCEED}},
         {"signon_verifier: peer " + hex(filled(1).data(), 32) +
          " throttled after 4 failed sign-ons: refused for 600000 ms"}},
        {"the delay doubles with every further failure and ends",
         R"("throttle_account_free_failures": 1, "throttle_base_delay_ms": 1)",
         {{"alice", false, 1, AUTHFAIL},
          {"alice", false, 1, AUTHFAIL, 20},
          {"alice", false, 1, AUTHFAIL, 20},
          {"alice", true, 1, SUCCEED, 20}},
         {"account alice throttled after 2 failed sign-ons: refused for 1 ms",
          "account alice throttled after 3 failed sign-ons: refused for 2 ms"}},
        {"the hour's cap holds whatever the free failures",
         R"("throttle_max_failures_per_hour": 3)",
         {{"alice", false, 1, AUTHFAIL},
          {"alice", false, 2, AUTHFAIL},
          {"alice", false, 3, AUTHFAIL},
          {"alice", true, 4, AUTHFAIL},
          {"bob", true, 4, SUCCEED}},
         {"account alice throttled after 3 failed sign-ons (the hour's cap): refused for"}},
        {"a success ends the account's and the peer's consecutive failures",
         R"("throttle_account_free_failures": 2, "throttle_peer_free_failures": 4, "throttle_base_delay_ms": 600000)",
         {{"alice", false, 1, AUTHFAIL},
          {"alice", false, 1, AUTHFAIL},
          {"bob", false, 1, AUTHFAIL},
          {"bob", false, 1, AUTHFAIL},
          {"carol", true, 1, SUCCEED},  // peer 1 back to none in a row
          {"dave", false, 1, AUTHFAIL},
          {"dave", false, 1, AUTHFAIL},
          {"alice", true, 1, SUCCEED},  // alice back to none in a row
          {"alice", false, 1, AUTHFAIL},
          {"alice", false, 1, AUTHFAIL},
          {"alice", true, 1, SUCCEED}},
         {}},
    };
    std::string accounts = R"([{"type": 4112, "subtype": 3, "records": [)";
    // The comma is left out for the name beginning with 'a', so alice has to stay first and be the
    // only such name, or the JSON breaks. The hashes are made once and shared by all the cases.
    for (const char *user : {"alice", "bob", "carol", "dave"})
        accounts += std::string(user[0] == 'a' ? "" : ", ") + R"({"user_name": ")" + user +
                    R"(", "passwd": ")" + stored_form(std::string("pw-") + user, &kCheap) + R"("})";
    accounts += "]}]";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        NodePlan plan;
        plan.modules = {"signon_verifier"};
        // The case's para follows a comma, so it must hold at least one field and no braces of its
        // own.
        plan.para["signon_verifier"] = std::string("{") + kCheapPara + ", " + c.para + "}";
        plan.seeds = {accounts};
        // Each case gets a new directory and node, so neither failure counts nor audit lines carry
        // over from the case before.
        auto node = make_node(plan, dir);
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step &s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (s.sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(s.sleep_ms));
            std::string password = s.right ? std::string("pw-") + s.user : "wrong";
            EXPECT_EQ(answer(*node, s.user, password, s.sender), s.code);
        }
        std::vector<std::string> throttled;
        for (const auto &l : node->audit_lines())
            if (l.find("throttled") != std::string::npos) throttled.push_back(l);
        // Has to be an ASSERT: the loop below indexes throttled by the expected count and would
        // run past its end if lines were missing.
        ASSERT_EQ(throttled.size(), c.audit.size()) << (throttled.empty() ? "" : throttled[0]);
        for (size_t i = 0; i < c.audit.size(); i++)
            EXPECT_NE(throttled[i].find(c.audit[i]), std::string::npos) << throttled[i];
        // A held attempt with the right password signs nobody on.
        for (const char *user : {"alice", "bob", "carol", "dave"}) {
            // Worked out from the steps themselves: an account should be marked only if some step
            // for it expects SUCCEED. In the first case alice gives the right password while held,
            // so her curr_state must still be 0.
            bool signed_on = false;
            for (const Step &s : c.steps) signed_on |= s.code == SUCCEED && std::string(s.user) == user;
            EXPECT_EQ(account(user)->curr_state, signed_on ? SUCCEED : 0) << user;
        }
    }
}
