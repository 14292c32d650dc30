// The three composers in the real runtime: command texts against store contents, and the
// "pcrwrite" command with its "pcr_data" they send, or the refusal.
#include <gtest/gtest.h>

#include <sstream>

#include "test_node.h"

using namespace tbtest;
using namespace std::chrono_literals;

namespace {

// 64 equal hex digits stand for one 32-byte value, so the letter shows in a composed result which
// entry it came from.
std::string value_hex(char c) { return std::string(64, c); }

// Builds the stores that the composers look names up in. Policies (576, 2) map a name straight to
// a value. Unit sets (25344, 1) map a name to a uuid, under which (25360, 1) holds the
// measurements: two values for u, one for v, none for z, 15 for big. "nomeasure" has no
// measurement record, "negative" has a count of -1, and "novalues" claims two values without
// holding data.
std::string seed() {
    std::ostringstream s;
    s << R"([{"type": 576, "subtype": 2, "records": [)"
      << R"({"name": "a", "return_value": ")" << value_hex('a') << R"("},)"
      << R"({"name": "b", "return_value": ")" << value_hex('b') << R"("},)"
      << R"({"name": "abcdefghijklmnopqrstuvwxyz01234", "return_value": ")" << value_hex('c') << R"("})";
    // p0 to p16 are 17 policies, one more than a command may carry. The digits run out at f, so
    // p16 has the same value as p0.
    for (int i = 0; i < 17; i++)
        s << R"(, {"name": "p)" << i << R"(", "return_value": ")" << value_hex("0123456789abcdef0"[i]) << R"("})";
    s << R"(]}, {"type": 25344, "subtype": 1, "records": [)"
      << R"({"name": "u", "uuid": ")" << value_hex('1') << R"("},)"
      << R"({"name": "v", "uuid": ")" << value_hex('2') << R"("},)"
      << R"({"name": "z", "uuid": ")" << value_hex('3') << R"("},)"
      << R"({"name": "nomeasure", "uuid": ")" << value_hex('4') << R"("},)"
      << R"({"name": "negative", "uuid": ")" << value_hex('5') << R"("},)"
      << R"({"name": "novalues", "uuid": ")" << value_hex('6') << R"("},)"
      << R"({"name": "big", "uuid": ")" << value_hex('7') << R"("}]},)"
      << R"({"type": 25360, "subtype": 1, "records": [)"
      << R"({"unitset_uuid": ")" << value_hex('1') << R"(", "measure_value": ")" << value_hex('d') << value_hex('e') << R"("},)"
      << R"({"unitset_uuid": ")" << value_hex('2') << R"(", "measure_value": ")" << value_hex('f') << R"("},)"
      << R"({"unitset_uuid": ")" << value_hex('3') << R"(", "num": 0, "describe": "empty"},)"
      << R"({"unitset_uuid": ")" << value_hex('5') << R"(", "num": -1, "describe": "broken"},)"
      << R"({"unitset_uuid": ")" << value_hex('6') << R"(", "num": 2, "describe": "no data"},)"
      << R"({"unitset_uuid": ")" << value_hex('7') << R"(", "measure_value": ")";
    for (int i = 0; i < 15; i++) s << value_hex('9');
    s << R"("}]}])";
    return s.str();
}

// The result of one command. A size of -1 means that nothing was sent, which keeps a refusal apart
// from a message with empty data, whose size is 0.
struct Composed {
    bool sent = false;
    std::string first_field;
    std::string data;  // hex of pcr_data
    int size = -1;
};

}  // namespace

