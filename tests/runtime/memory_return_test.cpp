// Memory a burst made the node take goes back to the system once the burst is over: a flood
// of control clients, each given a large answer, leaves the process about as large as it was.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "control/control_server.h"
#include "node/node.h"
#include "memory/trim.h"
#include "formats/walker.h"
#include "test_node.h"

using namespace tbtest;

namespace {

long own_rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

int dial(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// `clients` clients at once each ask `request` and read the whole answer line; the bytes
// read by all of them.
size_t wave(const std::string &path, int clients, const std::string &request) {
    std::vector<int> fds;
    for (int i = 0; i < clients; i++)
        if (int fd = dial(path); fd >= 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0)
            fds.push_back(fd);
    size_t total = 0;
    char buf[65536];
    for (int fd : fds) {
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
            total += size_t(n);
            if (buf[n - 1] == '\n') break;
        }
        close(fd);
    }
    return total;
}

}  // namespace

TEST(MemoryReturn, AControlSocketFloodLeavesTheNodeAboutAsLargeAsItWas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep what is freed";
#endif
    TempDir dir;
    NodePlan plan;
    auto node = tb::Node::create(tb::NodeConfig::parse(nlohmann::json::parse(node_config(plan, dir)), "<inline>",
                                                       dir.path()),
                                 nullptr);
    tb::attach_thread(node.get());
    // A stored report with a large signature: asking for it is an answer of half a megabyte.
    std::vector<BYTE> signature(256 * 1024, 0x5A);
    record_TCM_PIK_DESC_PCRQUOTE report{};
    report.signLen = int(signature.size());
    report.signData = signature.data();
    DB_RECORD *stored = memdb_store(&report, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE, nullptr);
    ASSERT_NE(stored, nullptr);
    tb::ControlServer control(*node, dir.file("control.sock"));
    const std::string request = nlohmann::json{{"op", "store_get"}, {"kind", "13088,5"},
                                               {"uuid", tb::to_hex(stored->head.uuid, 32)}}.dump() + "\n";
    ASSERT_GT(wave(dir.file("control.sock"), 1, request), 2 * signature.size()) << "a large answer";
    long before = own_rss_kib();
    // 3,000 clients, 200 at a time (the control socket serves 256).
    size_t read = 0;
    for (int round = 0; round < 15; round++) read += wave(dir.file("control.sock"), 200, request);
    EXPECT_GT(read, 3000ull * 2 * signature.size()) << "every client had its answer";
    long after = own_rss_kib();
    control.stop();
    // Without handing memory back the process keeps most of the answers' peak (tens of
    // megabytes and more); what stays is below what is freed before memory is handed back.
    EXPECT_LT(after - before, long(tb::kReturnAfter / 1024) + 16 * 1024) << "KiB kept: " << after - before;
}
