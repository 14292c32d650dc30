#include "tpm2_device.h"

#include <tss2/tss2_esys.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

#include <cstring>
#include <memory>

namespace peer::tpm2 {
namespace {

// ESAPI hands out its results in memory the caller frees with Esys_Free.
struct EsysFree {
    void operator()(void *p) const { Esys_Free(p); }
};
template <typename T>
using EsysPtr = std::unique_ptr<T, EsysFree>;

bool failed(TSS2_RC rc, const char *what, std::string &error) {
    if (rc == TSS2_RC_SUCCESS) return false;
    error = std::string(what) + ": " + Tss2_RC_Decode(rc);
    return true;
}

// One connection to the TPM, closed at the end of the operation.
class Connection {
public:
    Connection(const std::string &tcti, std::string &error) {
        if (failed(Tss2_TctiLdr_Initialize(tcti.c_str(), &tcti_), ("TCTI \"" + tcti + "\"").c_str(), error)) return;
        if (failed(Esys_Initialize(&esys_, tcti_, nullptr), "Esys_Initialize", error)) esys_ = nullptr;
    }
    ~Connection() {
        if (esys_) Esys_Finalize(&esys_);
        if (tcti_) Tss2_TctiLdr_Finalize(&tcti_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ESYS_CONTEXT *esys() const { return esys_; }

private:
    TSS2_TCTI_CONTEXT *tcti_ = nullptr;
    ESYS_CONTEXT *esys_ = nullptr;
};

// A transient object, flushed when the operation ends.
class Transient {
public:
    Transient(ESYS_CONTEXT *esys, ESYS_TR handle) : esys_(esys), handle_(handle) {}
    ~Transient() { Esys_FlushContext(esys_, handle_); }
    Transient(const Transient &) = delete;
    Transient &operator=(const Transient &) = delete;
    ESYS_TR handle() const { return handle_; }

private:
    ESYS_CONTEXT *esys_;
    ESYS_TR handle_;
};

bool has_algorithm(ESYS_CONTEXT *esys, TPM2_ALG_ID alg) {
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA *raw = nullptr;
    if (Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_ALGS, alg, 1, &more, &raw) !=
        TSS2_RC_SUCCESS)
        return false;
    EsysPtr<TPMS_CAPABILITY_DATA> cap(raw);
    return cap->data.algorithms.count == 1 && cap->data.algorithms.algProperties[0].alg == alg;
}

// True when the TPM has PCRs allocated in `bank`.
bool has_bank(ESYS_CONTEXT *esys, TPMI_ALG_HASH bank) {
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA *raw = nullptr;
    if (Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_PCRS, 0, TPM2_NUM_PCR_BANKS, &more,
                           &raw) != TSS2_RC_SUCCESS)
        return false;
    EsysPtr<TPMS_CAPABILITY_DATA> cap(raw);
    const TPML_PCR_SELECTION &banks = cap->data.assignedPCR;
    for (UINT32 i = 0; i < banks.count && i < TPM2_NUM_PCR_BANKS; i++) {
        const TPMS_PCR_SELECTION &s = banks.pcrSelections[i];
        if (s.hash != bank) continue;
        for (int b = 0; b < s.sizeofSelect && b < TPM2_PCR_SELECT_MAX; b++)
            if (s.pcrSelect[b]) return true;
    }
    return false;
}

std::optional<Transient> make_quote_key(ESYS_CONTEXT *esys, TPMI_ALG_HASH scheme_hash, TPM2B_PUBLIC *pub_out,
                                        std::string &error) {
    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_PUBLIC templ = quote_key_template(scheme_hash);
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION creation_pcrs{};
    ESYS_TR handle = ESYS_TR_NONE;
    TPM2B_PUBLIC *pub = nullptr;
    if (failed(Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                                  &templ, &outside, &creation_pcrs, &handle, &pub, nullptr, nullptr, nullptr),
               "making the quote key (CreatePrimary under the owner hierarchy)", error))
        return std::nullopt;
    EsysPtr<TPM2B_PUBLIC> owned(pub);
    if (pub_out) *pub_out = *pub;
    return std::optional<Transient>(std::in_place, esys, handle);
}

bool read_one(ESYS_CONTEXT *esys, TPMI_ALG_HASH bank, int index, uint8_t out[32], std::string &error) {
    TPML_PCR_SELECTION selection = single_pcr(bank, index);
    UINT32 counter = 0;
    TPML_PCR_SELECTION *read_selection = nullptr;
    TPML_DIGEST *values = nullptr;
    if (failed(Esys_PCR_Read(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &selection, &counter, &read_selection,
                             &values),
               "PCR_Read", error))
        return false;
    EsysPtr<TPML_PCR_SELECTION> owned_selection(read_selection);
    EsysPtr<TPML_DIGEST> owned_values(values);
    if (values->count != 1 || values->digests[0].size != 32) {
        error = "PCR_Read gave no 32-byte value for PCR " + std::to_string(index) + " of the " + hash_name(bank) +
                " bank";
        return false;
    }
    std::memcpy(out, values->digests[0].buffer, 32);
    return true;
}

}  // namespace

