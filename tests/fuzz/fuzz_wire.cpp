// Fuzzes the decoding of frames from peers: any bytes must be refused or decoded, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "network/wire.h"

namespace {
struct Setup {
    std::unique_ptr<tb::FormatRegistry> formats = tb::FormatRegistry::load_dir(TB_FORMATS_DIR);
    tb::RouteTable routes = tb::RouteTable::parse(
        R"({"routes": [{"name": "r", "start": {"from": "ctl"}, "steps": [{"module": "m", "node": "server"}]}]})", "r");
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Setup s;
    std::string error;
    auto m = tb::decode_payload(std::string_view(reinterpret_cast<const char *>(data), size), *s.formats,
                                s.routes, error);
    if (m) {
        std::string again = tb::encode_frame(*m, s.routes);  // what decodes must encode
        (void)again;
    }
    return 0;
}
