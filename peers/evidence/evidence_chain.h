// The evidence log's chain (docs/attestation.md, "The evidence log"): JSON entries, one a line,
// each carrying its sequence number, the previous entry's hash ("prev") and its own ("hash"),
// the SHA-256 of the previous hash, a newline and the entry without "hash" as compact JSON
// with sorted keys. Written by the evidence_log module into segment files in one folder;
// read back and checked by trustbusctl evidence verify, offline.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace evidence {

// The hash an entry must carry, given the previous entry's (64 zeros before the first).
std::string entry_hash(const std::string &prev, const nlohmann::json &entry);
extern const char *const kNoPrevious;

// Where the chain's head is kept outside the log, so that a log rolled back shows: a TPM PCR
// into which every entry's hash is extended. head() gives the fields of an "anchor" entry
// (the PCR, its bank and its value now), extend() takes an entry's hash once it is on disk.
class Anchor {
public:
    virtual ~Anchor() = default;
    virtual bool head(nlohmann::json &fields, std::string &why) = 0;
    virtual bool extend(const std::string &hash_hex, std::string &why) = 0;
};

// The value a PCR of bank `bank` ("sha256" or "sm3") holds after extending `value` (hex) with
// an entry's hash (hex), as a TPM extends an event: H(value || H(hash)). Empty on bad input.
std::string extended(const std::string &bank, const std::string &value, const std::string &hash_hex);

// Appends entries to the folder's newest segment, durably: append() returns once the line is
// on disk. A segment past `segment_bytes` is closed and a new one begun; whole old segments go
// when all of them together pass `max_bytes`, or when they are older than `max_age_s` (0: no
// bound). Used by one thread.
class Writer {
public:
    struct Limits {
        uint64_t max_bytes = 256ull << 20, segment_bytes = 16ull << 20, max_age_s = 0;
    };
    ~Writer();
    // Opens the folder (made owner-only), finds the last entry, and cuts off a line a crash
    // left half-written. False, with `why`.
    bool open(const std::string &dir, const Limits &limits, std::string &why);
    // Numbers, links and writes the entry; false, with `why`, when it is not on disk. With an
    // anchor, the first entry after open() and the first of each segment is preceded by an
    // anchor entry, and every entry's hash is extended into it once on disk.
    bool append(nlohmann::json entry, std::string &why);
    void set_anchor(Anchor *anchor) { anchor_ = anchor; }
    // What retention removed, one line each (for the caller's audit), since the last call.
    std::vector<std::string> take_notes();
    uint64_t last_seq() const { return last_seq_; }

private:
    bool begin_segment(std::string &why);
    bool write_entry(nlohmann::json entry, std::string &why);
    void apply_retention();

    Anchor *anchor_ = nullptr;
    bool anchor_due_ = true;
    std::string dir_, segment_, last_hash_;
    Limits limits_;
    uint64_t last_seq_ = 0, segment_size_ = 0;
    int fd_ = -1;
    std::vector<std::string> notes_;
};

// The segment files of a folder in chain order, or the one file named.
std::vector<std::string> segment_files(const std::string &path);

struct Entry {
    nlohmann::json value;  // null for a line that is not a JSON object
    std::string where;     // "FILE:LINE"
};
std::vector<Entry> read_entries(const std::vector<std::string> &files);

// Everything wrong with the chain, each naming the entry (by seq) or the line: changed
// (its hash is not its content's, or the next entry does not follow it), deleted (a seq
// missing between the first and the last), reordered (out of sequence order). The first
// entry's "prev" is taken as given: retention may have removed what came before it.
std::vector<std::string> check_chain(const std::vector<Entry> &entries);

// The anchor entries checked against each other and against the PCR's value now (hex; empty:
// not read; "none": no anchor to read): from each anchor on, the entries' hashes extended must
// give the next anchor's value (unless the PCR was reset, by a reboot, in between) and, from
// the last, `pcr_now`. Gives what does not hold; `notes` what holds.
std::vector<std::string> check_anchors(const std::vector<Entry> &entries, const std::string &pcr_now,
                                       std::vector<std::string> &notes);

}  // namespace evidence
