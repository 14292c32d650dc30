// Measured boot and runtime measurements on two trustbusd processes laid out from the demo
// configuration, the client quoting on a swtpm: the test is the client machine's firmware and
// kernel. It writes a boot event log and a runtime measurement list in the kernel's formats and
// extends the same digests into the swtpm's SHA-256 bank, so the server's replay meets a real
// TPM's quote; the server judges them by policies in its store.
#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "cluster.h"
#include "measurement.h"
#include "measurement_writer.h"
#include "swtpm.h"

using namespace tbtest;
using nlohmann::json;
namespace m = peer::measure;

namespace {

constexpr uint16_t kSha256 = 0x000B;

std::string sha256(const std::string &data) { return tpm_hash(kSha256, data); }

// The event types the machine's firmware logs.
constexpr uint32_t kCrtmVersion = 0x8, kFirmwareBlob = 0x80000008, kBootApp = 0x80000003, kSeparator = 0x4,
                   kIpl = 0xD;

// A stored policy version as the seed gives it (record_TRUST_EVENT_POLICY).
json policy_record(const std::string &name, const std::string &text) {
    return {{"name", name},        {"version", 1}, {"kind", m::policy_kind_of(text) == "boot" ? 0 : 1},
            {"stored_at", 0},      {"digest", m::to_hex(sha256(text))},
            {"current_name", name}, {"text", text}};
}

}  // namespace

class MeasuredRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        tpm = std::make_unique<Swtpm>(dir.file("swtpm"));
        if (!tpm->ok()) GTEST_SKIP() << "swtpm cannot start here: " << tpm->why();
    }

    // The firmware boots `loader` and `kernel`: each event is logged and, with `tpm_on`,
    // extended into the TPM. With `logged_kernel`, the log names another kernel than the one
    // measured.
    void boot(EventLogWriter &log, const std::string &loader, const std::string &kernel, bool tpm_on = true,
              const std::string &logged_kernel = "") {
        struct Ev {
            uint32_t pcr, type;
            std::string data, measured;
        };
        std::string logged = logged_kernel.empty() ? kernel : logged_kernel;
        std::vector<Ev> events = {{0, kCrtmVersion, "crtm 1.0", ""},
                                  {0, kFirmwareBlob, "firmware volume", ""},
                                  {4, kBootApp, loader, ""},
                                  {8, kIpl, "linux " + logged, "linux " + kernel}};
        for (uint32_t pcr = 0; pcr < 8; pcr++) events.push_back({pcr, kSeparator, std::string(4, '\0'), ""});
        for (const Ev &e : events) {
            log.add(e.pcr, e.type, e.data);
            if (tpm_on) {
                ASSERT_TRUE(tpm->extend(e.pcr, kSha256, sha256(e.measured.empty() ? e.data : e.measured))) << tpm->why();
            }
        }
    }
    // Policies learned from known-good logs.
    static std::string boot_policy_of(const EventLogWriter &log) {
        m::EventLog parsed;
        std::string why;
        EXPECT_TRUE(m::parse_event_log(log.bytes(), parsed, why)) << why;
        return m::learn_boot_policy(parsed, kSha256);
    }
    static std::string runtime_policy_of(const ImaListWriter &list) {
        std::vector<m::ImaEntry> entries;
        std::string why;
        EXPECT_TRUE(m::parse_ima_binary(list.binary(), entries, why)) << why;
        return m::learn_runtime_policy(entries);
    }
    // The booted machine runs one program.
    void run_one_program(ImaListWriter &list) {
        list.add_file("/usr/bin/bash", "bash 5.2");
        measure(list, 0, list.size());
        write_list(list);
    }
    void write_boot_log(const std::string &bytes) { std::ofstream(dir.file("boot_log.bin"), std::ios::binary) << bytes; }

    // The kernel measures the list's entries [from, to): extended into PCR 10 as the kernel
    // extends its SHA-256 bank (the SHA-256 of each entry's template data).
    void measure(const ImaListWriter &list, size_t from, size_t to) {
        std::vector<m::ImaEntry> entries;
        std::string why;
        ASSERT_TRUE(m::parse_ima_binary(list.binary(from, to), entries, why)) << why;
        for (const m::ImaEntry &e : entries) {
            pcr10 = sha256(pcr10 + sha256(e.template_data));
            ASSERT_TRUE(tpm->extend(10, kSha256, sha256(e.template_data))) << tpm->why();
        }
        ASSERT_EQ(m::to_hex(pcr10), m::to_hex(list.pcr10(kSha256, to))) << "the writer's own PCR 10 agrees";
    }
    void write_list(const ImaListWriter &list, size_t to = SIZE_MAX) {
        std::ofstream(dir.file("runtime_list.bin"), std::ios::binary) << list.binary(0, to);
    }

    // The demo's nodes: the client quotes on the swtpm and reads its logs from the test's
    // files; the server judges every node by the policies given (stored in its seed), quotes
    // PCRs 0-10, and readme.txt's label asks for both policies passed, notes.txt's for another.
    void start(const std::string &boot_policy, const std::string &runtime_policy) {
        ASSERT_TRUE(cluster.lay_out_demo(tpm->tcti()));
        json seed = json::array({{{"type", 13136}, {"subtype", 5},
                                  {"records", {policy_record("fleet-boot", boot_policy),
                                               policy_record("fleet-runtime", runtime_policy)}}}});
        std::ofstream(dir.file("demo/policies_seed.json")) << seed.dump();
        json server = json::parse(read_file(dir.file("demo/server.json")));
        server["seed"].push_back("policies_seed.json");
        json gate = {{"require", "good"},
                     {"labels",
                      {{{"sec_class", 1}, {"sec_label", 1}, {"inte_label", 1}, {"boot_policy", "fleet-boot"},
                        {"runtime_policy", "fleet-runtime"}},
                       {{"sec_class", 1}, {"sec_label", 0}, {"inte_label", 1}, {"boot_policy", "other-boot"}}}}};
        for (json &mod : server["modules"])
            if (mod.is_object() && mod["name"] == "attest_registry")
                mod["para"] = {{"accept", "first_use"}, {"pcrs", "0-10"},          {"period_s", 3600},
                               {"stale_after_s", 3600},  {"boot_policy", "fleet-boot"}, {"runtime_policy", "fleet-runtime"}};
            else if (mod.is_object() && mod["name"] == "trust_gate")
                mod["para"] = gate;
        std::ofstream(dir.file("demo/server.json")) << server.dump(2);
        json client = json::parse(read_file(dir.file("demo/client.json")));
        for (json &mod : client["modules"])
            if (mod.is_object() && mod["name"] == "tcm_quote") {
                mod["para"]["boot_log"] = dir.file("boot_log.bin");
                mod["para"]["runtime_list"] = dir.file("runtime_list.bin");
            }
        std::ofstream(dir.file("demo/client.json")) << client.dump(2);
        ASSERT_TRUE(cluster.start_demo());
    }

    // The PCR verdict of a quote of PCRs 0-10 asked for on the server.
    int quote() {
        json r = cluster.command("server", "pcrquote", "0-10@client-1", 10);
        for (const auto &e : r["ended"]["expansions"])
            if (e["type"] == 25344) return e["record"]["verify_result"];
        return -1000;
    }
    json view() { return cluster.node_view("server", "client-1"); }
    // The server's record of what it judged of the client's logs.
    json measured() {
        json r = cluster.ctl_json("server", "store list 13120,19");
        for (const auto &rec : r["records"]) return rec.contains("record") ? rec["record"] : rec;
        return nullptr;
    }
    bool client_said(const std::string &text) { return cluster.wait_for_text("client", "stdout.log", text); }
    bool server_refused(const std::string &text) { return cluster.wait_for_text("server", "error.log", text); }

    TempDir dir;
    Cluster cluster{dir};
    std::unique_ptr<Swtpm> tpm;
    std::string pcr10 = std::string(32, '\0');
};

