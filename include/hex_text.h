/* Lower-case hex text of bytes: for the password form, the peers' records and their lines. */
#ifndef TRUSTBUS_HEX_TEXT_H
#define TRUSTBUS_HEX_TEXT_H

#include <cstddef>
#include <string>

inline std::string hex_text(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

/* The bytes that hex text (either case) spells into `out`; false when it is not hex. */
inline bool hex_bytes(const std::string &text, std::string &out) {
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    if (text.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += char(hi << 4 | lo);
    }
    return true;
}

#endif
