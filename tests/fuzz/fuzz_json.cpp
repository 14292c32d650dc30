// Fuzzes the JSON the node reads: configurations and records from seed files and the control
// socket. Bad input must give a ConfigError, never a crash.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "formats/walker.h"
#include "loading/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static auto formats = tb::FormatRegistry::load_dir(TB_FORMATS_DIR);
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(std::string(reinterpret_cast<const char *>(data), size));
    } catch (const nlohmann::json::exception &) {
        return 0;
    }
    try {
        tb::NodeConfig::parse(j, "fuzz", "/tmp");
    } catch (const tb::ConfigError &) {
    }
    for (const tb::Format *f : formats->kinds()) {
        tb::Arena arena;
        try {
            void *rec = tb::from_json(*f, j, arena, "fuzz");
            std::string enc;
            tb::encode(*f, rec, enc);
            tb::to_json(*f, rec);
        } catch (const tb::ConfigError &) {
        }
    }
    return 0;
}
