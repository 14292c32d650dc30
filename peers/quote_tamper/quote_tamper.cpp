// quote_tamper: a fault injector for demonstrations and tests: flips one bit of the signature
// of a quote report that passes it, in its last byte: the signature's own in either form (a
// software report's DER signature, or a TPM report's signature after its attestation).
#include <module_frame.h>
#include <record_kinds.h>

#include "peer_support.h"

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
const struct frame_table table = PEER_FRAME_TABLE(rules);

}  // namespace

extern "C" {
FRAME_NO_INIT(quote_tamper)
FRAME_START(quote_tamper, table)
}
