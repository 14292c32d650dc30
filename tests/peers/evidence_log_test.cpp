// evidence_log in the real runtime: what a verdict entry says of the node's logs is the
// verifier's judgement of the quote the server asked for, found by the server's request.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "peer_kinds.h"
#include "test_node.h"

using namespace tbtest;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr BYTE kNodeByte = 0x3c, kNonceByte = 0x71;

// The verdict entries the log holds, oldest first.
std::vector<json> verdict_entries(const std::string &dir) {
    std::vector<json> out;
    for (const auto &f : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(f.path());
        for (std::string line; std::getline(in, line);)
            if (json e = json::parse(line, nullptr, false); e.is_object() && e.value("kind", "") == "verdict")
                out.push_back(e);
    }
    return out;
}

}  // namespace

// A report that answers no request of this server (a replay of the node's last judged quote,
// its nonce and all) is logged with no judgement of logs: the one the verifier made of that
// nonce's quote was the answer to another request.
TEST(EvidenceLog, AReportThatAnswersNoRequestCarriesNoJudgementOfLogs) {
    TempDir dir;
    NodePlan plan;
    plan.modules = {"evidence_log"};
    plan.para["evidence_log"] = json{{"dir", dir.file("evidence")}}.dump();
    auto node = make_node(plan, dir);

    // The node's last judged quote, and what the verifier kept of its logs then.
    BYTE value[32];
    std::memset(value, 0x11, 32);
    record_TCM_PIK_DESC_PCRQUOTE q{};
    std::memset(q.userinfo.node_uuid, kNodeByte, 32);
    std::memset(q.nonce, kNonceByte, 32);
    q.pcrComp.select.sizeOfSelect = 3;
    q.pcrComp.select.pcrSelect[1] = 1;
    q.pcrComp.valueSize = 32;
    q.pcrComp.pcrValue = value;
    DB_RECORD *report = memdb_store(&q, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE, nullptr);
    ASSERT_NE(report, nullptr);
    record_TCM_BANK_NODE_MEASURE judged{};
    std::memset(judged.node_uuid, kNodeByte, 32);
    std::memset(judged.nonce, kNonceByte, 32);
    judged.boot_passed = 1;
    judged.boot_policy = const_cast<char *>("fleet-boot");
    judged.runtime_policy = judged.first_refused = const_cast<char *>("");
    ASSERT_NE(memdb_store(&judged, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_MEASURE, nullptr), nullptr);

    // The same report again, on a road that asked nothing: no request rides with its verdict.
    void *msg = pcr_verdict_message(kNodeByte, 6);
    record_TCM_KEY_DESC_VERIFY_DESC result{};
    std::memcpy(result.object_uuid, report->head.uuid, 32);
    result.result = 6;
    message_add_expand_data(msg, DTYPE_TCM_KEY_DESC, SUBTYPE_TCM_KEY_DESC_VERIFY_DESC, &result);
    ASSERT_TRUE(node->push("evidence_log", msg));
    ASSERT_TRUE(node->next_sent(5s));

    std::vector<json> entries = verdict_entries(dir.file("evidence"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0]["request"].is_null());
    EXPECT_FALSE(entries[0]["report"].is_null()) << "the report is logged";
    EXPECT_TRUE(entries[0]["measured"].is_null()) << entries[0]["measured"].dump();
}
