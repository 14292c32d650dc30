// quote_tamper: a fault injector for demonstrations and tests: flips one bit of the signature
// of a quote report that passes it, in its last byte: the signature's own in either form (a
// software report's DER signature, or a TPM report's signature after its attestation).
#include <module_frame.h>
#include <record_kinds.h>

namespace {

int tamper(void *sub_proc, void *msg) {
    MSG_EXPAND *e = nullptr;
    message_get_define_expand(msg, &e, DTYPE_TCM_PIK_DESC, SUBTYPE_TCM_PIK_DESC_PCRQUOTE);
    auto report = e ? static_cast<record_TCM_PIK_DESC_PCRQUOTE *>(e->expand) : nullptr;
    if (report && report->signLen > 0 && report->signData) {
        report->signData[report->signLen - 1] ^= 0x01;
        printf("quote_tamper: flipped a bit of the quote's signature\n");
    }
    return ex_module_sendmsg(sub_proc, msg);
}

const struct frame_rule rules[] = {{DTYPE_GENERAL_RETURN, SUBTYPE_GENERAL_RETURN_STRING, tamper}};
const struct frame_table table = {FRAME_DROP, rules, 1, FRAME_FORWARD, nullptr, nullptr};

}  // namespace

extern "C" {
TB_EXPORT int quote_tamper_init(void *, void *) { return 0; }
TB_EXPORT int quote_tamper_start(void *sub_proc, void *) { return module_frame_run(sub_proc, &table); }
}
