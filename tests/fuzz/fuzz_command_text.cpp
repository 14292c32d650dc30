// Fuzzes the handlers that split command texts: sign-on ("user:password") and the three
// composers ("first:name|name"), called directly on a real node's store. Nothing may be read
// or written out of bounds.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <trustbus/embed.h>
#include <trustbus/host.h>

#include "modules/thread_ctx.h"
#include "record_kinds.h"

namespace {

using Handler = int (*)(void *, void *);

struct Setup {
    std::unique_ptr<trustbus::EmbeddedNode> node;
    Handler handlers[4] = {};
    Setup() {
        std::string cfg = R"({"name": "fuzz", "formats": ")" TB_FORMATS_DIR R"(", "routes": "/dev/null",
            "audit_log": "none", "error_log": "none", "modules": []})";
        // The routes file must parse: write an empty one.
        FILE *f = fopen("/tmp/trustbus-fuzz-routes.json", "w");
        fputs(R"({"routes": []})", f);
        fclose(f);
        cfg.replace(cfg.find("/dev/null"), 9, "/tmp/trustbus-fuzz-routes.json");
        node = trustbus::EmbeddedNode::from_json(cfg, "/tmp");
        const char *libs[4][2] = {{"signon_client", "proc_login_request"},
                                  {"ruledigest_compose", "proc_pcr_write"},
                                  {"groupdigest_compose", "proc_unitset_pcr_write"},
                                  {"groupdigest_watch", "proc_unitset_pcr_listen"}};
        for (int i = 0; i < 4; i++) {
            std::string path = std::string(TB_MODULE_DIR) + "/lib" + libs[i][0] + ".so";
            void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            handlers[i] = h ? reinterpret_cast<Handler>(dlsym(h, libs[i][1])) : nullptr;
        }
        record_GENERAL_RETURN_UUID policy{const_cast<char *>("a"), {}};
        memdb_store(&policy, 576, 2, nullptr);
        record_SYSTEM_ENTITY_UNIT_SET set{};
        set.name[0] = 'u';
        memdb_store(&set, 25344, 1, nullptr);
        BYTE values[64] = {0};
        record_INTEGRITY_COLLECT_UNITSET_MEASURE m{};
        m.num = 2;
        m.measure_value = values;
        memdb_store(&m, 25360, 1, nullptr);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Setup s;
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0'));
    for (Handler h : s.handlers) {
        if (!h) continue;
        record_GENERAL_RETURN_STRING cmd{const_cast<char *>("fuzz"), text.data()};
        void *msg = message_create(576, 4, nullptr);
        message_add_record(msg, &cmd);
        h(nullptr, msg);  // no module handle: its send is refused after all the parsing
        tb::thread_ctx().reclaim();
    }
    return 0;
}
