// The record store through the host API: look-ups, replacement, re-indexing, walks,
// identifiers, seed data and persistence across restarts (kill -9: store_durability_test).
#include <gtest/gtest.h>

#include <cstring>

#include "test_node.h"

using namespace tbtest;

namespace {

const char *kAccountsSeed = R"([{"type": 4112, "subtype": 3, "records": [
  {"user_name": "alice", "passwd": "pw-a", "role": 1, "curr_state": 0},
  {"user_name": "bob",   "passwd": "pw-b", "role": 2}
]}])";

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
    EXPECT_EQ(memdb_find(alice->head.uuid, 4112, 3), alice);
    BYTE id[32];
    ASSERT_EQ(memdb_comp_record_uuid(rec, 4112, 3, id), 0);
    EXPECT_EQ(std::memcmp(id, alice->head.uuid, 32), 0);
    EXPECT_EQ(memdb_find_first(4112, 3, "user_name", "carol"), nullptr);
    EXPECT_EQ(memdb_find_first(4112, 3, "no_such_field", "alice"), nullptr);
    EXPECT_EQ(memdb_find_first(4112, 99, "user_name", "alice"), nullptr);
    int role = 2;
    DB_RECORD *by_role = memdb_find_first(4112, 3, "role", &role);
    ASSERT_NE(by_role, nullptr);
    EXPECT_STREQ(static_cast<record_USER_DEFINE_SERVER_STATE *>(by_role->record)->user_name, "bob");
    EXPECT_TRUE(memdb_find_recordtype(4112, 3));
    EXPECT_FALSE(memdb_find_recordtype(4112, 99));
}

TEST(Store, StoringAgainAfterAnInPlaceChangeReindexes) {
    TempDir dir;
    NodePlan plan;
    plan.seeds = {kAccountsSeed};
    auto node = make_node(plan, dir, false);
    auto old_sender = filled(0xA1), new_sender = filled(0xB2);
    DB_RECORD *e = memdb_find_first(4112, 3, "user_name", "alice");
    auto *rec = static_cast<record_USER_DEFINE_SERVER_STATE *>(e->record);
    std::memcpy(rec->proc_uuid, old_sender.data(), 32);
    ASSERT_EQ(memdb_store_record(e), 0);
    EXPECT_EQ(memdb_find_first(4112, 3, "proc_uuid", old_sender.data()), e);

    std::memcpy(rec->proc_uuid, new_sender.data(), 32);
    ASSERT_EQ(memdb_store_record(e), 0);
    EXPECT_EQ(memdb_find_first(4112, 3, "proc_uuid", old_sender.data()), nullptr);
    EXPECT_EQ(memdb_find_first(4112, 3, "proc_uuid", new_sender.data()), e);
    EXPECT_EQ(memdb_find_first(4112, 3, "user_name", "alice"), e);
}

TEST(Store, StoringUnderTheSameIdentifierReplacesInPlace) {
    TempDir dir;
    NodePlan plan;
    plan.seeds = {kAccountsSeed};
    auto node = make_node(plan, dir, false);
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
    auto *second = static_cast<record_USER_DEFINE_SERVER_STATE *>(memdb_get_next_record(4112, 3));
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->user_name, "bob");
    EXPECT_EQ(memdb_get_next_record(4112, 3), nullptr);
    EXPECT_EQ(memdb_get_first_record(576, 2), nullptr);
}

TEST(Store, PcrMeasureIsIdentifiedByNodeAndIndexAlone) {
    TempDir dir;
    auto node = make_node(NodePlan{}, dir, false);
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
    DB_RECORD *found = memdb_find(ib, 25360, 6);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(static_cast<record_INTEGRITY_COLLECT_PCR_MEASURE *>(found->record)->pcr_value[0], 0x11);
}

TEST(Store, CharFieldsOfExactly32CharactersAreReadWithinTheField) {
    TempDir dir;
    NodePlan plan;
    plan.seeds = {R"([{"type": 13056, "subtype": 4, "records": [
      {"user_name": "abcdefghijklmnopqrstuvwxyz012345", "pik_uuid": ")" +
                  std::string(64, 'a') + R"("}]}])"};
    auto node = make_node(plan, dir, false);
    DB_RECORD *e = memdb_find_first(13056, 4, "user_name", "abcdefghijklmnopqrstuvwxyz012345");
    ASSERT_NE(e, nullptr);
    auto *ks = static_cast<record_TCM_KEY_DESC_LOCAL_KEYSET *>(e->record);
    EXPECT_EQ(std::string(ks->user_name, 32), "abcdefghijklmnopqrstuvwxyz012345");
    EXPECT_EQ(ks->pik_uuid[0], 0xaa) << "the next field follows with no zero between";
    EXPECT_EQ(memdb_find_first(13056, 4, "user_name", "abcdefghijklmnopqrstuvwxyz01234"), nullptr);
}

TEST(Store, RecordsSurviveARestartAndSeedDataDoesNotOverwriteThem) {
    TempDir dir;
    NodePlan plan;
    plan.seeds = {kAccountsSeed};
    plan.persistent = true;
    BYTE id[32];
    {
        auto node = make_node(plan, dir, false);
        record_USER_DEFINE_SERVER_STATE copy = *account("alice");
        copy.curr_state = SUCCEED;
        DB_RECORD *e = memdb_store(&copy, 4112, 3, nullptr);
        ASSERT_NE(e, nullptr);
        std::memcpy(id, e->head.uuid, 32);
        record_GENERAL_RETURN_UUID policy{const_cast<char *>("boot"), {}};
        std::memset(policy.return_value, 0x5A, 32);
        ASSERT_NE(memdb_store(&policy, 576, 2, nullptr), nullptr);
    }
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
            ADD_FAILURE() << "accepted " << c.seed;
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find("seed0.json"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}
