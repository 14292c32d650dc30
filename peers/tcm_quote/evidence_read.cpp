#include "evidence_read.h"

#include <cstring>
#include <fstream>

namespace peer::evidence {

namespace {

// Bounds of one binary entry's framing, as the kernel writes it (its template names are at most
// 255 bytes); what the server takes of an entry is bounded again where it parses it.
constexpr uint32_t kMaxTemplateName = 255;
constexpr uint32_t kMaxTemplateData = 1u << 20;
constexpr size_t kTemplateHash = 20;  // the binary list carries the SHA-1 template hash

bool read_u32(std::istream &in, uint32_t &v, std::string &raw) {
    char b[4];
    if (!in.read(b, 4)) return false;
    std::memcpy(&v, b, 4);  // the list is in the byte order of the machine that wrote it
    raw.append(b, 4);
    return true;
}

bool read_bytes(std::istream &in, size_t n, std::string &raw) {
    size_t at = raw.size();
    raw.resize(at + n);
    return bool(in.read(raw.data() + at, std::streamsize(n)));
}

// One binary entry into `raw` (appended). 0: one read; 1: the list ended before it; -1: broken.
int next_binary(std::istream &in, std::string &raw, std::string &why) {
    uint32_t pcr = 0, name_len = 0, data_len = 0;
    if (in.peek() == std::char_traits<char>::eof()) return 1;
    if (!read_u32(in, pcr, raw) || !read_bytes(in, kTemplateHash, raw) || !read_u32(in, name_len, raw)) {
        why = "an entry is cut short";
        return -1;
    }
    if (name_len == 0 || name_len > kMaxTemplateName) {
        why = "an entry's template name is " + std::to_string(name_len) + " bytes long";
        return -1;
    }
    size_t name_at = raw.size();
    if (!read_bytes(in, name_len, raw)) {
        why = "an entry is cut short";
        return -1;
    }
    if (raw.compare(name_at, name_len, "ima") == 0 && name_len == 3) {
        why = "an entry of the template \"ima\", which has no length of its data";
        return -1;
    }
    if (!read_u32(in, data_len, raw) || data_len > kMaxTemplateData || !read_bytes(in, data_len, raw)) {
        why = "an entry's template data is cut short or past " + std::to_string(kMaxTemplateData) + " bytes";
        return -1;
    }
    return 0;
}

// One ASCII entry (a line, its newline included) into `raw`. As next_binary.
int next_ascii(std::istream &in, std::string &raw, std::string &why) {
    std::string line;
    if (!std::getline(in, line)) return 1;
    if (line.size() > kMaxTemplateData) {
        why = "a line is past " + std::to_string(kMaxTemplateData) + " bytes";
        return -1;
    }
    raw += line;
    raw += '\n';
    return 0;
}

}  // namespace

bool read_bounded(const std::string &path, size_t bound, std::string &out, std::string &why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = path + " cannot be read";
        return false;
    }
    // Kernel files show size 0: read up to one byte past the bound to tell.
    out.assign(bound + 1, '\0');
    in.read(out.data(), std::streamsize(bound + 1));
    out.resize(size_t(in.gcount()));
    if (out.size() > bound) {
        why = path + " holds more than " + std::to_string(bound) + " bytes";
        return false;
    }
    return true;
}

bool read_runtime_tail(const std::string &path, uint32_t skip, size_t bound, RuntimeTail &out, std::string &why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = path + " cannot be read";
        return false;
    }
    // A binary list begins with the PCR index of its first entry (10), little-endian; an
    // ASCII one with its digits.
    int first = in.peek();
    out = RuntimeTail{};
    out.ascii = first >= '0' && first <= '9';
    auto next = out.ascii ? next_ascii : next_binary;
    std::string scratch;
    for (uint32_t i = 0; i < skip; i++) {
        scratch.clear();
        int r = next(in, scratch, why);
        if (r != 0) {
            out.shorter = r > 0;
            why = r > 0 ? path + " holds " + std::to_string(i) + " entries, fewer than the " + std::to_string(skip) +
                              " asked to be skipped"
                        : path + ": entry " + std::to_string(i) + ": " + why;
            return false;
        }
    }
    for (;;) {
        size_t at = out.bytes.size();
        int r = next(in, out.bytes, why);
        if (r > 0) break;
        if (r < 0) {
            why = path + ": entry " + std::to_string(skip + out.count) + ": " + why;
            return false;
        }
        if (out.bytes.size() > bound) {
            out.bytes.resize(at);
            why = path + ": the entries after " + std::to_string(skip) + " are more than " + std::to_string(bound) +
                  " bytes";
            return false;
        }
        out.count++;
    }
    return true;
}

}  // namespace peer::evidence
