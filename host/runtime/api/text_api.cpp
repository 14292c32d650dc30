// Text and memory operations: bounded, and safe with null texts.
#include <climits>
#include <cstring>

#include <trustbus/host.h>

#include "api/boundary.h"

// Copies the text up to the first separator, or all of it when there is none, and returns the
// length copied. With "ab:cd", ':' and max 3 it writes "ab" and returns 2; with max 2 the
// terminator has no room, so `out` is emptied and TB_EINVAL returned.
extern "C" int Getfiledfromstr(char *out, const char *text, char separator, int max) {
    return tb::c_boundary("Getfiledfromstr", [&]() {
        if (!out || !text || max <= 0) return TB_EINVAL;
        size_t n = 0;
        while (text[n] != '\0' && text[n] != separator) n++;
        if (n >= size_t(max)) {
            out[0] = '\0';
            return TB_EINVAL;
        }
        std::memcpy(out, text, n);
        out[n] = '\0';
        return int(n);
    });
}

extern "C" int Atoi(const char *s, int max) {
    return tb::c_boundary("Atoi", [&]() {
        if (!s || max <= 0) return 0;
        int i = 0;
        while (i < max && (s[i] == ' ' || s[i] == '\t')) i++;
        bool negative = false;
        // Either sign is stepped over, but only '-' negates.
        if (i < max && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
        long long v = 0;
        for (; i < max && s[i] >= '0' && s[i] <= '9'; i++) {
            v = v * 10 + (s[i] - '0');
            // Held at 2147483648 after each digit, so no run of digits can overflow the long long.
            // The limit is one above INT_MAX so that "-2147483648" still comes out as INT_MIN.
            if (v > (long long)INT_MAX + 1) v = (long long)INT_MAX + 1;
        }
        if (negative) v = -v;
        // A positive number held at the limit, such as "99999999999", ends as INT_MAX.
        if (v > INT_MAX) v = INT_MAX;
        if (v < INT_MIN) v = INT_MIN;
        return int(v);
    });
}

extern "C" int Strcmp(const char *a, const char *b) {
    return tb::c_boundary("Strcmp", [&]() { return std::strcmp(a ? a : "", b ? b : ""); });
}

extern "C" int Strncmp(const char *a, const char *b, int n) {
    return tb::c_boundary("Strncmp", [&]() {
        if (n <= 0) return 0;
        return std::strncmp(a ? a : "", b ? b : "", size_t(n));
    });
}

extern "C" char *Strncpy(char *dst, const char *src, int n) {
    return tb::c_boundary("Strncpy", [&]() -> char * {
        if (!dst || n <= 0) return dst;
        // `dst` needs room for all n bytes, since a shorter text is padded with zeros up to n.
        return std::strncpy(dst, src ? src : "", size_t(n));
    });
}

extern "C" int Strlen(const char *s) {
    return tb::c_boundary("Strlen", [&] { return s ? int(std::strlen(s)) : 0; });
}

extern "C" int Memcmp(const void *a, const void *b, int n) {
    return tb::c_boundary("Memcmp", [&]() {
        if (n <= 0) return 0;
        // Nulls are ordered without being read: two are equal, and one sorts before any real
        // address.
        if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
        return std::memcmp(a, b, size_t(n));
    });
}

extern "C" void *Memcpy(void *dst, const void *src, int n) {
    return tb::c_boundary("Memcpy", [&]() -> void * {
        if (!dst || !src || n <= 0) return dst;
        // memmove, so the two ranges may overlap.
        return std::memmove(dst, src, size_t(n));
    });
}

extern "C" void *Memset(void *dst, int c, int n) {
    return tb::c_boundary("Memset", [&]() -> void * {
        if (!dst || n <= 0) return dst;
        return std::memset(dst, c, size_t(n));
    });
}
