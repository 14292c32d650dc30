// The record store through the host API: look-ups, replacement, re-indexing, walks,
// identifiers, seed data and persistence across restarts (kill -9: store_durability_test).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "formats/format.h"
#include "store/record_store.h"
#include "test_node.h"

using namespace tbtest;

namespace {

// Checks the record store from two sides: some tests start a node from a NodePlan and use the
// memdb_ calls, others build a tb::RecordStore or tb::StoreEntry directly. Seed JSON goes in
// through the plan, so the node holds those records once make_node returns. The memdb_ calls take
// no node argument, so the node variable has to stay in scope while they run. The TempDir must
// outlive the node and, in the restart test, carries the records from one node to the next.
const char *kAccountsSeed = R"([{"type": 4112, "subtype": 3, "records": [
  {"user_name": "alice", "passwd": "pw-a", "role": 1, "curr_state": 0},
  {"user_name": "bob",   "passwd": "pw-b", "role": 2}
]}])";

// Looks the account up anew on each call, so after a store it gives the record as it now stands.
// The result points into the store's entry and is null when the name is absent.
record_USER_DEFINE_SERVER_STATE *account(const char *name) {
    DB_RECORD *e = memdb_find_first(4112, 3, "user_name", name);
    return e ? static_cast<record_USER_DEFINE_SERVER_STATE *>(e->record) : nullptr;
}

}  // namespace

TEST(Store, SeedRecordsAreFoundByFieldAndByIdentifier) {
    TempDir dir;
    NodePlan plan;
    plan.seeds = {kAccountsSeed};
    auto node = make_node(plan, dir, false);
    DB_RECORD *alice = memdb_find_first(4112, 3, "user_name", "alice");
    ASSERT_NE(alice, nullptr);
    auto *rec = static_cast<record_USER_DEFINE_SERVER_STATE *>(alice->record);
    EXPECT_STREQ(rec->passwd, "pw-a");
    EXPECT_EQ(rec->role, 1);
    // Both look-ups must lead to one entry: the pointers are compared, which a second copy with
    // equal contents would fail.
    EXPECT_EQ(memdb_find(alice->head.uuid, 4112, 3), alice);
    BYTE id[32];
    // The identifier can be computed again from the record's contents and equals the one in the
    // stored head.
    ASSERT_EQ(memdb_comp_record_uuid(rec, 4112, 3, id), 0);
    EXPECT_EQ(std::memcmp(id, alice->head.uuid, 32), 0);
    EXPECT_EQ(memdb_find_first(4112, 3, "user_name", "carol"), nullptr);
    // An unknown field, like an unknown subtype below, answers as a missing value does: with null.
    EXPECT_EQ(memdb_find_first(4112, 3, "no_such_field", "alice"), nullptr);
    EXPECT_EQ(memdb_find_first(4112, 99, "user_name", "alice"), nullptr);
    // A number is looked up by the address of an int, not by its text. Role 2 belongs to bob, the
    // second seed, so a hit on the first record would show.
    int role = 2;
    DB_RECORD *by_role = memdb_find_first(4112, 3, "role", &role);
    ASSERT_NE(by_role, nullptr);
    EXPECT_STREQ(static_cast<record_USER_DEFINE_SERVER_STATE *>(by_role->record)->user_name, "bob");
    EXPECT_TRUE(memdb_find_recordtype(4112, 3));
    EXPECT_FALSE(memdb_find_recordtype(4112, 99));
}

