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

#endif
