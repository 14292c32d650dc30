// The one place where the runtime's C++ meets the C API: every extern "C" entry point runs its
// body through c_boundary, so no exception ever reaches a module (docs/abi.md).
#pragma once

#include <new>
#include <type_traits>

#include <trustbus/host.h>

namespace tb {

// Writes one error line naming the entry point and what was thrown. Never throws.
void boundary_error(const char *entry, const char *what) noexcept;

// Runs `body` and gives its result. When it throws, logs one error line naming `entry` and
// gives `on_error(code)`: TB_ENOMEM for std::bad_alloc, TB_EINVAL for anything else.
// For an int result that is the code itself; for a pointer result, null.
template <typename Body>
auto c_boundary(const char *entry, Body &&body) noexcept -> decltype(body()) {
    using Result = decltype(body());
    auto failed = [](int code) -> Result {
        if constexpr (std::is_same_v<Result, void>) {
            (void)code;
            return;
        } else if constexpr (std::is_pointer_v<Result>) {
            (void)code;
            return nullptr;
        } else {
            return Result(code);
        }
    };
    try {
        return body();
    } catch (const std::bad_alloc &) {
        boundary_error(entry, "out of memory");
        return failed(TB_ENOMEM);
    } catch (const std::exception &e) {
        boundary_error(entry, e.what());
        return failed(TB_EINVAL);
    } catch (...) {
        boundary_error(entry, "unknown exception");
        return failed(TB_EINVAL);
    }
}

}  // namespace tb
