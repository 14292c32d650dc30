// Enrollment rooted in a TPM's endorsement, against real swtpm instances: the node's tcm_quote
// offers its quote key with its EK and EK certificate, the server's attest_registry checks the
// certificate against the makers' CA certificates it is configured with, makes a credential for
// the quote key under the EK, and enrolls the key only once the node's TPM activated it. The test
// plays the network between the two modules, so that it can change what travels.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "peer_kinds.h"
#include "swtpm.h"
#include "test_node.h"
#include "tpm2_crypto.h"

using namespace tbtest;
using namespace std::chrono_literals;
namespace tpm2 = peer::tpm2;

namespace {

using Bytes = std::vector<uint8_t>;

// A CA of the test's own, issuing EK certificates as a TPM maker would, with what each case
// needs wrong.
class TestCa {
public:
    explicit TestCa(const std::string &name) : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free) {
        cert_.reset(X509_new());
        X509_set_version(cert_.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 1);
        name_into(X509_get_subject_name(cert_.get()), name);
        name_into(X509_get_issuer_name(cert_.get()), name);
        X509_gmtime_adj(X509_getm_notBefore(cert_.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert_.get()), 3600L * 24 * 365);
        X509_set_pubkey(cert_.get(), key_.get());
        extend(cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
        extend(cert_.get(), NID_key_usage, "critical,keyCertSign");
        X509_sign(cert_.get(), key_.get(), EVP_sha256());
    }

    // Writes the CA's certificate (PEM) to `path`.
    void write_root(const std::string &path) const {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        PEM_write_X509(f, cert_.get());
        fclose(f);
    }

    // A certificate (DER) for `ek`, valid from `from_s` to `to_s` seconds from now, with
    // `usage` as its key usage (empty: none).
    Bytes issue(const TPMT_PUBLIC &ek, long from_s = -60, long to_s = 3600,
                const char *usage = "critical,keyEncipherment") const {
        tpm2::EvpKey subject_key = tpm2::public_key_of(ek);
        EXPECT_TRUE(subject_key);
        std::unique_ptr<X509, decltype(&X509_free)> c(X509_new(), X509_free);
        X509_set_version(c.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(c.get()), ++serial_);
        name_into(X509_get_subject_name(c.get()), "test TPM");
        X509_set_issuer_name(c.get(), X509_get_subject_name(cert_.get()));
        X509_gmtime_adj(X509_getm_notBefore(c.get()), from_s);
        X509_gmtime_adj(X509_getm_notAfter(c.get()), to_s);
        X509_set_pubkey(c.get(), subject_key.get());
        if (*usage) extend(c.get(), NID_key_usage, usage);
        X509_sign(c.get(), key_.get(), EVP_sha256());
        unsigned char *der = nullptr;
        int n = i2d_X509(c.get(), &der);
        Bytes out(der, der + std::max(n, 0));
        OPENSSL_free(der);
        return out;
    }

private:
    static void name_into(X509_NAME *n, const std::string &cn) {
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                                   0);
    }
    void extend(X509 *c, int nid, const char *value) const {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert_.get(), c, nullptr, nullptr, 0);
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(c, ext, -1);
        X509_EXTENSION_free(ext);
    }

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
    std::unique_ptr<X509, decltype(&X509_free)> cert_{nullptr, X509_free};
    mutable long serial_ = 100;
};

// What tcm_quote offered at start: its offer and, from a TPM with an EK certificate, its
// endorsement, kept as bytes the test may change before it hands them on.
struct Offer {
    record_TCM_BANK_NODE_ENROLL record{};
    Bytes key;
    bool endorsed = false;
    Bytes ek, cert;
    Bytes node;

    TPMT_PUBLIC ek_area() const { return tpm2::unpack_public(ek.data(), ek.size())->publicArea; }
    TPMT_PUBLIC key_area() const { return tpm2::unpack_public(key.data(), key.size())->publicArea; }
    void set_ek(const TPMT_PUBLIC &area) {
        TPM2B_PUBLIC pub{};
        pub.publicArea = area;
        ek = tpm2::pack_public(pub);
    }
    void set_key(const TPMT_PUBLIC &area) {
        TPM2B_PUBLIC pub{};
        pub.publicArea = area;
        key = tpm2::pack_public(pub);
    }

