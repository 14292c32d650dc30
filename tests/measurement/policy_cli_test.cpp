// trustbusctl policy against a real trustbusd: policies stored as versions in its store, the
// dry run of a policy against a log, and a policy learned from a known-good log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cluster.h"
#include "measurement_writer.h"
#include "policy_store.h"

using namespace tbtest;
using nlohmann::json;

namespace {

// Drives the trustbusctl policy commands against a running server and checks their exact output
// and exit codes. Each test starts from two boot logs that differ in the boot loader event, learns
// a policy from a log, then either stores it or tries it against other logs. The first test
// follows a policy through add, list, show, a load by an in-process node, and delete. The second
// checks that learn and check work from files and leave the server's policy list empty.
const char *kNoRoutes = R"({"routes": []})";

// The loader is the tenth event added, after one version event and eight separators, and the dry
// run names it as entry 10. Adding or removing an event before it shifts that number.
EventLogWriter boot_log(const std::string &loader) {
    EventLogWriter w({0x0004, 0x000B});
    w.add(0, 0x8, "firmware 2.1");  // EV_S_CRTM_VERSION
    for (uint32_t i = 0; i < 8; i++) w.add(i, 0x4, std::string(4, '\0'));  // EV_SEPARATOR
    w.add(4, 0x80000003, loader);   // EV_EFI_BOOT_SERVICES_APPLICATION
    return w;
}

class PolicyCli : public ::testing::Test {
protected:
    void SetUp() override {
        cluster.add("server", true);
        cluster.configure({}, {{"server", {}}}, {}, kNoRoutes, {{"server", {"server"}}});
        cluster.start("server");
        dir.write("good.log", boot_log("grub 2.06").bytes());
        dir.write("updated.log", boot_log("grub 2.12").bytes());
    }
    // Folds stderr into the result so that refusals can be matched as text. Calls whose output is
    // parsed as JSON mostly use cluster.ctl directly, where a stray diagnostic would not be merged
    // in.
    std::string ctl(const std::string &args, int *rc) { return cluster.ctl("server", args + " 2>&1", rc); }

    // Must stay declared before cluster, which is built from it and has to be destroyed first.
    TempDir dir;
    Cluster cluster{dir};
};

}  // namespace

TEST_F(PolicyCli, VersionsAreStoredListedShownAndDeleted) {
    int rc = -1;
    std::string learned = ctl("policy learn --log " + dir.file("good.log"), &rc);
    ASSERT_EQ(rc, 0) << learned;
    dir.write("boot.json", learned);
    std::string out = ctl("policy add fleet-boot " + dir.file("boot.json"), &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out.rfind("policy fleet-boot version 1 stored (boot, sha256 ", 0), 0u) << out;

    // A rollout: the next version allows the new boot loader too.
    json doc = json::parse(learned);
    // Appends to the array learned for PCR 4, so version 2 accepts both loaders: 2.06 from the log
    // and 2.12 from this digest.
    doc["pcrs"]["4"]["EV_EFI_BOOT_SERVICES_APPLICATION"].push_back(
        peer_hex(tpm_hash(0x000B, "grub 2.12")));
    dir.write("rollout.json", doc.dump(1));
    out = ctl("policy add fleet-boot " + dir.file("rollout.json"), &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("version 2 stored"), std::string::npos) << out;

    // A policy whose text one control socket answer could not carry is not stored.
    json big{{"kind", "runtime"}, {"allowed", json::object()}};
    // Each entry takes about 94 bytes in the compact dump, so 90000 make roughly 8.45 million,
    // just above the 8388608 of 8 MiB. A few hundred entries fewer would bring the text under the
    // limit.
    for (int i = 0; i < 90000; i++) big["allowed"]["/usr/lib/p" + std::to_string(i)] = {"sha256:" + std::string(64, 'a')};
    dir.write("big.json", big.dump());
    out = ctl("policy add fleet-boot " + dir.file("big.json"), &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("over the 8 MiB one control socket answer carries"), std::string::npos) << out;

    dir.write("bad.json", R"({"kind": "boot", "pcrs": {"31": {}}})");
    out = ctl("policy add fleet-boot " + dir.file("bad.json"), &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("bad.json: \"pcrs\": \"31\": expected a PCR number 0 to 23"), std::string::npos) << out;

    json list = json::parse(cluster.ctl("server", "policy list --json", &rc));
    // Still one name with two versions: the two refused adds used up no version number.
    ASSERT_EQ(list.size(), 1u) << list;
    EXPECT_EQ(list[0]["name"], "fleet-boot");
    EXPECT_EQ(list[0]["version"], 2);
    EXPECT_EQ(list[0]["versions"], 2);
    EXPECT_EQ(list[0]["kind"], "boot");
    // Compared as raw text, not as parsed JSON, so the stored document must come back byte for
    // byte.
    EXPECT_EQ(cluster.ctl("server", "policy show fleet-boot --version 1", &rc), learned);
    EXPECT_EQ(json::parse(cluster.ctl("server", "policy show fleet-boot", &rc)), doc);

    // What trustbusctl stored is what a module loads: the node's own store, opened by a node
    // made from its configuration while trustbusd is stopped.
    cluster.stop("server");
    {
        // Lives in its own block so that the node is gone, and the store released, before
        // trustbusd starts again.
        auto node = trustbus::EmbeddedNode::from_file(cluster.node("server").config);
        std::string why;
        auto loaded = peer::measure::load_current_policy("fleet-boot", why);
        ASSERT_NE(loaded, nullptr) << why;
        EXPECT_EQ(loaded->version, 2);
        ASSERT_NE(loaded->boot(), nullptr);
        // The digest covers the text of rollout.json, so this dump needs the same indent of 1 as
        // the one written there.
        EXPECT_EQ(loaded->digest_hex, peer_hex(tpm_hash(0x000B, doc.dump(1))));
        EXPECT_NE(loaded->boot()->rule_for(4, 0x80000003), nullptr);
    }
    // The store keeps them across a restart.
    cluster.start("server");
    EXPECT_EQ(json::parse(cluster.ctl("server", "policy list --json", &rc))[0]["version"], 2);

    out = ctl("policy delete fleet-boot", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "policy fleet-boot deleted (2 versions)\n");
    EXPECT_EQ(json::parse(cluster.ctl("server", "policy list --json", &rc)), json::array());
    // Asks the store itself rather than the policy commands, so records that the delete left
    // behind would show.
    EXPECT_EQ(json::parse(cluster.ctl("server", "store list 13136,6", &rc))["records"], json::array());
    out = ctl("policy show fleet-boot", &rc);
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(out, "trustbusctl: no policy 'fleet-boot'\n");
}

