// The current version of a stored policy, loaded through a real node's store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "measurement_writer.h"
#include "peer_kinds.h"
#include "policy_store.h"
#include "test_node.h"

namespace m = peer::measure;

namespace {

// A version as trustbusctl stores it.
DB_RECORD *store_version(const std::string &name, int version, const std::string &text, bool current,
                         bool right_digest = true) {
    record_TRUST_EVENT_POLICY rec{};
    memcpy(rec.name, name.data(), std::min(name.size(), sizeof rec.name));
    rec.version = version;
    rec.kind = POLICY_KIND_RUNTIME;
    std::string digest = tbtest::tpm_hash(0x000B, right_digest ? text : text + " ");
    memcpy(rec.digest, digest.data(), sizeof rec.digest);
    if (current) memcpy(rec.current_name, name.data(), std::min(name.size(), sizeof rec.current_name));
    std::string copy = text;
    rec.text = copy.data();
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
    ASSERT_NE(store_version("desktops", 1, runtime_policy("/bin/desk"), true), nullptr);
    auto p = m::load_current_policy("servers", why);
    ASSERT_NE(p, nullptr) << why;
    EXPECT_EQ(p->version, 2);
    EXPECT_EQ(p->kind, m::PolicyKind::Runtime);
    EXPECT_EQ(p->digest_hex, m::to_hex(tbtest::tpm_hash(0x000B, runtime_policy("/bin/two"))));
    ASSERT_NE(p->runtime(), nullptr);
    EXPECT_NE(p->runtime()->digests_for("/bin/two"), nullptr);
    EXPECT_EQ(p->runtime()->digests_for("/bin/one"), nullptr);
    EXPECT_EQ(m::load_current_policy("servers", why), p);  // one parse for an unchanged version

    ASSERT_NE(store_version("broken", 1, runtime_policy("/bin/x"), true, false), nullptr);
    EXPECT_EQ(m::load_current_policy("broken", why), nullptr);
    EXPECT_EQ(why, "policy \"broken\" version 1: its text does not match its digest");
    ASSERT_NE(store_version("invalid", 1, R"({"kind": "runtime", "keys": [1]})", true), nullptr);
    EXPECT_EQ(m::load_current_policy("invalid", why), nullptr);
    EXPECT_EQ(why, "policy \"invalid\" version 1: \"keys\": item 0 is not a PEM public key");
    EXPECT_EQ(m::load_current_policy("a/b", why), nullptr);
    EXPECT_EQ(why, "a policy name holds only letters, digits, '.', '_' and '-'");
}