    // The offer as a message made on the test's thread.
    void *message() {
        record_TCM_BANK_NODE_ENROLL r = record;
        r.key_size = int(key.size());
        r.key_der = key.data();
        void *m = message_with(DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_ENROLL, &r);
        if (endorsed) {
            record_TCM_BANK_NODE_ENDORSE e{};
            std::memcpy(e.node_uuid, node.data(), 32);
            e.ek_size = int(ek.size());
            e.ek_public = ek.data();
            e.cert_size = int(cert.size());
            e.ek_cert = cert.data();
            message_add_expand_data(m, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_ENDORSE, &e);
        }
        return m;
    }
};

Offer offer_of(trustbus::EmbeddedNode &node) {
    Offer o;
    auto sent = node.next_sent(10s);
    EXPECT_TRUE(sent) << "tcm_quote offered no key";
    if (!sent) return o;
    EXPECT_EQ(message_get_subtype(sent->msg.get()), SUBTYPE_TCM_BANK_NODE_ENROLL);
    auto *r = record0<record_TCM_BANK_NODE_ENROLL>(sent->msg);
    o.record = *r;
    o.key.assign(r->key_der, r->key_der + r->key_size);
    o.record.key_der = nullptr;
    o.node = node.identity();
    if (auto *e = expansion<record_TCM_BANK_NODE_ENDORSE>(sent->msg, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_NODE_ENDORSE)) {
        o.endorsed = true;
        o.ek.assign(e->ek_public, e->ek_public + e->ek_size);
        o.cert.assign(e->ek_cert, e->ek_cert + e->cert_size);
    }
    return o;
}

bool has_line(const std::vector<std::string> &lines, const std::string &text) {
    for (const auto &l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

class EndorsementTest : public ::testing::Test {
protected:
    void SetUp() override {
        tpm = std::make_unique<Swtpm>(dir.file("tpm_a"), true);
        if (!tpm->ok()) GTEST_SKIP() << "swtpm cannot start here, so the endorsement tests do not run: " << tpm->why();
        // The server trusts the swtpm's local CA and the test's own maker.
        std::filesystem::create_directories(dir.file("roots"));
        for (const auto &f : std::filesystem::directory_iterator(tpm->makers_roots()))
            std::filesystem::copy_file(f.path(), dir.file("roots/" + f.path().filename().string()));
        maker.write_root(dir.file("roots/test-maker.pem"));
    }

    // A node whose tcm_quote uses the TPM at `tcti` (or the software bank when empty) and whose
    // attest_registry has `registry` as its para; keeps what tcm_quote offered at start.
    void start_node(const std::string &registry, const std::string &tcti, const std::string &quote_extra = "") {
        node.reset();
        NodePlan plan;
        plan.modules = {"tcm_quote", "attest_registry"};
        std::string backend = tcti.empty() ? "" : R"(, "backend": "tpm2", "tcti": ")" + tcti + "\"";
        plan.para["tcm_quote"] = "{\"key\": \"" + dir.file("quote.key") + "\"" + backend + quote_extra + "}";
        plan.para["attest_registry"] = registry;
        node = make_node(plan, dir);
        offer = offer_of(*node);
    }
    std::string registry(const std::string &accept) const {
        return R"({"accept": ")" + accept + R"(", "ek_ca_dir": ")" + dir.file("roots") +
               R"(", "period_s": 3600, "credential_lifetime_s": 30})";
    }

    void hand_to_registry(Offer &o) {
        ASSERT_TRUE(node->push("attest_registry", o.message()));
        ASSERT_TRUE(node->wait_idle());
    }
    DB_RECORD *stored(int subtype) {
        return memdb_find_first(DTYPE_TCM_BANK, subtype, "node_uuid", node->identity().data());
    }

    TempDir dir;
    std::unique_ptr<Swtpm> tpm;
    std::unique_ptr<trustbus::EmbeddedNode> node;
    Offer offer;
    TestCa maker{"test TPM maker"}, stranger{"another maker"};
};

