// template_echo_check: runs the template module inside a real node in this process (the
// embedding API, <trustbus/embed.h>) and checks its answer. The way to unit-test a module:
// no host to mock, the module library as the node loads it.
//
// usage: template_echo_check   (paths come from the build: the module, both formats folders)
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <trustbus/embed.h>
#include <trustbus/host.h>

#include "template_echo.h"

namespace {

int fail(const std::string &why) {
    fprintf(stderr, "template_echo_check: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main() {
    // The node: the system's record kinds and the module's own, one route through the module.
    std::string config = std::string(R"({"name": "template-node",
        "formats": [")") + TRUSTBUS_FORMATS_DIR + R"(", ")" + TEMPLATE_FORMATS_DIR + R"("],
        "routes": "routes.json",
        "modules": [{"name": "template_echo", "library": ")" + TEMPLATE_MODULE_FILE + R"("}]})";
    try {
        auto node = trustbus::EmbeddedNode::from_json(config, TEMPLATE_SOURCE_DIR);
        node->start();
        record_TEMPLATE_ECHO_NOTE note{const_cast<char *>("hello"), 0};
        void *msg = message_create(DTYPE_TEMPLATE_ECHO, SUBTYPE_TEMPLATE_ECHO_NOTE, nullptr);
        if (!msg || message_add_record(msg, &note) < 0) return fail("cannot make the note");
        if (!node->inject(msg)) return fail("no route takes the note");
        auto ended = node->next_ended();
        if (!ended) return fail("the note's route did not end");
        void *rec = nullptr;
        message_get_record(ended->msg.get(), &rec, 0);
        auto *answer = static_cast<record_TEMPLATE_ECHO_NOTE *>(rec);
        if (!answer || !answer->text || std::strcmp(answer->text, "echo: hello") != 0 || answer->count != 1)
            return fail("unexpected answer: " + std::string(answer && answer->text ? answer->text : "(none)"));
        printf("template_echo answered '%s' (count %d), sent by %s\n", answer->text, answer->count,
               ended->module.c_str());
        node->stop();
    } catch (const std::exception &e) {
        return fail(e.what());
    }
    return 0;
}
