/*
 * Keeps a log of JSON entries linked by hashes, and checks such a log afterwards. Writer holds the
 * chain's head (last number, last hash, open segment and its size): open() restores it from the
 * newest segment and must succeed before append(), which passes each entry to write_entry() and
 * moves the head only once the line is on disk. Checking starts from segment_files() and
 * read_entries(); check_chain() then recomputes hashes with the same entry_hash() the writer used,
 * and check_anchors() replays them with extended() against the values the anchor entries recorded.
 */
#include "evidence_chain.h"

#include <hex_text.h>

#include "write_all.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace evidence {

namespace fs = std::filesystem;
using nlohmann::json;

const char *const kNoPrevious = "0000000000000000000000000000000000000000000000000000000000000000";

namespace {

constexpr const char *kPrefix = "evidence-";
constexpr const char *kSuffix = ".jsonl";

std::string sha256_hex(const std::string &data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), d, &len, EVP_sha256(), nullptr);
    return hex_text(d, len);
}

// rfind with position 0 can match only at the start, so it tests the prefix. The size test must
// come before the subtraction, which would wrap on a name shorter than the suffix.
bool is_segment(const fs::path &p) {
    std::string n = p.filename().string();
    return n.rfind(kPrefix, 0) == 0 && n.size() > std::strlen(kSuffix) &&
           n.compare(n.size() - std::strlen(kSuffix), std::string::npos, kSuffix) == 0;
}

// Twenty digits hold the largest uint64_t, and the zero padding makes name order equal number
// order, which the sort in segment_files() depends on. With first_seq 42 the name is
// evidence-00000000000000000042.jsonl.
std::string segment_name(uint64_t first_seq) {
    char name[64];
    snprintf(name, sizeof name, "%s%020llu%s", kPrefix, static_cast<unsigned long long>(first_seq), kSuffix);
    return name;
}

// Syncing a file does not by itself make its name in the folder durable; a new segment could
// vanish in a crash unless the folder is synced too.
bool sync_dir(const std::string &dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// Zero means "no usable number": write_entry() starts at 1, so no entry it writes carries 0. A
// missing, negative or non-numeric seq also ends up as 0.
uint64_t seq_of(const json &e) { return e.is_object() && e.contains("seq") && e["seq"].is_number_unsigned() ? e["seq"].get<uint64_t>() : 0; }

}  // namespace

// Works on a copy without "hash", so the result is the same whether the field is already set or
// not. The library's default object keeps keys sorted, so an entry read back dumps to the text
// that was hashed when it was written.
std::string entry_hash(const std::string &prev, const json &entry) {
    json body = entry;
    body.erase("hash");
    return sha256_hex(prev + "\n" + body.dump());
}

