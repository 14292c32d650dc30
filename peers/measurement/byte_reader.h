// A cursor over a peer's bytes that never reads past them: every take says whether the bytes
// were there, so a length field can never lead a parser out of its buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace peer::measure {

class ByteReader {
public:
    explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}
    size_t offset() const { return pos_; }
    size_t left() const { return bytes_.size() - pos_; }
    bool at_end() const { return pos_ == bytes_.size(); }

    bool u8(uint8_t &v) { return fixed(&v, 1); }
    bool u16le(uint16_t &v) {
        unsigned char b[2];
        if (!fixed(b, 2)) return false;
        v = uint16_t(b[0] | b[1] << 8);
        return true;
    }
    bool u32le(uint32_t &v) {
        unsigned char b[4];
        if (!fixed(b, 4)) return false;
        v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        return true;
    }
    // `n` bytes as a view into the buffer; false (nothing taken) when fewer are left.
    bool take(size_t n, std::string_view &out) {
        if (n > left()) return false;
        out = bytes_.substr(pos_, n);
        pos_ += n;
        return true;
    }

private:
    bool fixed(void *dst, size_t n) {
        if (n > left()) return false;
        memcpy(dst, bytes_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    std::string_view bytes_;
    size_t pos_ = 0;
};

}  // namespace peer::measure