TEST_F(PolicyCli, TheDryRunJudgesALogAndStoresNothing) {
    int rc = -1;
    dir.write("boot.json", ctl("policy learn --log " + dir.file("good.log"), &rc));
    std::string out = ctl("policy check " + dir.file("boot.json") + " --log " + dir.file("good.log"), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "passed: every entry allowed\n");
    out = ctl("policy check " + dir.file("boot.json") + " --log " + dir.file("updated.log"), &rc);
    // Exit code 1 reports a verdict against the log; 2, further down, means that the command could
    // not judge or learn at all.
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "not allowed: entry 10 (PCR 4, EV_EFI_BOOT_SERVICES_APPLICATION, " +
                       peer_hex(tpm_hash(0x000B, "grub 2.12")) + "): not among the digests allowed\n");

    // A policy learned from two known-good machines allows both.
    dir.write("both.json", ctl("policy learn --log " + dir.file("good.log") + " --log " + dir.file("updated.log"), &rc));
    EXPECT_EQ(rc, 0);
    for (const char *log : {"good.log", "updated.log"}) {
        out = ctl("policy check " + dir.file("both.json") + " --log " + dir.file(log), &rc);
        EXPECT_EQ(rc, 0) << log << ": " << out;
    }

    // A runtime list and its learned policy.
    ImaListWriter list;
    list.add_file("/usr/bin/bash", "bash");
    list.add_file("/usr/bin/ls", "ls");
    dir.write("ima.txt", list.ascii());
    dir.write("runtime.json", ctl("policy learn --log " + dir.file("ima.txt"), &rc));
    EXPECT_EQ(rc, 0);
    // Adds a second entry for the same path instead of replacing the first. Counting from 0, bash
    // is entry 0, the known ls is 1 and the replaced one is 2, which the check must name.
    list.add_file("/usr/bin/ls", "ls, replaced");
    // The policy was learned from the ASCII form of the list, and the check reads the binary form,
    // so both must yield the same paths and digests.
    dir.write("ima2.bin", list.binary());
    out = ctl("policy check " + dir.file("runtime.json") + " --log " + dir.file("ima2.bin"), &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out.rfind("not allowed: entry 2 (/usr/bin/ls, sha256:", 0), 0u) << out;

    // Each log is valid alone; the error names the second, whose kind differs from the first.
    out = ctl("policy learn --log " + dir.file("good.log") + " --log " + dir.file("ima.txt"), &rc);
    EXPECT_EQ(rc, 2);
    EXPECT_NE(out.find("ima.txt: learn takes logs of one kind"), std::string::npos) << out;

    dir.write("junk.log", std::string(1000, 'x'));
    out = ctl("policy check " + dir.file("runtime.json") + " --log " + dir.file("junk.log"), &rc);
    EXPECT_EQ(rc, 2);
    EXPECT_NE(out.find("not an event log ("), std::string::npos) << out;
    EXPECT_EQ(json::parse(cluster.ctl("server", "policy list --json", &rc)), json::array());
}