// For every key of a field the index gives the first entry in insertion order, through
// replacement, re-keying and removal; thousands of entries make its tables grow, and removing
// half of them makes them close the gaps.
TEST(Store, TheIndexGivesTheFirstInInsertionOrderThroughChangesAndRemovals) {
    auto formats = tb::FormatRegistry::load_dirs({TB_FORMATS_DIR});
    // No node here: the store runs on a memory backend, and the callback drops the strings it is
    // given.
    tb::RecordStore store(*formats, tb::memory_backend(), [](const std::string &) {});
    // Storing the same i again replaces the account instead of adding one, because the role does
    // not enter the identifier. put(1, 2) thus moves user1 from role 1 to role 2.
    auto put = [&](int i, int role) {
        std::string name = "user" + std::to_string(i);
        record_USER_DEFINE_SERVER_STATE a{};
        a.user_name = name.data();
        a.passwd = const_cast<char *>("pw");
        a.role = role;
        return store.store(&a, 4112, 3, nullptr) != nullptr;
    };
    auto by_name = [&](int i) { return store.find_first(4112, 3, "user_name", ("user" + std::to_string(i)).c_str()); };
    // Goes from name to identifier, which remove needs. An absent name gives false before the
    // store is asked to remove.
    auto remove = [&](int i) {
        tb::EntryRef e = by_name(i);
        std::string reason;
        return e && store.remove(4112, 3, e->uuid(), reason);
    };
    auto first_with_role = [&](int role) -> std::string {
        tb::EntryRef e = store.find_first(4112, 3, "role", &role);
        return e ? static_cast<record_USER_DEFINE_SERVER_STATE *>(e->record())->user_name : "none";
    };
    constexpr int kAccounts = 3000;
    // Roles run 0, 1, 2, 0, ...: role 1 starts with user1, user4, user7 and role 2 with user2,
    // user5.
    for (int i = 0; i < kAccounts; i++) ASSERT_TRUE(put(i, i % 3));
    // A change that just returns true asks a further question about the state the step before it
    // left.
    struct Step {
        const char *what;
        std::function<bool()> change;
        int role;
        const char *first;
    } steps[] = {
        {"as stored", [] { return true; }, 1, "user1"},
        {"user1 moves to role 2, user4 leads role 1", [&] { return put(1, 2); }, 1, "user4"},
        {"user1 keeps its place: it leads role 2", [] { return true; }, 2, "user1"},
        {"user4 goes, user7 leads role 1", [&] { return remove(4); }, 1, "user7"},
        {"user1 back in role 1 leads it again", [&] { return put(1, 1); }, 1, "user1"},
        {"user1 goes, user7 leads again", [&] { return remove(1); }, 1, "user7"},
        {"a role nobody has", [] { return true; }, 5, "none"},
    };
    // The steps build on each other and cannot be reordered: user7 leads role 1 once user1 has
    // moved away and user4 is gone. When user1 returns to role 1 it leads again, because
    // replacement kept its original place.
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(step.change());
        EXPECT_EQ(first_with_role(step.role), step.first);
    }
    for (int i = 0; i < kAccounts; i += 2) {
        // A second remove of user4 would return false and stop the test.
        if (i == 4) continue;  // gone already
        ASSERT_TRUE(remove(i)) << i;
    }
    // Role 0 was user0, user3, user6 and so on; the even ones are gone, so user3 is now first.
    EXPECT_EQ(first_with_role(0), "user3");
    for (int i = 0; i < kAccounts; i++) {
        // Odd numbers stay, except user1, which the steps removed. Removed names are asked for
        // too, so a stale index slot would show as a hit.
        bool kept = i % 2 == 1 && i != 1;
        tb::EntryRef e = by_name(i);
        ASSERT_EQ(bool(e), kept) << i;
        if (kept) {
            EXPECT_EQ(store.find(e->uuid().data(), 4112, 3).get(), e.get()) << i;
        }
    }
    // 3000 / 2 = 1500 odd accounts, less user1, makes 1499.
    EXPECT_EQ(store.list(4112, 3).size(), size_t(kAccounts / 2 - 1));
}

// A version's identifier (and a shared store's row version) lie before its head, its name
// after the record: each case reads back what went in, on entries of both layouts.
TEST(Store, AnEntryHoldsItsRecordIdentifierAndNameWhereverItsLayoutPutsThem) {
    auto formats = tb::FormatRegistry::load_dirs({TB_FORMATS_DIR});
    const tb::Format *f = formats->find(4112, 3);
    ASSERT_NE(f, nullptr);
    const std::string long_name(40, 'n');
    // want is the name read back: null and empty both give "", and 40 characters are cut to 31.
    struct Case {
        const char *name;
        std::string want;
    } cases[] = {{nullptr, ""}, {"", ""}, {"boot", "boot"}, {long_name.c_str(), std::string(31, 'n')}};
    for (bool versioned : {false, true})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(versioned ? "versioned, " : "") + "name " + (c.name ? c.name : "null"));
            std::string user = "user-" + std::to_string(c.want.size());
            record_USER_DEFINE_SERVER_STATE a{};
            a.user_name = user.data();
            a.passwd = const_cast<char *>("pw");
            a.role = 7;
            tb::Uuid id;
            // Neighbouring bytes differ, so a shifted read would not match, and adding versioned
            // gives the two layouts different identifiers. With 32 bytes the largest value is 31 *
            // 7 + 1 = 218, which still fits in a byte.
            for (size_t i = 0; i < id.size(); i++) id[i] = uint8_t(i * 7 + versioned);
            tb::EntryRef e = tb::StoreEntry::make(f, &a, id, c.name, versioned);
            EXPECT_EQ(e->uuid(), id);
            EXPECT_STREQ(e->name(), c.want.c_str());
            // The record holds pointers, so its address must be a multiple of 8 whatever the
            // layout puts before it.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(e->record()) % 8, 0u);
            auto *copy = static_cast<record_USER_DEFINE_SERVER_STATE *>(e->record());
            EXPECT_NE(copy->user_name, a.user_name);  // deep-copied into the entry
            EXPECT_STREQ(copy->user_name, user.c_str());
            EXPECT_STREQ(copy->passwd, "pw");
            EXPECT_EQ(copy->role, 7);
            UUID_HEAD h = e->head();
            EXPECT_EQ(std::memcmp(h.uuid, id.data(), sizeof h.uuid), 0);
            EXPECT_STREQ(h.name, c.want.c_str());
            EXPECT_EQ(h.type, 4112);
            EXPECT_EQ(h.subtype, 3);
        }
}

