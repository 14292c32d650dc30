// A record kind that one node knows and its peer does not (a module that ships its own kinds,
// installed on one side only): the peer refuses that message alone and keeps the connection.
#include <gtest/gtest.h>

#include <filesystem>

#include "cluster.h"

using namespace tbtest;
using nlohmann::json;

TEST(ModuleKinds, AKindUnknownToThePeerIsRefusedAloneAndTheNextMessagePasses) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("module_formats"));
    dir.write("module_formats/note.json", R"({"struct": "record_NOTE", "type": 32256, "subtype": 1,
        "fields": [{"name": "text", "type": "char*"}]})");
    dir.write("note.json", R"({"kind": "32256,1", "record": {"text": "only the client knows me"}})");
    // Both roads go client -> server -> client through relays.
    auto road = [](const char *name, const char *start) {
        return std::string(R"({"name": ")") + name + R"(", "start": )" + start + R"(,
            "steps": [{"module": "relay", "node": "client"}, {"module": "relay", "node": "server"},
                      {"module": "relay", "node": "client"}]})";
    };
    std::string routes = routes_file({road("note", R"({"from": "ctl", "kind": [32256, 1]})"),
                                      road("ping", R"({"from": "ctl", "kind": [576, 4], "cmd": "ping"})")});
    Cluster cluster(dir);
    cluster.add("server", true);
    cluster.add("client", false);
    json client_formats = {{"formats", {TB_FORMATS_DIR, dir.file("module_formats")}}};
    cluster.configure({{"server", {"client"}}, {"client", {"server"}}},
                      {{"server", {"relay"}}, {"client", {"relay"}}}, {}, routes,
                      {{"server", {"server"}}, {"client", {"client"}}},
                      {{"client", client_formats.dump()}});
    cluster.start("server");
    cluster.start("client");
    ASSERT_TRUE(cluster.wait_connected("client", "server"));

    // Three notes leave the client; their road ends at the server's ingress, where the first
    // and second refusals are logged and the third only counted.
    for (int i = 0; i < 3; i++) cluster.ctl("client", "send " + dir.file("note.json") + " --wait 0.2");
    EXPECT_TRUE(cluster.wait_for_text("server", "error.log",
                                      "message from peer client refused: unknown kind (32256 1) has no "
                                      "format on this node (2 refused on this connection)"));
    json ping = cluster.command("client", "ping", "");
    ASSERT_TRUE(ping.contains("ended")) << ping.dump();
    EXPECT_EQ(ping["ended"]["route"], "ping");
    std::string server_errors = cluster.file("server", "error.log");
    EXPECT_EQ(server_errors.find("connection closed"), std::string::npos) << server_errors;
    EXPECT_EQ(server_errors.find("malformed"), std::string::npos) << server_errors;
    EXPECT_NE(server_errors.find("(1 refused on this connection)"), std::string::npos) << server_errors;
    EXPECT_EQ(server_errors.find("(3 refused"), std::string::npos) << server_errors;
}

// A module that answers with a kind its own node has no format description for (built against
// kinds the node was not given): the answer stops at the node that made it, with one error line
// naming the module, the kind and the road, and the caller waiting for the road hears at once
// that it was dropped, instead of waiting out its time while the peer refuses what it cannot read.
TEST(ModuleKinds, AnAnswerOfAKindWithoutFormatIsNamedAndItsCallerTold) {
    TempDir dir;
    std::string routes = routes_file({R"({"name": "ask", "start": {"from": "ctl", "kind": [576, 4], "cmd": "ask"},
        "steps": [{"module": "unknown_kind_answer", "node": "client"}, {"module": "relay", "node": "server"},
                  {"module": "relay", "node": "client"}]})"});
    Cluster cluster(dir);
    cluster.add("server", true);
    cluster.add("client", false);
    cluster.configure({{"server", {"client"}}, {"client", {"server"}}},
                      {{"server", {"relay"}}, {"client", {"unknown_kind_answer", "relay"}}}, {}, routes,
                      {{"server", {"server"}}, {"client", {"client"}}});
    cluster.start("server");
    cluster.start("client");
    ASSERT_TRUE(cluster.wait_connected("client", "server"));

    const std::string why =
        "module unknown_kind_answer sent a message of kind (32256 77), which has no format description on "
        "this node, on route 'ask' at step 0";
    for (int i = 0; i < 2; i++) {
        int rc = 0;
        json answer = cluster.ctl_json("client", "cmd ask question --wait 30", &rc);
        EXPECT_EQ(rc, 7) << answer.dump();
        EXPECT_EQ(answer.value("dropped", ""), why) << answer.dump();
    }
    std::string errors = cluster.file("client", "error.log");
    size_t lines = 0;
    for (size_t at = errors.find(why + ": dropped"); at != std::string::npos; at = errors.find(why, at + 1)) lines++;
    EXPECT_EQ(lines, 2u) << "one line for each answer:\n" << errors;
    EXPECT_EQ(cluster.file("server", "error.log").find("refused"), std::string::npos)
        << "nothing the server cannot read was sent to it";
    json metrics = cluster.ctl_json("client", "metrics")["metrics"];
    EXPECT_EQ(metrics["modules"]["unknown_kind_answer"].value("dropped", 0), 2) << metrics.dump();
}
