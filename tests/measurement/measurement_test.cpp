// The measurement library on logs the tests write in the firmware's and the kernel's formats,
// and on fixtures of real firmware's oddities: parse, replay per bank, judge, learn.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "measurement.h"
#include "measurement_writer.h"

namespace m = peer::measure;
using nlohmann::json;

namespace {

// Opens in binary mode so the log's bytes arrive unchanged. A file that cannot be opened gives an
// empty string and raises nothing here, so a wrong name shows up later, when the caller parses the
// text.
std::string fixture(const std::string &name) {
    std::ifstream f(std::string(TB_SOURCE_DIR) + "/tests/measurement/fixtures/" + name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Copies up to the shorter of the two lengths. Slots that `v` does not reach keep their default
// value, and values past the bank's size are dropped.
m::PcrBank bank_of(const std::vector<std::string> &v) {
    m::PcrBank b;
    for (size_t i = 0; i < b.size() && i < v.size(); i++) b[i] = v[i];
    return b;
}

// A machine's boot: firmware, separators, shim and `loader`, then (`kernel`) the kernel's
// command line and image in PCRs 8 and 9.
tbtest::EventLogWriter small_boot_log(const std::string &loader = "grub", bool kernel = true) {
    // Two banks, SHA-1 (0x0004) and SHA-256 (0x000B), so that each event has a digest in both and
    // one log can be replayed for either.
    tbtest::EventLogWriter w({0x0004, 0x000B});
    w.add(0, m::EV_S_CRTM_VERSION, "firmware 1.0");
    w.add(0, m::EV_EFI_PLATFORM_FIRMWARE_BLOB, "firmware volume");
    // One separator in each of PCRs 0 to 7. They put shim at entry 11 and the loader at entry 12,
    // counting the first event added as entry 1; BootJudgement relies on that number.
    for (uint32_t i = 0; i < 8; i++) w.add(i, m::EV_SEPARATOR, std::string(4, '\0'));
    w.add(4, m::EV_EFI_BOOT_SERVICES_APPLICATION, "shim");
    w.add(4, m::EV_EFI_BOOT_SERVICES_APPLICATION, loader);
    if (!kernel) return w;
    w.add(8, m::EV_IPL, "kernel_cmdline: ro quiet");
    w.add(9, m::EV_IPL, "vmlinuz");
    return w;
}

}  // namespace

TEST(EventLog, ReplayOfEachBankMeetsTheWrittenPcrs) {
    tbtest::EventLogWriter w = small_boot_log();
    m::EventLog log;
    std::string why;
    ASSERT_TRUE(m::parse_event_log(w.bytes(), log, why)) << why;
    EXPECT_TRUE(log.crypto_agile);
    // 2 firmware events, 8 separators, shim, the loader and 2 kernel events make 14. The header
    // the writer puts in front is not counted among them.
    EXPECT_EQ(log.events.size(), 14u);
    for (uint16_t alg : {m::ALG_SHA1, m::ALG_SHA256}) {
        m::PcrBank pcrs;
        ASSERT_TRUE(m::replay_event_log(log, alg, pcrs, why)) << why;
        // All 24 PCRs are compared, so a PCR the log does not extend must also come out of the
        // replay with the value the writer holds for it.
        for (uint32_t i = 0; i < 24; i++) EXPECT_EQ(pcrs[i], w.pcr(alg, i)) << m::alg_name(alg) << " PCR " << i;
    }
    m::PcrBank pcrs;
    // The header does not list SHA-384, so the refusal is about the log as a whole. The fixture
    // test below covers the other refusal, where the header lists the bank but an entry lacks the
    // digest.
    EXPECT_FALSE(m::replay_event_log(log, m::ALG_SHA384, pcrs, why));
    EXPECT_EQ(why, "the log carries no sha384 bank");
}

// Fixtures written apart from the tests' writer (fixtures/make_fixtures.py): the SHA-1 form,
// empty events, unknown event types, EV_NO_ACTION events in the middle, a StartupLocality
// event, and a header that lists an algorithm (SHA-384) no entry carries.
TEST(EventLog, FixturesOfFirmwareOdditiesReplayToTheirPcrs) {
    struct Case {
        const char *name;
        bool agile;
        size_t events;
    } cases[] = {{"sha1_log", false, 11}, {"agile_oddities", true, 15}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m::EventLog log;
        std::string why;
        ASSERT_TRUE(m::parse_event_log(fixture(std::string(c.name) + ".bin"), log, why)) << why;
        EXPECT_EQ(log.crypto_agile, c.agile);
        EXPECT_EQ(log.events.size(), c.events);
        json expected = json::parse(fixture(std::string(c.name) + ".pcrs.json"));
        // The expected file maps a bank's name to its PCRs, and a PCR's number, written as a
        // string, to its hex value. One fixture can thus check as many banks as its file names.
        for (auto &[bank, values] : expected.items()) {
            m::PcrBank pcrs;
            ASSERT_TRUE(m::replay_event_log(log, m::alg_from_name(bank), pcrs, why)) << why;
            for (uint32_t i = 0; i < 24; i++) {
                // A PCR missing from the expected file must replay to zeros. Hex takes two
                // characters a byte, so a 20-byte SHA-1 value is compared with 40 zeros and a
                // 32-byte SHA-256 value with 64.
                std::string want = values.contains(std::to_string(i)) ? values[std::to_string(i)].get<std::string>()
                                                                      : std::string(pcrs[i].size() * 2, '0');
                EXPECT_EQ(m::to_hex(pcrs[i]), want) << bank << " PCR " << i;
            }
        }
    }
    m::EventLog log;
    std::string why;
    ASSERT_TRUE(m::parse_event_log(fixture("agile_oddities.bin"), log, why));
    // `has_bank` goes by the header's list, so it is true here though the replay below fails. A
    // caller cannot take it as a promise that the bank can be replayed.
    EXPECT_TRUE(log.has_bank(m::ALG_SHA384));
    EXPECT_EQ(log.startup_locality, 3);
    m::PcrBank pcrs;
    EXPECT_FALSE(m::replay_event_log(log, m::ALG_SHA384, pcrs, why));
    EXPECT_EQ(why, "entry 2 has no sha384 digest");
    // A type with no known name is printed as its hex value, so a message can still tell which
    // type it was.
    EXPECT_EQ(m::event_type_name(log.events[3].type), "0x800000f7");
}

TEST(BadInput, EachIsRefusedWithALine) {
    // With SHA-256 as the one bank, an entry has a fixed layout, and the byte offsets computed
    // below depend on that. Adding a bank or changing the separator's 4 bytes of data would move
    // them.
    tbtest::EventLogWriter w({0x000B});
    w.add(0, m::EV_POST_CODE, "code");
    w.add(0, m::EV_SEPARATOR, std::string(4, '\0'));
    const std::string good = w.bytes();

    // The last event's size field says more than the log holds.
    std::string past = good;
    // The log ends with a 4-byte little-endian size and 4 bytes of data, so `size() - 8` is the
    // size's lowest byte. Setting the next byte to 0x40 turns 4 into 0x4004, or 16388, with 4
    // bytes left to read.
    past[past.size() - 8 + 1] = char(0x40);  // the size field's second byte
    // An entry whose digest is of an algorithm the header does not list.
    tbtest::EventLogWriter unknown({0x000B});
    unknown.add_digests(0, m::EV_POST_CODE, {{0x0099, std::string(32, 'x')}}, "x");
    // A digest count over the header's algorithms.
    std::string count = good;
    // The start of the last entry, found by taking its 54 bytes off the end: PCR 4, type 4, digest
    // count 4, algorithm 2, digest 32, data size 4, data 4.
    size_t second = good.size() - (4 + 4 + 4 + 2 + 32 + 4 + 4);
    // Eight bytes in, past the PCR and the type, lies the low byte of the digest count. It goes
    // from 1 to 9 while the header still lists one algorithm.
    count[second + 8] = char(9);

    // The fixed seed gives the same garbage on each run, so a failure can be repeated.
    std::mt19937 rng(26);
    // The event log cases use this twice: the whole is to be refused as over the bound, while its
    // first 1 MiB is to get as far as an entry and fail there.
    std::string garbage(10u << 20, '\0');
    for (char &c : garbage) c = char(rng());

    // Made without boot PCRs, so this list has no boot_aggregate entry: tool0 is entry 0 and the
    // list carries exactly 3. Runtime list entries are numbered from 0, event log entries from 1.
    tbtest::ImaListWriter ima;
    for (int i = 0; i < 3; i++) ima.add_file("/usr/bin/tool" + std::to_string(i), "content " + std::to_string(i));
    std::string ima_bin = ima.binary();

    struct Case {
        const char *what;
        // The parsers fill different types, so each case wraps its own call and hands back just
        // the result and the reason. The lambdas refer to the locals above, which outlive the
        // table.
        std::function<bool(std::string &)> parse;
        const char *line;  // a part of the line expected
    } cases[] = {
        {"event log: a length past its buffer",
         [&](std::string &why) { m::EventLog l; return m::parse_event_log(past, l, why); },
         "entry 2 at byte"},
        {"event log: an unknown algorithm",
         [&](std::string &why) { m::EventLog l; return m::parse_event_log(unknown.bytes(), l, why); },
         "algorithm 0x0099 is not in the header"},
        {"event log: more digests than the header's algorithms",
         [&](std::string &why) { m::EventLog l; return m::parse_event_log(count, l, why); },
         "9 digests, more than the header's 1 algorithms"},
        {"event log: a truncated entry",
         [&](std::string &why) { m::EventLog l; return m::parse_event_log(good.substr(0, good.size() - 3), l, why); },
         "is past the log's end"},
        {"event log: 10 MB of garbage",
         [&](std::string &why) { m::EventLog l; return m::parse_event_log(garbage, l, why); },
         "over the bound"},
        {"event log: 1 MB of garbage",
         [&](std::string &why) { m::EventLog l; return m::parse_event_log(garbage.substr(0, 1u << 20), l, why); },
         "entry "},
        {"runtime list: a truncated entry",
         [&](std::string &why) { std::vector<m::ImaEntry> e; return m::parse_ima_binary(ima_bin.substr(0, ima_bin.size() - 5), e, why); },
         "entry 2: at byte"},
        {"runtime list: a length past its buffer",
         [&](std::string &why) {
             std::string b = ima_bin;
             // A binary entry starts with a 4-byte PCR, a 20-byte template hash, a 4-byte name
             // length and the 6 bytes of "ima-ng"; the data length follows. Its low bytes 0xa0
             // 0x0f read as 0x0fa0, or 4000.
             b[4 + 20 + 4 + 6] = char(0xa0);  // the first template data length: 4000
             b[4 + 20 + 4 + 7] = char(0x0f);
             std::vector<m::ImaEntry> e;
             return m::parse_ima_binary(b, e, why);
         },
         "entry 0: at byte 0: template data of 4000 bytes is past the list's end"},
        {"runtime list: claims more entries than it carries",
         [&](std::string &why) { std::vector<m::ImaEntry> e; return m::parse_ima_counted(ima_bin, 5, e, why); },
         "the list claims 5 entries and carries 3"},
        {"runtime list: claims fewer entries than it carries",
         [&](std::string &why) { std::vector<m::ImaEntry> e; return m::parse_ima_counted(ima.ascii(), 2, e, why); },
         "the list claims 2 entries"},
        {"runtime list: an unknown file algorithm's line",
         [&](std::string &why) {
             std::vector<m::ImaEntry> e;
             return m::parse_ima_ascii("10 " + std::string(40, '0') + " ima-ng md9:zz /bin/x\n", e, why);
         },
         "entry 0: the file digest is not \"algo:hex\""},
        {"runtime list: the ima template",
         [&](std::string &why) {
             std::vector<m::ImaEntry> e;
             // This template's line has a bare digest with no algorithm in front. The refusal must
             // name the template and not complain about the digest's form.
             return m::parse_ima_ascii("10 " + std::string(40, '1') + " ima " + std::string(40, '2') + " /bin/x\n", e, why);
         },
         "template \"ima\" is not read"},
        {"runtime list: a template name with a newline",
         [&](std::string &why) {
             std::string b = ima_bin;
             // Replaces the dash, the fourth byte of the name. The reader must print it escaped as
             // \x0a, since the loop below fails any reason that holds a real newline.
             b[4 + 20 + 4 + 3] = '\n';  // "ima\ng"
             std::vector<m::ImaEntry> e;
             return m::parse_ima_binary(b, e, why);
         },
         "template \"ima\\x0ang\" is not read"},
        {"runtime list: 10 MB of garbage",
         [&](std::string &why) { std::vector<m::ImaEntry> e; return m::parse_ima_list(garbage, e, why); },
         "entry 0"},
    };
    for (const Case &c : cases) {
        std::string why;
        EXPECT_FALSE(c.parse(why)) << c.what;
        EXPECT_NE(why.find(c.line), std::string::npos) << c.what << ": " << why;
        // A reason may quote bytes taken from the input, and it has to stay on one line whatever
        // those bytes are.
        EXPECT_EQ(why.find('\n'), std::string::npos) << c.what;
    }
}

TEST(RuntimeList, BothFormsParseAlikeAndReplayEachBank) {
    tbtest::EventLogWriter boot = small_boot_log();
    // Given the boot PCRs, the writer puts a boot_aggregate entry first. The files added below
    // therefore start at index 1, and the list ends with 6 entries.
    tbtest::ImaListWriter w({{0x000B, boot.bank(0x000B)}});
    w.add_file("/usr/bin/bash", "bash");
    w.add_file("/usr/lib/path with spaces/lib.so", "lib");
    tbtest::ImaWrite sig{"/usr/sbin/signed", "sha256", tbtest::tpm_hash(0x000B, "signed"), "ima-sig",
                         tbtest::ima_signature(tbtest::new_private_pem("rsa"), tbtest::tpm_hash(0x000B, "signed"))};
    w.add(sig);
    // An ima-sig entry with an empty signature is still well formed, and both parsers must read
    // it.
    tbtest::ImaWrite unsigned_sig{"/usr/sbin/plain", "sha256", tbtest::tpm_hash(0x000B, "plain"), "ima-sig", ""};
    w.add(unsigned_sig);
    // A violation carries a zero digest in place of the file's. It still counts as an entry and
    // still extends PCR 10, so leaving it out would make the replays below miss the writer's
    // value.
    tbtest::ImaWrite violation{"/var/log/changing", "sha256", std::string(32, '\0'), "ima-ng", "", true};
    w.add(violation);

    std::vector<m::ImaEntry> ascii, binary;
    std::string why;
    ASSERT_TRUE(m::parse_ima_ascii(w.ascii(), ascii, why)) << why;
    ASSERT_TRUE(m::parse_ima_binary(w.binary(), binary, why)) << why;
    ASSERT_EQ(ascii.size(), 6u);
    ASSERT_EQ(binary.size(), 6u);
    for (size_t i = 0; i < ascii.size(); i++) {
        EXPECT_EQ(ascii[i].path, binary[i].path);
        EXPECT_EQ(ascii[i].template_data, binary[i].template_data) << i;
        EXPECT_EQ(ascii[i].signature, binary[i].signature);
    }
    // The ASCII form separates its fields with spaces, so the path has to be read as the rest of
    // the line and not as one more word.
    EXPECT_EQ(ascii[2].path, "/usr/lib/path with spaces/lib.so");
    EXPECT_EQ(ascii[3].signature, sig.signature);
    EXPECT_TRUE(ascii[5].violation());
    for (uint16_t alg : {m::ALG_SHA1, m::ALG_SHA256}) {
        for (const auto *list : {&ascii, &binary}) {
            // A new state for each list and bank: `ima_extend` goes on from what the state holds,
            // so reusing one would add the second list on top of the first.
            m::ImaState s;
            ASSERT_TRUE(m::ima_extend(*list, alg, s, why)) << why;
            EXPECT_EQ(s.count, 6u);
            EXPECT_EQ(s.pcr10, w.pcr10(alg)) << m::alg_name(alg);
        }
    }
    EXPECT_EQ(ascii[0].file_digest, m::boot_aggregate(m::ALG_SHA256, bank_of(boot.bank(0x000B))));
}

TEST(RuntimeList, IncrementalReplayMeetsTheWholeOne) {
    tbtest::ImaListWriter w;
    for (int i = 0; i < 50; i++) w.add_file("/bin/f" + std::to_string(i), std::to_string(i));
    std::vector<m::ImaEntry> first, rest;
    std::string why;
    // The first 30 entries are read from the binary form and the other 20 from the ASCII form,
    // which shows that a replay may switch forms part way.
    ASSERT_TRUE(m::parse_ima_counted(w.binary(0, 30), 30, first, why)) << why;
    ASSERT_TRUE(m::parse_ima_counted(w.ascii(30), 20, rest, why)) << why;
    m::ImaState s;
    ASSERT_TRUE(m::ima_extend(first, m::ALG_SHA256, s, why));
    EXPECT_EQ(s.pcr10, w.pcr10(m::ALG_SHA256, 30));
    // The same state is passed again without a reset. Its count and PCR 10 value are all that
    // carries over from the first call.
    ASSERT_TRUE(m::ima_extend(rest, m::ALG_SHA256, s, why));
    EXPECT_EQ(s.count, 50u);
    EXPECT_EQ(s.pcr10, w.pcr10(m::ALG_SHA256));

    // A listed template hash that is not its data's: the SHA-1 bank cannot use it.
    m::ImaState s1;
    ASSERT_TRUE(m::ima_extend(first, m::ALG_SHA1, s1, why));
    std::vector<m::ImaEntry> bad = rest;
    // Position 4 of the second part is entry 34 of the whole list, 30 + 4. The error must give the
    // number in the whole list, which comes from the state's count.
    bad[4].template_hash[0] ^= 1;
    m::ImaState before = s1;
    EXPECT_FALSE(m::ima_extend(bad, m::ALG_SHA1, s1, why));
    EXPECT_EQ(why, "entry 34: the template hash is not the hash of its data");
    // Four good entries come before the bad one, yet the state must be as it was before the call.
    // A failed extend leaves nothing half done, so a caller can keep using its state.
    EXPECT_EQ(s1.pcr10, before.pcr10);
    EXPECT_EQ(s1.count, before.count);
}

namespace {

// A list of four entries, each after the first passing by a different rule: 0 is boot_aggregate, 1
// is bash by its digest, 2 is under /tmp and excluded, 3 is the vendor tool by its signature. The
// tests refer to these numbers. `boot` must stay declared before `w`, whose initializer reads it.
struct RuntimeSetup {
    tbtest::EventLogWriter boot = small_boot_log();
    std::string key = tbtest::new_private_pem("ec");
    std::string other_key = tbtest::new_private_pem("rsa");
    tbtest::ImaListWriter w{{{0x000B, boot.bank(0x000B)}}};
    std::vector<m::ImaEntry> entries;
    RuntimeSetup() {
        w.add_file("/usr/bin/bash", "bash 5.2");
        w.add_file("/tmp/build/a.out", "anything");
        std::string d = tbtest::tpm_hash(0x000B, "vendor tool");
        w.add(tbtest::ImaWrite{"/opt/vendor/tool", "sha256", d, "ima-sig", tbtest::ima_signature(key, d)});
        std::string why;
        // EXPECT and not ASSERT, because gtest's fatal assertions cannot be used in a constructor.
        // A failed parse is reported, but the test goes on.
        EXPECT_TRUE(m::parse_ima_list(w.ascii(), entries, why)) << why;
    }
    // The signing key is a parameter so that a test can build the same policy with a signer other
    // than the one who signed entry 3. Just the public half goes into the policy.
    std::string policy_text(const std::string &key_pem) const {
        json p{{"kind", "runtime"},
               {"allowed", {{"/usr/bin/bash", {"sha256:" + m::to_hex(tbtest::tpm_hash(0x000B, "bash 5.1")),
                                               "sha256:" + m::to_hex(tbtest::tpm_hash(0x000B, "bash 5.2"))}}}},
               {"exclude", {"/tmp/**"}},
               {"keys", {tbtest::public_pem_of(key_pem)}}};
        return p.dump();
    }
};

}  // namespace

TEST(RuntimeJudgement, AllowedExcludedSignedPassAndTheFirstOtherIsNamed) {
    RuntimeSetup s;
    m::RuntimePolicy policy;
    std::string why;
    ASSERT_TRUE(m::parse_runtime_policy(s.policy_text(s.key), policy, why)) << why;
    m::PcrBank boot = bank_of(s.boot.bank(0x000B));
    m::ImaState after;
    // The empty state means the list is judged from its first entry. `after` receives the state
    // reached, which a later call can start from.
    m::Judgement j = m::judge_runtime(s.entries, {}, m::ALG_SHA256, s.w.pcr10(0x000B), policy, &boot, after);
    EXPECT_EQ(j.outcome, m::Outcome::Passed) << j.why;
    EXPECT_EQ(after.count, 4u);
    EXPECT_EQ(after.pcr10, s.w.pcr10(0x000B));

    // Another machine's list: boot_aggregate, bash of `bash`, and one more file.
    auto list_of = [&](const std::string &bash, const std::string &path, std::vector<m::ImaEntry> &e, std::string &q) {
        // The list keeps the same boot PCRs and `q` becomes its own PCR 10, so boot_aggregate and
        // the replay both agree. The verdict then rests on entries 1 and 2 alone.
        tbtest::ImaListWriter w2{{{0x000B, s.boot.bank(0x000B)}}};
        w2.add_file("/usr/bin/bash", bash);
        w2.add_file(path, "more");
        ASSERT_TRUE(m::parse_ima_list(w2.binary(), e, why));
        q = w2.pcr10(0x000B);
    };
    struct Case {
        const char *what;
        // Receives the policy, the entries, the boot PCRs and the quoted PCR 10, all valid as they
        // stand, and spoils what the case needs. The rest stays good, so the outcome can be put
        // down to that one change.
        std::function<void(m::RuntimePolicy &, std::vector<m::ImaEntry> &, m::PcrBank &, std::string &)> change;
        m::Outcome outcome;
        const char *line;
    } cases[] = {
        {"an untrusted signer",
         [&](m::RuntimePolicy &p, auto &, auto &, auto &) { ASSERT_TRUE(m::parse_runtime_policy(s.policy_text(s.other_key), p, why)); },
         m::Outcome::NotAllowed, "entry 3 (/opt/vendor/tool, sha256:"},
        {"a path outside the policy",
         [&](m::RuntimePolicy &, auto &e, auto &, std::string &q) { list_of("bash 5.2", "/usr/bin/nc", e, q); },
         m::Outcome::NotAllowed, "entry 2 (/usr/bin/nc, sha256:"},
        {"a digest no version of the path has",
         [&](m::RuntimePolicy &, auto &e, auto &, std::string &q) { list_of("bash 5.3", "/tmp/x", e, q); },
         m::Outcome::NotAllowed, "entry 1 (/usr/bin/bash, sha256:"},
        {"boot PCRs other than the boot_aggregate's",
         [&](m::RuntimePolicy &, auto &, m::PcrBank &b, auto &) { b[4][0] ^= 1; },
         m::Outcome::NotAllowed, "entry 0 (boot_aggregate"},
        {"a quoted PCR 10 of another list",
         [&](m::RuntimePolicy &, auto &, auto &, std::string &q) { q[0] ^= 1; },
         m::Outcome::OutOfStep, "the list's replay of PCR 10 after 4 entries"},
    };
    // Some cases replace the entries, so each round starts again from this copy.
    const std::vector<m::ImaEntry> original = s.entries;
    for (const Case &c : cases) {
        s.entries = original;
        m::RuntimePolicy p;
        ASSERT_TRUE(m::parse_runtime_policy(s.policy_text(s.key), p, why));
        m::PcrBank b = boot;
        std::string quoted = s.w.pcr10(0x000B);
        c.change(p, s.entries, b, quoted);
        m::ImaState out;
        m::Judgement jj = m::judge_runtime(s.entries, {}, m::ALG_SHA256, quoted, p, &b, out);
        EXPECT_EQ(jj.outcome, c.outcome) << c.what << ": " << jj.why;
        EXPECT_NE(jj.why.find(c.line), std::string::npos) << c.what << ": " << jj.why;
    }
}

TEST(RuntimeJudgement, ANewEntryIsJudgedOnTheStateBefore) {
    RuntimeSetup s;
    m::RuntimePolicy policy;
    std::string why;
    ASSERT_TRUE(m::parse_runtime_policy(s.policy_text(s.key), policy, why));
    m::PcrBank boot = bank_of(s.boot.bank(0x000B));
    m::ImaState state;
    ASSERT_TRUE(m::judge_runtime(s.entries, {}, m::ALG_SHA256, s.w.pcr10(0x000B), policy, &boot, state).passed());
    // Version 5.1 is in the policy too, so entry 4 passes and the judgement has to go on to the
    // next one.
    s.w.add_file("/usr/bin/bash", "bash 5.1");
    s.w.add_file("/usr/bin/rootkit", "evil");
    std::vector<m::ImaEntry> news;
    ASSERT_TRUE(m::parse_ima_counted(s.w.ascii(4), 2, news, why)) << why;
    m::ImaState after;
    m::Judgement j = m::judge_runtime(news, state, m::ALG_SHA256, s.w.pcr10(0x000B), policy, &boot, after);
    EXPECT_EQ(j.outcome, m::Outcome::NotAllowed);
    // Two entries are judged after a state of 4, so the second of them is entry 5. The index
    // counts from the start of the list, not of the new part.
    EXPECT_EQ(j.index, 5u);
    EXPECT_EQ(j.path, "/usr/bin/rootkit");
    // The state moves past both entries even though one was refused: 4 + 2. A refusal is about
    // what the policy allows, while the replay itself met the quoted value.
    EXPECT_EQ(after.count, 6u);
    // The same entries on a state that is not where they follow: out of step.
    m::ImaState wrong = state;
    wrong.count = 4;
    // The count still fits; the changed PCR value is what keeps the replay from reaching the
    // quoted one. The refused entry is still in the list, so this also shows that out of step is
    // reported ahead of it.
    wrong.pcr10[0] ^= 1;
    EXPECT_EQ(m::judge_runtime(news, wrong, m::ALG_SHA256, s.w.pcr10(0x000B), policy, &boot, after).outcome,
              m::Outcome::OutOfStep);
}

TEST(BootJudgement, RolloutsPassAndTheFirstEntryNoRuleAllowsIsNamed) {
    tbtest::EventLogWriter w = small_boot_log();
    m::EventLog log;
    std::string why;
    ASSERT_TRUE(m::parse_event_log(w.bytes(), log, why));
    std::string learned = m::learn_boot_policy(log, m::ALG_SHA256);
    m::BootPolicy policy;
    ASSERT_TRUE(m::parse_boot_policy(learned, policy, why)) << why;
    m::PcrBank quoted = bank_of(w.bank(0x000B));
    // An empty slot marks a PCR the quote does not cover. The log extends nothing above PCR 9, and
    // the judgement must pass without values for the others.
    for (size_t i = 10; i < 24; i++) quoted[i].clear();  // a quote of PCRs 0-9
    EXPECT_TRUE(m::judge_boot(log, policy, quoted).passed());

    // A new grub, rolled out: the policy lists both.
    tbtest::EventLogWriter updated = small_boot_log("grub 2", false);
    m::EventLog log2;
    ASSERT_TRUE(m::parse_event_log(updated.bytes(), log2, why));
    m::PcrBank quoted2 = bank_of(updated.bank(0x000B));
    m::Judgement j = m::judge_boot(log2, policy, quoted2);
    EXPECT_EQ(j.outcome, m::Outcome::NotAllowed);
    // 2 firmware events, 8 separators and shim come first, so the loader is entry 12 when counting
    // from 1.
    EXPECT_EQ(j.index, 12u);
    EXPECT_EQ(j.pcr, 4u);
    EXPECT_EQ(j.event_type, m::EV_EFI_BOOT_SERVICES_APPLICATION);
    EXPECT_EQ(j.digest_hex, m::to_hex(tbtest::tpm_hash(0x000B, "grub 2")));

    json doc = json::parse(learned);
    // The digests for a PCR and event type form a list, and any one of them is accepted. Appending
    // keeps the old grub's digest, so machines pass on either side of the update.
    doc["pcrs"]["4"]["EV_EFI_BOOT_SERVICES_APPLICATION"].push_back(m::to_hex(tbtest::tpm_hash(0x000B, "grub 2")));
    ASSERT_TRUE(m::parse_boot_policy(doc.dump(), policy, why)) << why;
    // The second log has no kernel events, though the policy was learned from a log with them. It
    // passes, so a learned entry is something that may appear, not something that must.
    EXPECT_TRUE(m::judge_boot(log2, policy, quoted2).passed());
    EXPECT_TRUE(m::judge_boot(log, policy, quoted).passed());

    // A quote the log does not replay to.
    quoted2[7][3] ^= 1;
    j = m::judge_boot(log2, policy, quoted2);
    EXPECT_EQ(j.outcome, m::Outcome::OutOfStep);
    EXPECT_EQ(j.pcr, 7u);
}

TEST(Policies, DocumentFaultsAreNamed) {
    struct Case {
        const char *text;
        // Picks the parser, not the document's kind: the first case hands a runtime document to
        // the boot parser on purpose. The "abcd" case names no bank and is told to expect 32
        // bytes, which shows that SHA-256 is the default.
        bool boot;
        const char *line;
    } cases[] = {
        {R"({"kind": "runtime"})", true, "\"kind\": expected \"boot\""},
        {R"({"kind": "boot", "pcrs": {"24": {}}})", true, "\"24\": expected a PCR number 0 to 23"},
        {R"({"kind": "boot", "pcrs": {"0": {"EV_NOPE": "any"}}})", true, "\"EV_NOPE\": not an event type"},
        {R"({"kind": "boot", "pcrs": {"0": {"EV_POST_CODE": ["abcd"]}}})", true, "is not a hex digest of 32 bytes"},
        {R"({"kind": "boot", "bank": "md5", "pcrs": {}})", true, "\"bank\": expected"},
        {R"({"kind": "boot", "pcr": {}})", true, "\"pcr\": not a field of this policy"},
        {R"({"kind": "runtime", "allowed": {"/bin/sh": ["sha256:00"]}})", false, "is not \"algo:hex\" of a known algorithm"},
        {R"({"kind": "runtime", "exclude": [""]})", false, "\"exclude\": \"\" is not a pattern"},
        {R"({"kind": "runtime", "keys": ["not a key"]})", false, "\"keys\": item 0 is not a PEM public key"},
        {R"([1, 2])", false, "the policy is not a JSON object"},
    };
    for (const Case &c : cases) {
        std::string why;
        bool ok;
        if (c.boot) {
            m::BootPolicy p;
            ok = m::parse_boot_policy(c.text, p, why);
        } else {
            m::RuntimePolicy p;
            ok = m::parse_runtime_policy(c.text, p, why);
        }
        EXPECT_FALSE(ok) << c.text;
        // The expected text is a part of the reason that names the faulty field or value, so an
        // unrelated refusal does not count as a pass.
        EXPECT_NE(why.find(c.line), std::string::npos) << c.text << ": " << why;
    }
}

TEST(Policies, ExcludePatterns) {
    struct Case {
        // As the cases show, `*` stays within one path component, `**` crosses slashes and `?`
        // takes exactly one character. A pattern must cover the whole path: "/exact" does not
        // match "/exactly", and "/a*b*c" fails on "/aXbY/c" because the second star would have to
        // take "Y/".
        const char *pattern, *path;
        bool excluded;
    } cases[] = {
        {"/tmp/**", "/tmp/a/b/c", true},      {"/tmp/*", "/tmp/a", true},         {"/tmp/*", "/tmp/a/b", false},
        {"/var/log/*.log", "/var/log/x.log", true}, {"/var/log/*.log", "/var/log/x.txt", false},
        {"/dev/tty?", "/dev/tty1", true},     {"/dev/tty?", "/dev/tty10", false}, {"**/cache/*", "/home/u/cache/x", true},
        {"/exact", "/exact", true},           {"/exact", "/exactly", false},      {"/a*b*c", "/aXbYc", true},
        {"/a*b*c", "/aXbY/c", false},
    };
    tbtest::ImaListWriter w;
    for (const Case &c : cases) {
        tbtest::ImaListWriter one;
        one.add_file(c.path, "x");
        std::vector<m::ImaEntry> entries;
        std::string why;
        ASSERT_TRUE(m::parse_ima_list(one.ascii(), entries, why)) << why;
        m::RuntimePolicy p;
        // The policy allows no digests and has no keys, so exclusion is the one way for the file
        // to pass. The boot_aggregate check is turned off because the list has no such entry and
        // no boot PCRs are given.
        ASSERT_TRUE(m::parse_runtime_policy(json{{"kind", "runtime"}, {"exclude", {c.pattern}}, {"boot_aggregate", false}}.dump(), p, why));
        m::ImaState after;
        m::Judgement j = m::judge_runtime(entries, {}, m::ALG_SHA256, one.pcr10(0x000B), p, nullptr, after);
        EXPECT_EQ(j.passed(), c.excluded) << c.pattern << " " << c.path << ": " << j.why;
    }
}

TEST(Policies, ALearnedRuntimePolicyPassesItsListAndNothingElse) {
    RuntimeSetup s;
    // Learning takes in every entry, including the one under /tmp that the hand-written policy
    // excludes. That path is then held to the digest it had, which the second build below does not
    // match.
    std::string text = m::learn_runtime_policy(s.entries);
    m::RuntimePolicy p;
    std::string why;
    ASSERT_TRUE(m::parse_runtime_policy(text, p, why)) << why;
    m::PcrBank boot = bank_of(s.boot.bank(0x000B));
    m::ImaState after;
    EXPECT_TRUE(m::judge_runtime(s.entries, {}, m::ALG_SHA256, s.w.pcr10(0x000B), p, &boot, after).passed());
    s.w.add_file("/tmp/build/a.out", "another build");
    std::vector<m::ImaEntry> news;
    ASSERT_TRUE(m::parse_ima_counted(s.w.binary(4), 1, news, why));
    // `after` is both the state to go on from and the place for the result, so `judge_runtime` has
    // to take its start from it before writing to it.
    m::Judgement j = m::judge_runtime(news, after, m::ALG_SHA256, s.w.pcr10(0x000B), p, &boot, after);
    EXPECT_EQ(j.outcome, m::Outcome::NotAllowed);
    // The 27 characters end just before the digest, which the test leaves out. The number is 4
    // because four entries were judged before this one.
    EXPECT_EQ(j.why.substr(0, 27), "entry 4 (/tmp/build/a.out, ");
}