TEST_F(MeasuredRoadTest, ABootAndItsRuntimeListAreJudgedIncrementallyAndOutOfStepIsAskedAgain) {
    EventLogWriter log({kSha256});
    boot(log, "shim+grub 2.12", "vmlinuz-6.12");
    write_boot_log(log.bytes());
    ImaListWriter list({{kSha256, log.bank(kSha256)}});
    for (const char *f : {"/usr/bin/bash", "/usr/lib/libc.so.6", "/usr/sbin/sshd"}) list.add_file(f, std::string(f) + " v1");
    // What the policy allows: the files of the machine as built, these and two more to come.
    ImaListWriter known({{kSha256, log.bank(kSha256)}});
    for (const char *f : {"/usr/bin/bash", "/usr/lib/libc.so.6", "/usr/sbin/sshd", "/usr/bin/ls", "/usr/bin/cat"})
        known.add_file(f, std::string(f) + " v1");
    measure(list, 0, list.size());
    write_list(list);
    start(boot_policy_of(log), runtime_policy_of(known));

    // Approved on first use and quoted at once, with both logs from the start.
    ASSERT_TRUE(cluster.wait_node("server", "client-1", "standing", "good"));
    EXPECT_TRUE(client_said("sending the runtime list's 4 entries after the first 0"));
    json rec = measured();
    ASSERT_FALSE(rec.is_null());
    EXPECT_EQ(rec["boot_policy"], "fleet-boot");
    EXPECT_EQ(rec["boot_version"], 1);
    EXPECT_EQ(rec["boot_passed"], 1);
    EXPECT_EQ(rec["runtime_policy"], "fleet-runtime");
    EXPECT_EQ(rec["runtime_passed"], 1);
    EXPECT_EQ(rec["runtime_count"], 4);
    ASSERT_EQ(ended_return_code(cluster.command("client", "login", "alice:alice-pass")), 1);
    EXPECT_EQ(cluster.read("client", "readme.txt"), std::make_pair(2, 0)) << "both of its label's policies passed";
    std::string label = dir.file("label.json");
    std::ofstream(label) << json{{"kind", "4368,3"},
                                 {"record", {{"file_name", "notes.txt"},
                                             {"label", {{"sec_class", 1}, {"sec_label", 0}, {"inte_label", 1}}}}}}.dump();
    ASSERT_EQ(cluster.ctl_json("server", "store put " + label).value("ok", false), true);
    EXPECT_EQ(cluster.read("client", "notes.txt"), std::make_pair(5, -3)) << "its label names a policy not used";
    EXPECT_TRUE(cluster.wait_for_text("server", "audit.log",
                                      "refused: the node's last verdict was not judged by boot policy other-boot"));

    // Two more files run: the next quote carries only those, after the count the server kept.
    list.add_file("/usr/bin/ls", "/usr/bin/ls v1");
    list.add_file("/usr/bin/cat", "/usr/bin/cat v1");
    measure(list, 4, 6);
    write_list(list);
    EXPECT_EQ(quote(), 1);
    EXPECT_TRUE(client_said("sending the runtime list's 2 entries after the first 4"));
    EXPECT_EQ(measured()["runtime_count"], 6);

    // A file no rule allows.
    list.add_file("/tmp/.x/miner", "a miner");
    measure(list, 6, 7);
    write_list(list);
    EXPECT_EQ(quote(), 20);
    EXPECT_TRUE(server_refused("runtime entry 6 (/tmp/.x/miner, sha256:"));
    EXPECT_TRUE(server_refused("is allowed by no rule of runtime policy fleet-runtime version 1"));
    EXPECT_EQ(view()["standing"], "failing");
    EXPECT_EQ(measured()["runtime_count"], 6) << "refused entries are judged again next time";
    EXPECT_NE(measured()["first_refused"].get<std::string>().find("/tmp/.x/miner"), std::string::npos);
    // Its signed result: the instance is the node's (the quote held), what runs is not allowed.
    json result = cluster.ctl_json("server", "nodes result client-1 --json");
    json vector = result["claims"]["submods"].begin().value()["ear.trustworthiness-vector"];
    EXPECT_EQ(vector["instance-identity"], 2) << result.dump();
    EXPECT_EQ(vector["executables"], 96);
    EXPECT_EQ(result["claims"]["trustbus.verdict"]["verify_result"], 20);

    // The list loses its last entry, which PCR 10 holds: out of step, asked from the start.
    write_list(list, 6);
    EXPECT_EQ(quote(), 19);
    EXPECT_TRUE(server_refused("the runtime list is out of step with pcr 10"));
    EXPECT_EQ(measured()["runtime_count"], 0);
    write_list(list);
    EXPECT_EQ(quote(), 20) << "the whole list again, the miner still in it";
    EXPECT_TRUE(client_said("sending the runtime list's 7 entries after the first 0"));
    // The failing node's users were signed off; alice signs on again, and the gate refuses.
    ASSERT_TRUE(cluster.wait_for_text("server", "audit.log", "revoked: failing (last verdict 20)"));
    ASSERT_EQ(ended_return_code(cluster.command("client", "login", "alice:alice-pass")), 1);
    EXPECT_EQ(cluster.read("client", "readme.txt"), std::make_pair(5, -3));

    // The evidence log keeps what was judged of the logs with each verdict: their digests, the
    // policy versions, the first entry refused.
    std::string evidence;
    for (const auto &f : std::filesystem::directory_iterator(dir.file("demo/server/evidence")))
        if (f.path().extension() == ".jsonl") evidence += read_file(f.path().string());
    EXPECT_NE(evidence.find("\"first_refused\":\"runtime entry 6 (/tmp/.x/miner"), std::string::npos);
    EXPECT_NE(evidence.find("\"runtime_list_sha256\":\"" + m::to_hex(sha256(list.binary(4, 6)))), std::string::npos);
    EXPECT_NE(evidence.find("\"boot_policy\":\"fleet-boot\",\"boot_version\":1"), std::string::npos);
    // Judged again offline, each TPM verdict comes out as the server's: its clock is judged
    // against the node's earlier quotes in the log, as the server judged it against its store.
    int rc = -1;
    std::string exported = dir.file("export.jsonl");
    run_capture(bin("trustbusctl") + " evidence export " + dir.file("demo/server/evidence") + " > " + exported, &rc);
    ASSERT_EQ(rc, 0);
    std::string verified = run_capture(bin("trustbusctl") + " evidence verify " + exported + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << verified;
    EXPECT_EQ(verified.find("is not what its evidence gives"), std::string::npos) << verified;
}

TEST_F(MeasuredRoadTest, ABootEntryNoRuleAllowsIsNamed) {
    // The policy knows the boot loader the fleet was built with; this machine boots another.
    EventLogWriter fleet({kSha256});
    boot(fleet, "shim+grub 2.12", "vmlinuz-6.12", false);
    EventLogWriter log({kSha256});
    boot(log, "grub built at home", "vmlinuz-6.12");
    write_boot_log(log.bytes());
    ImaListWriter list({{kSha256, log.bank(kSha256)}});
    run_one_program(list);
    start(boot_policy_of(fleet), runtime_policy_of(list));

    ASSERT_TRUE(cluster.wait_node("server", "client-1", "standing", "failing"));
    EXPECT_EQ(view()["last_verdict"], 18);
    EXPECT_TRUE(server_refused("(pcr 4, EV_EFI_BOOT_SERVICES_APPLICATION, " + m::to_hex(sha256("grub built at home"))));
    EXPECT_TRUE(server_refused("is allowed by no rule of boot policy fleet-boot version 1"));
    json rec = measured();
    EXPECT_EQ(rec["boot_passed"], 0);
    EXPECT_NE(rec["first_refused"].get<std::string>().find("EV_EFI_BOOT_SERVICES_APPLICATION"), std::string::npos);

    // The operator accepts this machine's boot: a policy learned from its last boot log that
    // replayed, rolled out as the next version; the next verdict passes and names it.
    int rc = -1;
    std::string learned = cluster.ctl("server", "policy learn client-1", &rc);
    ASSERT_EQ(rc, 0) << learned;
    std::ofstream(dir.file("learned.json")) << learned;
    std::string added = cluster.ctl("server", "policy add fleet-boot " + dir.file("learned.json"), &rc);
    ASSERT_EQ(rc, 0) << added;
    EXPECT_EQ(quote(), 0) << "its quote held for the first time: PCR 0 registered";
    EXPECT_EQ(measured()["boot_version"], 2);
    EXPECT_EQ(measured()["boot_passed"], 1);
    EXPECT_EQ(view()["standing"], "good");
}

TEST_F(MeasuredRoadTest, ALogThatDoesNotReplayFailsAndOneThatCannotBeReadChangesNothing) {
    EventLogWriter log({kSha256});
    boot(log, "shim+grub 2.12", "vmlinuz-6.12");
    write_boot_log(log.bytes());
    ImaListWriter list({{kSha256, log.bank(kSha256)}});
    run_one_program(list);
    start(boot_policy_of(log), runtime_policy_of(list));
    ASSERT_TRUE(cluster.wait_node("server", "client-1", "standing", "good"));
    EXPECT_EQ(quote(), 1);

    // Garbage where the log should be, and a log whose length runs past its buffer: refused
    // with a line, not counted, the server up.
    std::mt19937 rng(26);
    std::string garbage(64 << 10, '\0');
    for (char &c : garbage) c = char(rng());
    std::string cut = log.bytes().substr(0, log.bytes().size() - 7);
    for (const std::string &bad : {garbage, cut}) {
        write_boot_log(bad);
        EXPECT_EQ(quote(), 21);
        json v = view();
        EXPECT_EQ(v["standing"], "good") << "logs that cannot be read judge nothing";
        EXPECT_EQ(v["last_verdict"], 1);
    }
    EXPECT_TRUE(server_refused("measured evidence refused (21): the boot log: "));
    EXPECT_TRUE(cluster.ctl_json("server", "status").value("ok", true));

    // A log that names another kernel than the one the TPM measured does not replay.
    EventLogWriter tampered({kSha256});
    boot(tampered, "shim+grub 2.12", "vmlinuz-6.12", false, "vmlinuz-6.12-signed");
    write_boot_log(tampered.bytes());
    EXPECT_EQ(quote(), 17);
    EXPECT_TRUE(server_refused("the boot log replays pcr 8 to " + m::to_hex(tampered.pcr(kSha256, 8)) +
                               ", the TPM quoted " + m::to_hex(log.pcr(kSha256, 8))));
    EXPECT_EQ(view()["standing"], "failing");

    write_boot_log(log.bytes());
    EXPECT_EQ(quote(), 1);
    EXPECT_EQ(view()["standing"], "good");
}

TEST_F(MeasuredRoadTest, AMachineThatRebootsBeginsItsListAgainAndIsNotOutOfStep) {
    EventLogWriter log({kSha256});
    boot(log, "shim+grub 2.12", "vmlinuz-6.12");
    write_boot_log(log.bytes());
    ImaListWriter list({{kSha256, log.bank(kSha256)}});
    ImaListWriter known({{kSha256, log.bank(kSha256)}});
    for (const char *f : {"/usr/bin/bash", "/usr/bin/ls", "/usr/bin/cat"}) known.add_file(f, f);
    list.add_file("/usr/bin/bash", "/usr/bin/bash");
    list.add_file("/usr/bin/ls", "/usr/bin/ls");
    list.add_file("/usr/bin/cat", "/usr/bin/cat");
    measure(list, 0, list.size());
    write_list(list);
    start(boot_policy_of(log), runtime_policy_of(known));
    ASSERT_TRUE(cluster.wait_node("server", "client-1", "standing", "good"));
    EXPECT_EQ(measured()["runtime_count"], 4);

    // The machine reboots: its TPM is reset, the firmware logs the same boot again, and the
    // kernel's list begins anew, shorter than the server's count.
    ASSERT_TRUE(tpm->power_cycle(TPM2_SU_CLEAR)) << tpm->why();
    pcr10 = std::string(32, '\0');
    EventLogWriter again({kSha256});
    boot(again, "shim+grub 2.12", "vmlinuz-6.12");
    write_boot_log(again.bytes());
    ImaListWriter after({{kSha256, again.bank(kSha256)}});
    after.add_file("/usr/bin/bash", "/usr/bin/bash");
    measure(after, 0, after.size());
    write_list(after);
    EXPECT_EQ(quote(), 1);
    EXPECT_TRUE(client_said("holds 2 entries, fewer than the 4 asked to be skipped: sending it whole"));
    EXPECT_TRUE(cluster.wait_for_text("server", "stdout.log", "its runtime list is taken from the start"));
    EXPECT_EQ(measured()["runtime_count"], 2);
    EXPECT_EQ(view()["standing"], "good");
    EXPECT_EQ(view()["reboots"], 1);

    // Without a reboot, a list that begins again is out of step.
    after.add_file("/usr/bin/ls", "/usr/bin/ls");
    measure(after, 2, 3);
    std::ofstream(dir.file("runtime_list.bin"), std::ios::binary) << after.binary(2, 3);
    EXPECT_EQ(quote(), 19);
}
