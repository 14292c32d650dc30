// The current version of a stored policy, loaded through a real node's store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "measurement_writer.h"
#include "peer_kinds.h"
#include "policy_store.h"
#include "policy_write.h"
#include "test_node.h"

namespace m = peer::measure;

namespace {

// A version as trustbusctl stores it: its text under its digest, then the version. With
// `right_digest` false the version names the digest of another text.
DB_RECORD *store_version(const std::string &name, int version, const std::string &text, bool current,
                         bool right_digest = true) {
    std::string digest = tbtest::tpm_hash(0x000B, text);
    record_TRUST_EVENT_POLICY_TEXT t{};
    memcpy(t.digest, digest.data(), sizeof t.digest);
    std::string copy = right_digest ? text : text + " ";
    t.text = copy.data();
    if (!memdb_store(&t, DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_POLICY_TEXT, nullptr)) return nullptr;
    record_TRUST_EVENT_POLICY rec{};
    memcpy(rec.name, name.data(), std::min(name.size(), sizeof rec.name));
    rec.version = version;
    rec.kind = POLICY_KIND_RUNTIME;
    memcpy(rec.digest, digest.data(), sizeof rec.digest);
    if (current) memcpy(rec.current_name, name.data(), std::min(name.size(), sizeof rec.current_name));
    return memdb_store(&rec, DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_POLICY, name.c_str());
}

std::string runtime_policy(const std::string &path) {
    return R"({"kind": "runtime", "allowed": {")" + path + R"(": ["sha256:)" + std::string(64, 'a') + R"("]}})";
}

}  // namespace

TEST(PolicyStore, TheCurrentVersionIsLoadedParsedWithItsVersionAndDigest) {
    tbtest::TempDir dir;
    tbtest::NodePlan plan;
    auto node = tbtest::make_node(plan, dir, false);
    std::string why;
    EXPECT_EQ(m::load_current_policy("servers", why), nullptr);
    EXPECT_EQ(why, "no policy \"servers\"");

    ASSERT_NE(store_version("servers", 1, runtime_policy("/bin/one"), false), nullptr);
    ASSERT_NE(store_version("servers", 2, runtime_policy("/bin/two"), true), nullptr);
    // A version may also hold its document itself, as a seed record does.
    record_TRUST_EVENT_POLICY inline_text{};
    memcpy(inline_text.name, "desktops", 8);
    inline_text.version = 1;
    std::string desk = runtime_policy("/bin/desk"), desk_digest = tbtest::tpm_hash(0x000B, desk);
    memcpy(inline_text.digest, desk_digest.data(), sizeof inline_text.digest);
    memcpy(inline_text.current_name, "desktops", 8);
    inline_text.text = desk.data();
    ASSERT_NE(memdb_store(&inline_text, DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_POLICY, "desktops"), nullptr);
    auto p = m::load_current_policy("servers", why);
    ASSERT_NE(p, nullptr) << why;
    EXPECT_EQ(p->version, 2);
    EXPECT_EQ(p->kind, m::PolicyKind::Runtime);
    EXPECT_EQ(p->digest_hex, m::to_hex(tbtest::tpm_hash(0x000B, runtime_policy("/bin/two"))));
    ASSERT_NE(p->runtime(), nullptr);
    EXPECT_NE(p->runtime()->digests_for("/bin/two"), nullptr);
    EXPECT_EQ(p->runtime()->digests_for("/bin/one"), nullptr);
    EXPECT_EQ(m::load_current_policy("servers", why), p);  // one parse for an unchanged version
    auto d = m::load_current_policy("desktops", why);
    ASSERT_NE(d, nullptr) << why;
    EXPECT_NE(d->runtime()->digests_for("/bin/desk"), nullptr);

    ASSERT_NE(store_version("broken", 1, runtime_policy("/bin/x"), true, false), nullptr);
    EXPECT_EQ(m::load_current_policy("broken", why), nullptr);
    EXPECT_EQ(why, "policy \"broken\" version 1: its text does not match its digest");
    ASSERT_NE(store_version("invalid", 1, R"({"kind": "runtime", "keys": [1]})", true), nullptr);
    record_TRUST_EVENT_POLICY lost{};
    memcpy(lost.name, "lost", 4);
    lost.version = 1;
    memset(lost.digest, 7, sizeof lost.digest);
    memcpy(lost.current_name, "lost", 4);
    ASSERT_NE(memdb_store(&lost, DTYPE_TRUST_EVENT, SUBTYPE_TRUST_EVENT_POLICY, "lost"), nullptr);
    EXPECT_EQ(m::load_current_policy("lost", why), nullptr);
    EXPECT_EQ(why, "policy \"lost\" version 1: its text is not in the store");
    EXPECT_EQ(m::load_current_policy("invalid", why), nullptr);
    EXPECT_EQ(why, "policy \"invalid\" version 1: \"keys\": item 0 is not a PEM public key");
    EXPECT_EQ(m::load_current_policy("a/b", why), nullptr);
    EXPECT_EQ(why, "a policy name holds only letters, digits, '.', '_' and '-'");
}

// A store may hold more than one current version of a name (an add whose last writes failed, a
// seed that marks two): the next add leaves its own version the only current one, so that a
// loader never keeps finding an older one first.
TEST(PolicyStore, AnAddLeavesItsVersionTheOnlyCurrentOne) {
    tbtest::TempDir dir;
    tbtest::NodePlan plan;
    auto node = tbtest::make_node(plan, dir, false);
    ASSERT_NE(store_version("servers", 1, runtime_policy("/bin/one"), true), nullptr);
    ASSERT_NE(store_version("servers", 2, runtime_policy("/bin/two"), true), nullptr);
    m::LoadedPolicy parsed;
    std::string why;
    ASSERT_TRUE(m::parse_policy("servers", 0, runtime_policy("/bin/three"), parsed, why)) << why;
    m::MemdbPolicyRecords store;
    int version = 0;
    ASSERT_TRUE(m::add_policy_version(store, parsed, runtime_policy("/bin/three"), version, why)) << why;
    EXPECT_EQ(version, 3);
    std::vector<m::StoredPolicyVersion> all;
    ASSERT_TRUE(store.list_versions(all, why)) << why;
    ASSERT_EQ(all.size(), 3u);
    for (const m::StoredPolicyVersion &v : all) EXPECT_EQ(v.current, v.version == 3) << "version " << v.version;
    auto p = m::load_current_policy("servers", why);
    ASSERT_NE(p, nullptr) << why;
    EXPECT_EQ(p->version, 3);
}