std::optional<Device> Device::open(const std::string &tcti, std::string &error) {
    Connection c(tcti, error);
    if (!c.esys()) return std::nullopt;
    if (!has_algorithm(c.esys(), TPM2_ALG_SM2) || !has_algorithm(c.esys(), TPM2_ALG_ECC)) {
        error = "the TPM at \"" + tcti + "\" has no SM2 for the quote key";
        return std::nullopt;
    }
    bool sm3 = has_algorithm(c.esys(), TPM2_ALG_SM3_256);
    if (sm3 && has_bank(c.esys(), TPM2_ALG_SM3_256)) return Device(tcti, TPM2_ALG_SM3_256, TPM2_ALG_SM3_256);
    if (has_bank(c.esys(), TPM2_ALG_SHA256)) return Device(tcti, TPM2_ALG_SHA256, sm3 ? TPM2_ALG_SM3_256 : TPM2_ALG_SHA256);
    error = "the TPM at \"" + tcti + "\" has neither an SM3 nor a SHA-256 PCR bank";
    return std::nullopt;
}

std::optional<TPM2B_PUBLIC> Device::quote_key(std::string &error) const {
    Connection c(tcti_, error);
    if (!c.esys()) return std::nullopt;
    TPM2B_PUBLIC pub{};
    if (!make_quote_key(c.esys(), scheme_hash_, &pub, error)) return std::nullopt;
    return pub;
}

bool Device::read_pcr(int index, uint8_t out[32], std::string &error) const {
    Connection c(tcti_, error);
    return c.esys() && read_one(c.esys(), bank_, index, out, error);
}

std::optional<Quoted> Device::quote(int index, const uint8_t nonce[32], std::string &error) const {
    Connection c(tcti_, error);
    if (!c.esys()) return std::nullopt;
    auto key = make_quote_key(c.esys(), scheme_hash_, nullptr, error);
    if (!key) return std::nullopt;
    Quoted out{};
    if (!read_one(c.esys(), bank_, index, out.pcr_value, error)) return std::nullopt;
    TPM2B_DATA qualifying{};
    qualifying.size = 32;
    std::memcpy(qualifying.buffer, nonce, 32);
    TPMT_SIG_SCHEME key_scheme{};
    key_scheme.scheme = TPM2_ALG_NULL;  // the key's own scheme
    TPML_PCR_SELECTION selection = single_pcr(bank_, index);
    TPM2B_ATTEST *attest = nullptr;
    TPMT_SIGNATURE *signature = nullptr;
    if (failed(Esys_Quote(c.esys(), key->handle(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &qualifying,
                          &key_scheme, &selection, &attest, &signature),
               "Quote", error))
        return std::nullopt;
    EsysPtr<TPM2B_ATTEST> owned_attest(attest);
    EsysPtr<TPMT_SIGNATURE> owned_signature(signature);
    out.sign_data = pack_quote({*attest, *signature});
    if (out.sign_data.empty()) {
        error = "the TPM's quote does not marshal";
        return std::nullopt;
    }
    return out;
}

bool Device::extend(int index, const uint8_t *data, size_t size, std::string &error) const {
    TPM2B_EVENT event{};
    if (size > sizeof event.buffer) {
        error = "pcr_data of " + std::to_string(size) + " bytes is more than a TPM event's " +
                std::to_string(sizeof event.buffer);
        return false;
    }
    event.size = UINT16(size);
    if (size) std::memcpy(event.buffer, data, size);
    Connection c(tcti_, error);
    if (!c.esys()) return false;
    TPML_DIGEST_VALUES *digests = nullptr;
    if (failed(Esys_PCR_Event(c.esys(), ESYS_TR(ESYS_TR_PCR0 + index), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                              &event, &digests),
               "PCR_Event", error))
        return false;
    Esys_Free(digests);
    return true;
}

std::string backend_para_problem(const nlohmann::json &para) {
    const nlohmann::json *backend = para.contains("backend") ? &para["backend"] : nullptr;
    if (!backend || *backend == "software") return "";
    if (*backend != "tpm2") return "para \"backend\" is " + backend->dump() + ", expected \"software\" or \"tpm2\"";
    if (!para.contains("tcti") || !para["tcti"].is_string() || para["tcti"].get<std::string>().empty())
        return "para \"backend\": \"tpm2\" needs \"tcti\", a TCTI string such as \"device:/dev/tpmrm0\"";
    return "";
}

Backend backend_of(const nlohmann::json &para) {
    Backend b;
    b.error = backend_para_problem(para);
    const nlohmann::json *backend = para.contains("backend") ? &para["backend"] : nullptr;
    if (!b.error.empty() || !backend || *backend == "software") return b;
    b.tpm = Device::open(para["tcti"].get<std::string>(), b.error);
    return b;
}

}  // namespace peer::tpm2