TEST(Store, StoringAgainAfterAnInPlaceChangeReindexes) {
    TempDir dir;
    NodePlan plan;
    plan.seeds = {kAccountsSeed};
    auto node = make_node(plan, dir, false);
    // Two distinct values: the first store files the entry under the old one, so that the second
    // store has a key to drop.
    auto old_sender = filled(0xA1), new_sender = filled(0xB2);
    DB_RECORD *e = memdb_find_first(4112, 3, "user_name", "alice");
    auto *rec = static_cast<record_USER_DEFINE_SERVER_STATE *>(e->record);
    // The write goes straight into the stored record; memdb_store_record then has to bring the
    // index in line with it.
    std::memcpy(rec->proc_uuid, old_sender.data(), 32);
    ASSERT_EQ(memdb_store_record(e), 0);
    EXPECT_EQ(memdb_find_first(4112, 3, "proc_uuid", old_sender.data()), e);

    std::memcpy(rec->proc_uuid, new_sender.data(), 32);
    ASSERT_EQ(memdb_store_record(e), 0);
    // By the time of the store call the record no longer contains the old key. An index that took
    // the key to drop from the record would leave a stale hit here.
    EXPECT_EQ(memdb_find_first(4112, 3, "proc_uuid", old_sender.data()), nullptr);
    EXPECT_EQ(memdb_find_first(4112, 3, "proc_uuid", new_sender.data()), e);
    EXPECT_EQ(memdb_find_first(4112, 3, "user_name", "alice"), e);
}

TEST(Store, StoringUnderTheSameIdentifierReplacesInPlace) {
    TempDir dir;
    NodePlan plan;
    plan.seeds = {kAccountsSeed};
    auto node = make_node(plan, dir, false);
    // A struct copy duplicates the pointers, not the texts: copy.passwd still points at the stored
    // record's text. The pointer comparison below relies on that.
    record_USER_DEFINE_SERVER_STATE copy = *account("alice");
    copy.curr_state = SUCCEED;
    DB_RECORD *stored = memdb_store(&copy, 4112, 3, nullptr);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(account("alice")->curr_state, SUCCEED);
    EXPECT_NE(account("alice")->passwd, copy.passwd) << "the store keeps its own copy";
    // The walk keeps insertion order: alice (replaced in place), then bob.
    auto *first = static_cast<record_USER_DEFINE_SERVER_STATE *>(memdb_get_first_record(4112, 3));
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->user_name, "alice");
    // The call names just the kind, so the position of the walk is kept between calls;
    // memdb_get_first_record starts it and null marks its end.
    auto *second = static_cast<record_USER_DEFINE_SERVER_STATE *>(memdb_get_next_record(4112, 3));
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->user_name, "bob");
    EXPECT_EQ(memdb_get_next_record(4112, 3), nullptr);
    EXPECT_EQ(memdb_get_first_record(576, 2), nullptr);
}

TEST(Store, PcrMeasureIsIdentifiedByNodeAndIndexAlone) {
    TempDir dir;
    auto node = make_node(NodePlan{}, dir, false);
    // a and b differ in pcr_value alone and must share an identifier; c has another index and must
    // get its own.
    record_INTEGRITY_COLLECT_PCR_MEASURE a{}, b{}, c{};
    std::memset(a.node_uuid, 1, 32);
    a.pcr_index = 8;
    std::memset(a.pcr_value, 0x11, 32);
    b = a;
    std::memset(b.pcr_value, 0x22, 32);
    c = a;
    c.pcr_index = 14;
    BYTE ia[32], ib[32], ic[32];
    memdb_comp_record_uuid(&a, 25360, 6, ia);
    memdb_comp_record_uuid(&b, 25360, 6, ib);
    memdb_comp_record_uuid(&c, 25360, 6, ic);
    EXPECT_EQ(std::memcmp(ia, ib, 32), 0);
    EXPECT_NE(std::memcmp(ia, ic, 32), 0);
    ASSERT_NE(memdb_store(&a, 25360, 6, nullptr), nullptr);
    // b was not stored: its identifier finds a, as the value 0x11 confirms.
    DB_RECORD *found = memdb_find(ib, 25360, 6);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(static_cast<record_INTEGRITY_COLLECT_PCR_MEASURE *>(found->record)->pcr_value[0], 0x11);
}