class ComposeTest : public ::testing::Test {
protected:
    void SetUp() override {
        NodePlan plan;
        plan.modules = {"ruledigest_compose", "groupdigest_compose", "groupdigest_watch"};
        plan.seeds = {seed()};
        node = make_node(plan, dir);
    }
    // Pushes one command and unpacks the "pcrwrite" it leads to. If nothing leaves within 150 ms
    // this counts as a refusal, and the defaults of Composed are returned.
    Composed compose(const char *module, const char *text, const char *word = "pcrset") {
        EXPECT_TRUE(node->push(module, command(word, text)));
        auto sent = node->next_sent(150ms);
        Composed c;
        if (!sent) return c;
        c.sent = true;
        auto *cmd = record0<record_GENERAL_RETURN_STRING>(sent->msg);
        EXPECT_STREQ(cmd->name, "pcrwrite");
        c.first_field = cmd->return_value;
        auto *data = expansion<record_GENERAL_RETURN_BINDATA>(sent->msg, 576, 3);
        EXPECT_NE(data, nullptr);
        // EXPECT_NE doesn't end the function, so a missing expansion must be kept from being
        // dereferenced here.
        if (data) {
            EXPECT_STREQ(data->name, "pcr_data");
            c.size = data->size;
            c.data = hex(data->bindata, size_t(data->size));
        }
        EXPECT_FALSE(node->next_sent(20ms)) << "one message a command";
        return c;
    }
    TempDir dir;
    std::unique_ptr<trustbus::EmbeddedNode> node;
};

TEST_F(ComposeTest, RuleDigestsFromPolicyNames) {
    std::string all16;
    std::string names16 = "7:";
    // Builds "7:p0|p1|...|p15" and the expected 16 values of 32 bytes, 512 bytes together, the
    // most that is sent.
    for (int i = 0; i < 16; i++) {
        names16 += (i ? "|p" : "p") + std::to_string(i);
        all16 += value_hex("0123456789abcdef"[i]);
    }
    // The text is a first field, a colon and names separated by bars. An empty name ends the list:
    // "3:a||missing" sends only a's value, and the unknown name after it causes no refusal. An
    // unknown name before that point refuses the whole command, so no partial data is sent. A name
    // may have at most 31 characters.
    struct Case {
        std::string text;
        bool sent;
        std::string first, data;
    } cases[] = {
        {"3:a|b", true, "3", value_hex('a') + value_hex('b')},
        {"3:a|b|", true, "3", value_hex('a') + value_hex('b')},
        {"3:a||b", true, "3", value_hex('a')},
        {"3:a||missing", true, "3", value_hex('a')},
        {"3:a|a", true, "3", value_hex('a') + value_hex('a')},
        {":a", true, "", value_hex('a')},
        {"3:", true, "3", ""},
        {"3:|a", true, "3", ""},
        {"3", true, "3", ""},
        {"3:abcdefghijklmnopqrstuvwxyz01234", true, "3", value_hex('c')},  // 31 characters
        {names16, true, "7", all16},
        {"3:a|missing", false, "", ""},
        {"3:missing|a", false, "", ""},
        {names16 + "|p16", false, "", ""},                              // a 17th value
        {"3:abcdefghijklmnopqrstuvwxyz012345", false, "", ""},           // 32 characters
        {"0123456789012345678901234567890123:a", false, "", ""},         // first field too long
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Composed got = compose("ruledigest_compose", c.text.c_str());
        EXPECT_EQ(got.sent, c.sent);
        if (!c.sent) continue;
        EXPECT_EQ(got.first_field, c.first);
        EXPECT_EQ(got.data, c.data);
        // Two hex digits make a byte: "3:a|b" expects 128 digits and so a size of 64.
        EXPECT_EQ(got.size, int(c.data.size() / 2));
    }
}