// A path that is not a folder is returned as it is, even when nothing exists there. The sort is
// needed because directory iteration has no fixed order.
std::vector<std::string> segment_files(const std::string &path) {
    std::vector<std::string> files;
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return {path};
    for (const auto &e : fs::directory_iterator(path, ec))
        if (is_segment(e.path())) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<Entry> read_entries(const std::vector<std::string> &files) {
    std::vector<Entry> out;
    for (const std::string &f : files) {
        std::ifstream in(f);
        std::string line;
        for (int n = 1; std::getline(in, line); n++) {
            if (line.empty()) continue;
            // With exceptions off, bad JSON comes back as a discarded value, which is stored as
            // null with its place so that check_chain() can report the line. Blank lines are
            // skipped but still counted, so the number matches the file's.
            json v = json::parse(line, nullptr, false);
            out.push_back({v.is_object() ? v : json(), f + ":" + std::to_string(n)});
        }
    }
    return out;
}

Writer::~Writer() {
    if (fd_ >= 0) close(fd_);
}

bool Writer::open(const std::string &dir, const Limits &limits, std::string &why) {
    dir_ = dir;
    limits_ = limits;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || chmod(dir.c_str(), 0700) != 0) {
        why = "cannot make the evidence folder " + dir + ": " + (ec ? ec.message() : std::strerror(errno));
        return false;
    }
    last_hash_ = kNoPrevious;
    std::vector<std::string> files = segment_files(dir);
    if (files.empty()) return begin_segment(why);
    segment_ = files.back();
    // The last whole line is the chain's head; a torn line after it is cut off.
    std::ifstream in(segment_, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    // For "{a}\n{b" the newline is at 3, so keep is 4 and the last two of the 6 bytes go. Without
    // a newline keep is 0 and the whole content is cut.
    size_t keep = content.rfind('\n');
    keep = keep == std::string::npos ? 0 : keep + 1;
    if (keep != content.size() && truncate(segment_.c_str(), off_t(keep)) != 0) {
        why = "cannot cut the torn end of " + segment_ + ": " + std::strerror(errno);
        return false;
    }
    if (keep != content.size()) notes_.push_back("a half-written entry at the end of " + segment_ + " was cut off");
    for (const Entry &e : read_entries({segment_}))
        if (!e.value.is_null()) {
            last_seq_ = seq_of(e.value);
            last_hash_ = e.value.value("hash", std::string(kNoPrevious));
        }
    fd_ = ::open(segment_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // From here on this is the length of the whole lines in the segment, and write_entry() cuts
    // back to it when a write fails.
    segment_size_ = keep;
    if (fd_ < 0) why = "cannot open " + segment_ + ": " + std::strerror(errno);
    return fd_ >= 0;
}

// Names the segment after the entry that will come first in it, so last_seq_ must already be
// current. Used by open() for an empty folder, where fd_ is still -1, and by append() when a
// segment is full.
bool Writer::begin_segment(std::string &why) {
    if (fd_ >= 0) close(fd_);
    segment_ = dir_ + "/" + segment_name(last_seq_ + 1);
    fd_ = ::open(segment_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    segment_size_ = 0;
    if (fd_ < 0 || !sync_dir(dir_)) {
        why = "cannot begin " + segment_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool Writer::append(json entry, std::string &why) {
    // The size is tested before writing, so a segment may end past the limit by what the last call
    // wrote, and an entry is not split across two files.
    if (segment_size_ >= limits_.segment_bytes) {
        if (!begin_segment(why)) return false;
        anchor_due_ = true;
    }
    if (anchor_ && anchor_due_) {
        // Without the anchor's value the entry is still written (and extended): the next
        // segment, or the next start, tries again.
        json fields;
        std::string unread;
        if (!anchor_->head(fields, unread)) notes_.push_back("no anchor entry: " + unread);
        else if (!write_entry(fields, why)) return false;
        else anchor_due_ = false;
    }
    return write_entry(std::move(entry), why);
}

// "seq" and "prev" are set before hashing because the hash covers them, and they replace what the
// caller put there. On failure last_seq_ and last_hash_ stay as they were, so the next entry takes
// the same number and link.
bool Writer::write_entry(json entry, std::string &why) {
    entry["seq"] = last_seq_ + 1;
    entry["prev"] = last_hash_;
    std::string hash = entry_hash(last_hash_, entry);
    entry["hash"] = hash;
    std::string line = entry.dump() + "\n";
    if (!peer::write_all(fd_, line) || fdatasync(fd_) != 0) {
        why = "writing to " + segment_ + " failed: " + std::strerror(errno);
        // What part of the line reached the file is cut off again, so that the chain stays whole.
        if (ftruncate(fd_, off_t(segment_size_)) != 0) why += " (and its end could not be cut off)";
        return false;
    }
    segment_size_ += line.size();
    last_seq_++;
    last_hash_ = hash;
    apply_retention();
    std::string not_anchored;
    // Extended only after the sync, so the anchor does not run ahead of the disk. A failure here
    // leaves a note and still returns true, since the entry itself is written.
    if (anchor_ && !anchor_->extend(hash, not_anchored))
        notes_.push_back("entry " + std::to_string(last_seq_) + " is on disk but not in the anchor: " + not_anchored);
    return true;
}

// Goes from the oldest segment on and stops at the first that may stay, as those after it are
// newer. With max_bytes at 256 MiB and 17 segments of 16 MiB, the total of 272 drops to 256 after
// one removal, and the loop ends. A file that cannot be removed still counts in the total.
void Writer::apply_retention() {
    std::vector<std::string> files = segment_files(dir_);
    uint64_t total = 0;
    std::vector<uint64_t> sizes;
    for (const std::string &f : files) {
        std::error_code ec;
        sizes.push_back(fs::file_size(f, ec));
        total += sizes.back();
    }
    auto now = fs::file_time_type::clock::now();
    for (size_t i = 0; i + 1 < files.size(); i++) {  // never the segment being written
        std::error_code ec;
        bool too_old = limits_.max_age_s &&
                       now - fs::last_write_time(files[i], ec) > std::chrono::seconds(limits_.max_age_s);
        if (total <= limits_.max_bytes && !too_old) break;
        if (!fs::remove(files[i], ec)) continue;
        total -= sizes[i];
        notes_.push_back(fs::path(files[i]).filename().string() + " removed: " +
                         (too_old ? "older than max_age_s" : "the log is past max_bytes"));
    }
}

std::vector<std::string> Writer::take_notes() { return std::exchange(notes_, {}); }

// Indexes entries by number so that the gap and link passes follow the chain whatever the order in
// the files; only the reorder pass uses the order read.
std::vector<std::string> check_chain(const std::vector<Entry> &entries) {
    std::vector<std::string> problems;
    std::map<uint64_t, size_t> by_seq;  // seq -> index
    for (size_t i = 0; i < entries.size(); i++) {
        const json &e = entries[i].value;
        uint64_t seq = seq_of(e);
        if (!seq) {
            problems.push_back(entries[i].where + ": not an entry of the log (damaged)");
            continue;
        }
        // emplace keeps the first entry of a repeated number, and the link pass compares that one.
        if (!by_seq.emplace(seq, i).second) problems.push_back("entry " + std::to_string(seq) + " appears twice");
        // Hashes with the entry's own "prev", so an edit shows at that entry alone. If 5 is edited
        // and keeps its old hash, 5 is reported and 6 still links; if 5 is hashed anew, it passes
        // here and the link pass finds that 6 does not follow it.
        if (e.value("hash", std::string()) != entry_hash(e.value("prev", std::string()), e))
            problems.push_back("entry " + std::to_string(seq) + " (" + entries[i].where +
                               ") was changed: its hash is not its content's");
    }
    // The passes below step past begin(), which needs at least one element.
    if (by_seq.empty()) return problems;
    // Reordered: an entry that comes before one of a lower number.
    uint64_t highest = 0;
    for (const Entry &entry : entries) {
        uint64_t seq = seq_of(entry.value);
        if (!seq) continue;
        // Strictly lower, so a duplicate is not also called reordered. In 1, 3, 2, 4 only 2 is
        // reported, because highest stays 3.
        if (seq < highest)
            problems.push_back("entry " + std::to_string(seq) + " (" + entry.where + ") is out of order: it comes after entry " +
                               std::to_string(highest) + " (reordered)");
        highest = std::max(highest, seq);
    }
    // Deleted: a number missing between the first and the last.
    for (auto it = by_seq.begin(); std::next(it) != by_seq.end(); ++it) {
        // With 4 followed by 7, a is 4 and b is 7, giving "entries 5 to 6"; with 4 followed by 6,
        // only entry 5 is named.
        uint64_t a = it->first, b = std::next(it)->first;
        if (b == a + 1) continue;
        problems.push_back(b == a + 2 ? "entry " + std::to_string(a + 1) + " is missing (deleted)"
                                      : "entries " + std::to_string(a + 1) + " to " + std::to_string(b - 1) +
                                            " are missing (deleted)");
    }
    // Linked: each entry names the hash of the one before it; one that does not, when its
    // neighbour's own hash holds, follows an entry that was changed and hashed anew.
    for (auto it = std::next(by_seq.begin()); it != by_seq.end(); ++it) {
        auto before = std::prev(it);
        // Across a gap the links cannot match, and the gap is already reported.
        if (before->first + 1 != it->first) continue;
        const json &prev = entries[before->second].value, &e = entries[it->second].value;
        if (e.value("prev", std::string()) != prev.value("hash", std::string()))
            problems.push_back("entry " + std::to_string(before->first) + " was changed: entry " +
                               std::to_string(it->first) + " does not follow it");
    }
    return problems;
}

}  // namespace evidence

namespace evidence {

// The hash is decoded from hex and its bytes hashed once more before being joined to the old
// value. The old value must be exactly as long as the bank's digest, or the result is empty.
std::string extended(const std::string &bank, const std::string &value, const std::string &hash_hex) {
    const EVP_MD *md = bank == "sm3" ? EVP_sm3() : bank == "sha256" ? EVP_sha256() : nullptr;
    std::string old, data;
    if (!md || !hex_bytes(value, old) || !hex_bytes(hash_hex, data) || old.size() != size_t(EVP_MD_get_size(md))) return "";
    unsigned char inner[EVP_MAX_MD_SIZE], outer[EVP_MAX_MD_SIZE];
    unsigned n = 0, m = 0;
    EVP_Digest(data.data(), data.size(), inner, &n, md, nullptr);
    std::string joined = old + std::string(reinterpret_cast<char *>(inner), n);
    EVP_Digest(joined.data(), joined.size(), outer, &m, md, nullptr);
    return hex_text(outer, m);
}

std::vector<std::string> check_anchors(const std::vector<Entry> &entries, const std::string &pcr_now,
                                       std::vector<std::string> &notes) {
    std::vector<std::string> problems;
    std::string value, bank;  // the PCR's value as the entries since the last anchor give it
    uint64_t anchored_at = 0;
    for (const Entry &entry : entries) {
        const json &e = entry.value;
        if (e.is_null()) continue;
        uint64_t seq = seq_of(e);
        if (e.value("kind", "") == "anchor") {
            std::string held = e.value("value", std::string());
            bool reset = held.find_first_not_of('0') == std::string::npos;
            // The first anchor has nothing before it to compare with and only sets the starting
            // value. A later one that differs is a problem unless it is all zeros, which counts as
            // a reset.
            if (anchored_at && held != value && !reset)
                problems.push_back("anchor entry " + std::to_string(seq) + ": the TPM held " + held.substr(0, 16) +
                                   "..., the entries before it give " + value.substr(0, 16) +
                                   "...: entries after " + std::to_string(anchored_at) +
                                   " were removed (the log was rolled back)");
            else if (anchored_at && held != value)
                notes.push_back("the PCR was reset (a reboot) before entry " + std::to_string(seq));
            // Continues from the recorded value even after a mismatch, so one break is not
            // reported again at each later anchor.
            value = held;
            bank = e.value("bank", std::string());
            anchored_at = seq;
        }
        // Anchor entries are extended too, after their own value is taken, because the writer
        // reads the head first and extends the anchor entry's hash once it is written. Anchor 1
        // holding V, then entry 2, means the next anchor must hold V extended with hash 1 and then
        // hash 2.
        if (anchored_at) value = extended(bank, value, e.value("hash", std::string()));
    }
    if (!anchored_at) {
        if (!pcr_now.empty()) problems.push_back("the log holds no anchor entry to compare the TPM's PCR with");
        return problems;
    }
    if (pcr_now.empty()) return problems;
    if (pcr_now == value)
        notes.push_back("the TPM's PCR holds the log's head: nothing after entry " +
                        std::to_string(seq_of(entries.back().value)) + " was removed");
    else
        problems.push_back("the TPM's PCR is " + pcr_now.substr(0, 16) + "..., the log's head gives " +
                           value.substr(0, 16) + "...: the log was rolled back or its last entries removed");
    return problems;
}

}  // namespace evidence