TEST_F(EndorsementTest, TheNodeOffersItsEkAndTheCertificateFromItsNv) {
    start_node(registry("operator"), tpm->tcti());
    ASSERT_TRUE(offer.endorsed) << "the TPM's EK certificate travels with the offer";
    // The certificate swtpm_setup wrote is for the very EK the node makes from the profile's
    // template.
    std::unique_ptr<X509, decltype(&X509_free)> cert(nullptr, X509_free);
    const unsigned char *p = offer.cert.data();
    cert.reset(d2i_X509(nullptr, &p, long(offer.cert.size())));
    ASSERT_TRUE(cert);
    tpm2::EvpKey ek = tpm2::public_key_of(offer.ek_area());
    ASSERT_TRUE(ek);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), ek.get()), 1);

    hand_to_registry(offer);
    EXPECT_TRUE(has_line(node->audit_lines(), "under EK certificate")) << "the checks passed";
    EXPECT_TRUE(has_line(node->audit_lines(), "which chains to a configured maker's CA"));
}

TEST_F(EndorsementTest, EveryFaultOfTheEndorsementRefusesTheOfferWithItsLine) {
    start_node(registry("operator"), tpm->tcti());
    ASSERT_TRUE(offer.endorsed);
    const TPMT_PUBLIC ek = offer.ek_area();
    TPMT_PUBLIC other_ek = ek;
    other_ek.unique.rsa.buffer[10] ^= 0x40;  // another modulus
    TPMT_PUBLIC signing_ek = ek;
    signing_ek.objectAttributes |= TPMA_OBJECT_SIGN_ENCRYPT;
    struct Case {
        const char *what;
        std::function<void(Offer &)> change;
        const char *refusal;  // null: the checks pass
    } cases[] = {
        {"a certificate of a maker the server does not know", [&](Offer &o) { o.cert = stranger.issue(ek); },
         "refused: the EK certificate does not chain to a configured maker's CA"},
        {"an expired certificate", [&](Offer &o) { o.cert = maker.issue(ek, -7200, -3600); },
         "refused: the EK certificate expired on"},
        {"a certificate not valid yet", [&](Offer &o) { o.cert = maker.issue(ek, 3600, 7200); },
         "refused: the EK certificate is not valid before"},
        {"a certificate for another EK", [&](Offer &o) { o.cert = maker.issue(other_ek); },
         "refused: the EK certificate is for another key than the EK the node presents"},
        {"a certificate that does not allow key encipherment",
         [&](Offer &o) { o.cert = maker.issue(ek, -60, 3600, "critical,digitalSignature"); },
         "refused: the EK certificate's key usage does not allow key encipherment"},
        {"a certificate with no key usage", [&](Offer &o) { o.cert = maker.issue(ek, -60, 3600, ""); },
         "refused: the EK certificate's key usage does not allow key encipherment"},
        {"bytes that are no certificate", [](Offer &o) { o.cert.assign(300, 0x30); },
         "refused: the EK certificate is not one DER X.509 certificate"},
        {"an EK that signs", [&](Offer &o) { o.set_ek(signing_ek); },
         "refused: the EK is not a restricted decryption key fixed to its TPM"},
        // Last, as they leave an offer behind.
        {"the maker's certificate from the TPM's NV", [](Offer &) {}, nullptr},
        {"a certificate of the test's maker", [&](Offer &o) { o.cert = maker.issue(ek); }, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Offer o = offer;
        c.change(o);
        size_t lines_before = node->audit_lines().size();
        hand_to_registry(o);
        auto lines = node->audit_lines();
        std::vector<std::string> added(lines.begin() + long(lines_before), lines.end());
        if (c.refusal) {
            EXPECT_TRUE(has_line(added, c.refusal));
            EXPECT_EQ(stored(SUBTYPE_TCM_BANK_NODE_ENROLL), nullptr) << "nothing of a refused offer is kept";
        } else {
            EXPECT_FALSE(has_line(added, "refused"));
            EXPECT_TRUE(has_line(added, "which chains to a configured maker's CA"));
        }
        EXPECT_EQ(stored(SUBTYPE_TCM_BANK_QUOTE_KEY), nullptr) << "nothing is enrolled";
    }
}
