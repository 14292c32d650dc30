/*
 * Keeps each waiting event as one file and holds just the sorted file names in memory. open()
 * comes first and rebuilds that list from the folder; push() writes a file and then appends its
 * name, while front() and pop() work on the oldest name. Bodies stay on disk and are read again at
 * each front().
 */
#include "delivery_queue.h"

#include "write_all.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace webhook {

namespace fs = std::filesystem;

namespace {

// Twenty digits hold the largest uint64_t, 18446744073709551615, and the zero padding makes text
// order equal number order; unpadded, "10" would sort before "9".
constexpr size_t kNameDigits = 20;

bool sync_path(const std::string &path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

// The length test comes first and keeps the later accesses in range. It also leaves out what an
// interrupted write left behind: "<20 digits>.json.tmp" has 29 characters, not 25.
bool is_entry(const std::string &name) {
    return name.size() == kNameDigits + 5 && name.compare(kNameDigits, 5, ".json") == 0 &&
           std::all_of(name.begin(), name.begin() + kNameDigits, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool write_durably(const std::string &path, const std::string &data) {
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The data is synced before the rename, so that after a crash the final name cannot stand for
    // a half-written file.
    bool ok = peer::write_all(fd, data) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return sync_path(fs::path(path).parent_path().string(), O_RDONLY | O_DIRECTORY);
}

bool DeliveryQueue::open(const std::string &dir, size_t max_entries, std::string &why) {
    dir_ = dir;
    max_entries_ = max_entries;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || chmod(dir.c_str(), 0700) != 0) {
        why = "cannot make the queue folder " + dir + ": " + (ec ? ec.message() : std::strerror(errno));
        return false;
    }
    names_.clear();
    for (const auto &e : fs::directory_iterator(dir, ec))
        if (is_entry(e.path().filename().string())) names_.push_back(e.path().filename().string());
    if (ec) {
        why = "cannot read the queue folder " + dir + ": " + ec.message();
        return false;
    }
    std::sort(names_.begin(), names_.end());
    return true;
}

bool DeliveryQueue::push(uint64_t seq, const std::string &body, std::string &why) {
    // Events taken over by open() count too: with a bound lowered below their number, pushes are
    // refused until enough are popped.
    if (names_.size() >= max_entries_) {
        why = "the queue holds " + std::to_string(names_.size()) + " events, its bound";
        return false;
    }
    char name[kNameDigits + 6];
    snprintf(name, sizeof name, "%020llu.json", static_cast<unsigned long long>(seq));
    if (!write_durably(dir_ + "/" + name, body)) {
        why = "writing " + dir_ + "/" + name + " failed: " + std::strerror(errno);
        return false;
    }
    // Appending keeps the list sorted only while callers push rising sequence numbers; last_seq()
    // relies on that.
    names_.push_back(name);
    return true;
}

bool DeliveryQueue::front(std::string &body) const {
    std::ifstream in(dir_ + "/" + names_.front(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    body = s.str();
    return bool(in) || !body.empty();
}

void DeliveryQueue::pop() {
    unlink((dir_ + "/" + names_.front()).c_str());
    names_.pop_front();
}

uint64_t DeliveryQueue::last_seq() const {
    return names_.empty() ? 0 : std::stoull(names_.back().substr(0, kNameDigits));
}

}  // namespace webhook
