// What a quoted node sends with its quote when the server asks: its measured-boot event log and
// the entries of its runtime measurement list after the count the server gave, read from the
// files the kernel exposes, as they are (the server parses and judges them).
#pragma once

#include <cstdint>
#include <string>

namespace peer::evidence {

// Reads the whole file at `path`, at most `bound` bytes. False, with `why` said, when it cannot
// be read or holds more.
bool read_bounded(const std::string &path, size_t bound, std::string &out, std::string &why);

// The entries of the runtime list at `path` after the first `skip`, as the kernel's list holds
// them (binary or ASCII, told apart by the first entry), at most `bound` bytes of whole entries.
struct RuntimeTail {
    bool ascii = false;
    uint32_t count = 0;  // entries in `bytes`
    std::string bytes;
    bool shorter = false;  // the list holds fewer than `skip` entries (it began again: a reboot)
};
// False, with `why` said, when the list cannot be read, holds fewer than `skip` entries, an
// entry's framing is broken, or the entries after `skip` do not fit `bound`.
bool read_runtime_tail(const std::string &path, uint32_t skip, size_t bound, RuntimeTail &out, std::string &why);

}  // namespace peer::evidence