// Each refusal is read from the last error line, so it has to be checked before the next command.
// The line starts with the module's own name, and an unknown unit set is told apart from a known
// one without a measurement.
TEST_F(ComposeTest, RefusalsWriteTheirLines) {
    EXPECT_FALSE(compose("ruledigest_compose", "3:a|nothere").sent);
    EXPECT_EQ(node->error_lines().back(), "ruledigest_compose: can't find policy nothere");
    EXPECT_FALSE(compose("groupdigest_compose", "3:u|nothere").sent);
    EXPECT_EQ(node->error_lines().back(), "groupdigest_compose: can't find policy nothere");
    EXPECT_FALSE(compose("groupdigest_watch", "3:nothere").sent);
    EXPECT_EQ(node->error_lines().back(), "groupdigest_watch: can't find policy nothere");
    EXPECT_FALSE(compose("groupdigest_compose", "3:nomeasure").sent);
    EXPECT_EQ(node->error_lines().back(), "groupdigest_compose: can't find measure value nomeasure");
    EXPECT_FALSE(compose("groupdigest_watch", "3:nomeasure").sent);
    EXPECT_EQ(node->error_lines().back(), "groupdigest_watch: can't find measure value nomeasure");
    // A name of 32 characters is refused with another line than an unknown one. It repeats the
    // command's first field, 9, and only that part is compared.
    EXPECT_FALSE(compose("ruledigest_compose", "9:abcdefghijklmnopqrstuvwxyz012345").sent);
    EXPECT_NE(node->error_lines().back().find("pcrwrite 9 refused"), std::string::npos)
        << node->error_lines().back();
}

TEST_F(ComposeTest, GroupDigestsFromUnitSetMeasurements) {
    std::string big15;
    for (int i = 0; i < 15; i++) big15 += value_hex('9');
    // A unit set adds all its values in the order of the names, and a repeated name adds them
    // again: "5:v|u|v" gives f, d, e, f. An empty set adds nothing and, unlike an empty name,
    // doesn't end the list. The limit of 16 counts values, not names: big|v is 15 + 1 and passes,
    // big|u is 15 + 2 and is refused.
    struct Case {
        std::string text;
        bool sent;
        std::string data;
    } cases[] = {
        {"5:u|v", true, value_hex('d') + value_hex('e') + value_hex('f')},
        {"5:v|u|v", true, value_hex('f') + value_hex('d') + value_hex('e') + value_hex('f')},
        {"5:z", true, ""},
        {"5:u|z|v", true, value_hex('d') + value_hex('e') + value_hex('f')},
        {"5:big|v", true, big15 + value_hex('f')},  // 16 values: 512 bytes
        {"5:big|u", false, ""},                     // 17 values
        {"5:negative", false, ""},
        {"5:novalues", false, ""},
        {"5:u|nomeasure", false, ""},
    };
    for (const char *module : {"groupdigest_compose", "groupdigest_watch"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(module) + " " + c.text);
            Composed got = compose(module, c.text.c_str());
            EXPECT_EQ(got.sent, c.sent);
            if (!c.sent) continue;
            EXPECT_EQ(got.first_field, "5");
            EXPECT_EQ(got.data, c.data);
        }
    }
}

// The command words differ on purpose: the modules go by the text and not by the word. The size is
// two values of u and one of v, 3 * 32 = 96 bytes.
TEST_F(ComposeTest, TheTwoGroupModulesSendTheSameMessage) {
    Composed a = compose("groupdigest_compose", "12:u|v", "x");
    Composed b = compose("groupdigest_watch", "12:u|v", "something else");
    ASSERT_TRUE(a.sent && b.sent);
    EXPECT_EQ(a.first_field, b.first_field);
    EXPECT_EQ(a.data, b.data);
    EXPECT_EQ(a.size, 96);
}

// Three inputs are dropped: another kind of record, a command whose text is null, and a command
// message with no record at all. All nine are pushed before the one wait, so a message from any of
// the modules would show at the end.
TEST_F(ComposeTest, OnlyCommandRecordsAreTaken) {
    record_USER_DEFINE_RETURN r{SUCCEED, nullptr};
    for (const char *m : {"ruledigest_compose", "groupdigest_compose", "groupdigest_watch"}) {
        ASSERT_TRUE(node->push(m, message_with(4112, 4, &r)));
        record_GENERAL_RETURN_STRING no_text{const_cast<char *>("pcrset"), nullptr};
        ASSERT_TRUE(node->push(m, message_with(576, 4, &no_text)));
        ASSERT_TRUE(node->push(m, message_create(576, 4, nullptr)));
    }
    ASSERT_TRUE(node->wait_idle());
    EXPECT_FALSE(node->next_sent(50ms));
}