TEST(Store, CharFieldsOfExactly32CharactersAreReadWithinTheField) {
    TempDir dir;
    NodePlan plan;
    // The name has 26 letters and 6 digits, 32 characters, which leaves no room for a zero. The 64
    // hex digits become 32 bytes of 0xaa in the next field, so reading past the name would pick
    // those up.
    plan.seeds = {R"([{"type": 13056, "subtype": 4, "records": [
      {"user_name": "abcdefghijklmnopqrstuvwxyz012345", "pik_uuid": ")" +
                  std::string(64, 'a') + R"("}]}])"};
    auto node = make_node(plan, dir, false);
    DB_RECORD *e = memdb_find_first(13056, 4, "user_name", "abcdefghijklmnopqrstuvwxyz012345");
    ASSERT_NE(e, nullptr);
    auto *ks = static_cast<record_TCM_KEY_DESC_LOCAL_KEYSET *>(e->record);
    // The length is given because the field has no terminator; the bare pointer would run on into
    // pik_uuid.
    EXPECT_EQ(std::string(ks->user_name, 32), "abcdefghijklmnopqrstuvwxyz012345");
    EXPECT_EQ(ks->pik_uuid[0], 0xaa) << "the next field follows with no zero between";
    // A prefix of 31 characters must miss, so the comparison has to cover the whole field.
    EXPECT_EQ(memdb_find_first(13056, 4, "user_name", "abcdefghijklmnopqrstuvwxyz01234"), nullptr);
}

TEST(Store, RecordsSurviveARestartAndSeedDataDoesNotOverwriteThem) {
    TempDir dir;
    NodePlan plan;
    plan.seeds = {kAccountsSeed};
    plan.persistent = true;
    // Kept outside the block, because the entry it is copied from ends with the first node.
    BYTE id[32];
    {
        auto node = make_node(plan, dir, false);
        record_USER_DEFINE_SERVER_STATE copy = *account("alice");
        copy.curr_state = SUCCEED;
        DB_RECORD *e = memdb_store(&copy, 4112, 3, nullptr);
        ASSERT_NE(e, nullptr);
        std::memcpy(id, e->head.uuid, 32);
        // The seeds have no record of this kind, so after the restart it can come only from what
        // was stored.
        record_GENERAL_RETURN_UUID policy{const_cast<char *>("boot"), {}};
        std::memset(policy.return_value, 0x5A, 32);
        ASSERT_NE(memdb_store(&policy, 576, 2, nullptr), nullptr);
    }
    // The first node is destroyed by now. The same seeds are given again, and writing the seeded
    // alice over the stored one would lose the change to curr_state.
    auto node = make_node(plan, dir, false);
    DB_RECORD *e = memdb_find(id, 4112, 3);
    ASSERT_NE(e, nullptr) << "found again under the same identifier";
    EXPECT_EQ(static_cast<record_USER_DEFINE_SERVER_STATE *>(e->record)->curr_state, SUCCEED);
    EXPECT_EQ(memdb_find_first(4112, 3, "user_name", "alice"), e);
    EXPECT_NE(memdb_find_first(4112, 3, "user_name", "bob"), nullptr);
    DB_RECORD *p = memdb_find_first(576, 2, "name", "boot");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<record_GENERAL_RETURN_UUID *>(p->record)->return_value[31], 0x5A);
}

TEST(Store, BadSeedDataIsRefusedNamingFileAndField) {
    struct Case {
        // Each seed has one mistake, and expected is part of the message it must raise. The long
        // name has 33 characters, one more than its field takes; the last case repeats a user_name
        // with another role.
        std::string seed;
        const char *expected;
    } cases[] = {
        {R"([{"type": 4112, "subtype": 3, "records": [{"user_nam": "x"}]}])", "user_nam"},
        {R"([{"type": 4112, "subtype": 3, "records": [{"role": "admin"}]}])", "role: expected an integer"},
        {R"([{"type": 4112, "subtype": 3, "records": [{"proc_uuid": "zz"}]}])", "proc_uuid: expected 64 hex digits"},
        {R"([{"type": 1, "subtype": 1, "records": []}])", "no format description"},
        {R"([{"type": 13056, "subtype": 4, "records": [{"user_name": "012345678901234567890123456789012"}]}])",
         "longer than 32"},
        {"[", "not valid JSON"},
        {R"([{"type": 4112, "subtype": 3, "records": [{"user_name": "a"}, {"user_name": "a", "role": 2}]}])",
         "records[1]: another seed record of record_USER_DEFINE_SERVER_STATE has the same user_name"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        NodePlan plan;
        plan.seeds = {c.seed};
        try {
            auto node = make_node(plan, dir, false);
            // Reached when make_node did not throw. ADD_FAILURE records that and lets the
            // remaining cases run.
            ADD_FAILURE() << "accepted " << c.seed;
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find("seed0.json"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}
