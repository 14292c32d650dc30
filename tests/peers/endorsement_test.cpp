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

// What tcm_quote offered at start; the quotes the registry asks for meanwhile (of a node its
// store holds) are passed over.
Offer offer_of(trustbus::EmbeddedNode &node) {
    Offer o;
    auto sent = node.next_sent(10s);
    while (sent && message_get_type(sent->msg.get()) != DTYPE_TCM_BANK) sent = node.next_sent(10s);
    EXPECT_TRUE(sent) << "tcm_quote offered no key";
    if (!sent || message_get_subtype(sent->msg.get()) != SUBTYPE_TCM_BANK_NODE_ENROLL) {
        ADD_FAILURE() << "the first enrollment message is not an offer";
        return o;
    }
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

// A message like `m` (its record 0, and its expansions through the reference) on `m`'s road,
// made on the test's thread to hand on to the next module. `change` may alter the record first.
template <typename Rec>
void *again(const trustbus::OwnedMessage &m, int type, int subtype, const std::function<void(Rec &)> &change = {}) {
    void *copy = message_create(type, subtype, m.get());
    Rec rec = *record0<Rec>(m);
    if (change) change(rec);
    message_add_record(copy, &rec);
    return copy;
}

// Asks `done` every 20 ms until it holds or `ms` have passed.
bool wait_until(const std::function<bool()> &done, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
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
        trust_roots_of(*tpm, "a");
        maker.write_root(dir.file("roots/test-maker.pem"));
    }
    // The server trusts the makers' roots of `t` too.
    void trust_roots_of(const Swtpm &t, const std::string &prefix) {
        for (const auto &f : std::filesystem::directory_iterator(t.makers_roots()))
            std::filesystem::copy_file(f.path(), dir.file("roots/" + prefix + "-" + f.path().filename().string()));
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
        if (same_node_across_starts) {
            plan.persistent = true;
            plan.extra = R"(, "uuid": "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e")";
        }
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
    // The lines the node's modules audited since `from` of them.
    std::vector<std::string> audited_since(size_t from) const {
        auto lines = node->audit_lines();
        return std::vector<std::string>(lines.begin() + long(std::min(from, lines.size())), lines.end());
    }
    // The next enrollment message a module sent, passing over the quotes the registry asks for
    // meanwhile (of a node it has in its store); none within `wait`.
    std::optional<trustbus::SentMessage> next_enrollment_message(std::chrono::milliseconds wait, int subtype) {
        for (;;) {
            auto sent = node->next_sent(wait);
            if (!sent) return sent;
            if (message_get_type(sent->msg.get()) != DTYPE_TCM_BANK) continue;
            EXPECT_EQ(message_get_subtype(sent->msg.get()), subtype);
            return sent;
        }
    }
    // The registry's credential for the offer `o` (none when it refused the offer).
    std::optional<trustbus::SentMessage> credential_for(Offer &o) {
        hand_to_registry(o);
        return next_enrollment_message(100ms, SUBTYPE_TCM_BANK_CREDENTIAL);
    }
    // tcm_quote's answer to `credential`, made by the node's TPM.
    std::optional<trustbus::SentMessage> answer_to(const trustbus::SentMessage &credential) {
        EXPECT_TRUE(node->push("tcm_quote", again<record_TCM_BANK_CREDENTIAL>(credential.msg, DTYPE_TCM_BANK,
                                                                               SUBTYPE_TCM_BANK_CREDENTIAL)));
        auto sent = next_enrollment_message(20s, SUBTYPE_TCM_BANK_ACTIVATION);
        EXPECT_TRUE(sent) << "tcm_quote answered nothing";
        return sent;
    }
    void hand_answer(const trustbus::SentMessage &answer,
                     const std::function<void(record_TCM_BANK_ACTIVATION &)> &change = {}) {
        ASSERT_TRUE(node->push("attest_registry", again<record_TCM_BANK_ACTIVATION>(answer.msg, DTYPE_TCM_BANK,
                                                                                    SUBTYPE_TCM_BANK_ACTIVATION, change)));
        ASSERT_TRUE(node->wait_idle());
    }
    // The node's enrolled quote key, empty when none.
    Bytes enrolled() {
        DB_RECORD *e = stored(SUBTYPE_TCM_BANK_QUOTE_KEY);
        auto k = e ? static_cast<record_TCM_BANK_QUOTE_KEY *>(e->record) : nullptr;
        return k ? Bytes(k->key_der, k->key_der + k->key_size) : Bytes{};
    }
    // The node's root record of its enrolled key (or of its offer).
    const record_TCM_BANK_KEY_ROOT *root(int of_offer = KEY_ROOT_OF_ENROLLED) {
        record_TCM_BANK_KEY_ROOT key{};
        std::memcpy(key.node_uuid, node->identity().data(), 32);
        key.of_offer = of_offer;
        BYTE id[32];
        if (memdb_comp_record_uuid(&key, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_KEY_ROOT, id) != 0) return nullptr;
        DB_RECORD *e = memdb_find(id, DTYPE_TCM_BANK, SUBTYPE_TCM_BANK_KEY_ROOT);
        return e ? static_cast<const record_TCM_BANK_KEY_ROOT *>(e->record) : nullptr;
    }
    // Enrolls `o` through its credential as the node's TPM answers it.
    void activate(Offer &o) {
        auto credential = credential_for(o);
        ASSERT_TRUE(credential);
        auto answer = answer_to(*credential);
        ASSERT_TRUE(answer);
        hand_answer(*answer);
    }
    // An operator's "node_approve" of this node; gives the outcome the command came back with.
    std::string approve() {
        EXPECT_TRUE(node->push("attest_registry", command("node_approve", hex(node->identity().data(), 32).c_str())));
        auto back = node->next_sent(5s);
        auto *cmd = back ? record0<record_GENERAL_RETURN_STRING>(back->msg) : nullptr;
        return cmd && cmd->return_value ? cmd->return_value : "";
    }
    DB_RECORD *stored(int subtype) {
        return memdb_find_first(DTYPE_TCM_BANK, subtype, "node_uuid", node->identity().data());
    }

    TempDir dir;
    std::unique_ptr<Swtpm> tpm;
    std::unique_ptr<trustbus::EmbeddedNode> node;
    Offer offer;
    bool same_node_across_starts = false;  // one identity and one store file for every start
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

TEST_F(EndorsementTest, EkCaEnrollsAKeyWhoseCredentialItsTpmActivated) {
    start_node(registry("ek_ca"), tpm->tcti());
    ASSERT_TRUE(offer.endorsed);
    auto credential = credential_for(offer);
    ASSERT_TRUE(credential) << "the endorsement passed: a credential goes out";
    EXPECT_TRUE(enrolled().empty()) << "nothing is enrolled before the credential is activated";
    auto answer = answer_to(*credential);
    ASSERT_TRUE(answer);
    EXPECT_EQ(record0<record_TCM_BANK_ACTIVATION>(answer->msg)->result, 0);
    hand_answer(*answer);
    EXPECT_EQ(enrolled(), offer.key) << "the key that sits in the TPM of the certified EK";
    EXPECT_TRUE(has_line(node->audit_lines(), "activated its credential: the quote key sits in the TPM"));
    EXPECT_TRUE(has_line(node->audit_lines(), "approved (90 bytes): root ek_ca, class tpm"));
    const record_TCM_BANK_KEY_ROOT *r = root();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->root, KEY_ROOT_EK_CA);
    EXPECT_EQ(r->key_class, KEY_CLASS_TPM);
    EXPECT_EQ(hex(r->key_id, 32), hex(sm3(offer.key.data(), offer.key.size()).data(), 32));
    EXPECT_STREQ(r->ek_issuer, "CN=swtpm-localca") << "the swtpm's local CA issued its EK certificate";
    EXPECT_NE(std::string(r->ek_serial), "");

    // The same answer again finds no credential: each is answered once.
    size_t mark = node->audit_lines().size();
    hand_answer(*answer);
    EXPECT_TRUE(has_line(audited_since(mark), "answers a credential: not taken: the node has no open credential"));
}

TEST_F(EndorsementTest, AKeyIsEnrolledOnlyWhenItsCredentialActivatesInTheTpmOfTheCertifiedEk) {
    // TPM B's EK, certified by the test's maker, to be presented with TPM A's quote key.
    Swtpm other(dir.file("tpm_b"));
    ASSERT_TRUE(other.ok()) << other.why();
    start_node(registry("ek_ca"), tpm->tcti());
    Offer a = offer;
    // Any RSA certificate in a file makes tcm_quote present its TPM's RSA EK.
    std::string b_cert = dir.file("b_ek.der");
    std::ofstream(b_cert, std::ios::binary).write(reinterpret_cast<const char *>(a.cert.data()), long(a.cert.size()));
    start_node(registry("ek_ca"), other.tcti(), ", \"ek_cert\": \"" + b_cert + "\"");
    ASSERT_TRUE(offer.endorsed) << "TPM B's EK, presented with a certificate from a file";
    EXPECT_NE(offer.ek, a.ek);
    Offer b = offer;
    start_node(registry("ek_ca"), tpm->tcti());
    ASSERT_EQ(offer.key, a.key) << "TPM A's quote key again";

    TPMT_PUBLIC unrestricted = offer.key_area(), movable = offer.key_area();
    unrestricted.objectAttributes &= ~TPMA_OBJECT_RESTRICTED;
    movable.objectAttributes &= ~TPMA_OBJECT_FIXEDTPM;
    std::optional<trustbus::SentMessage> earlier;  // an answer of an earlier attempt
    struct Case {
        const char *what;
        std::function<void(Offer &)> change_offer;
        std::function<void(record_TCM_BANK_ACTIVATION &)> change_answer;
        bool credential_sent;
        const char *refusal;
    } cases[] = {
        {"TPM A's quote key with TPM B's EK",
         [&](Offer &o) {
             o.ek = b.ek;
             o.cert = maker.issue(b.ek_area());
         },
         {}, true, "the credential did not activate: the node's TPM could not activate the credential"},
        {"an answer with another secret", {}, [](record_TCM_BANK_ACTIVATION &r) { r.secret[0] ^= 1; }, true,
         "the credential did not activate: the secret it gives back is not the credential's"},
        {"an unrestricted quote key", [&](Offer &o) { o.set_key(unrestricted); }, {}, false,
         "refused: the quote key is not restricted"},
        {"a quote key not fixed to its TPM", [&](Offer &o) { o.set_key(movable); }, {}, false,
         "refused: the quote key is not fixed to its TPM (fixedTPM, fixedParent)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Offer o = offer;
        if (c.change_offer) c.change_offer(o);
        size_t mark = node->audit_lines().size();
        auto credential = credential_for(o);
        ASSERT_EQ(bool(credential), c.credential_sent);
        if (credential) {
            auto answer = answer_to(*credential);
            ASSERT_TRUE(answer);
            hand_answer(*answer, c.change_answer);
            earlier = std::move(answer);
        }
        EXPECT_TRUE(has_line(audited_since(mark), c.refusal));
        EXPECT_TRUE(enrolled().empty()) << "nothing is enrolled";
    }

    // The node's own EK and key: a credential is out, and an answer of an earlier attempt is
    // not its answer.
    auto credential = credential_for(offer);
    ASSERT_TRUE(credential);
    size_t mark = node->audit_lines().size();
    hand_answer(*earlier, [](record_TCM_BANK_ACTIVATION &r) { r.result = 0; });
    EXPECT_TRUE(has_line(audited_since(mark), "not taken: it answers another credential than the node's open one"));
    EXPECT_TRUE(enrolled().empty());
    auto answer = answer_to(*credential);
    ASSERT_TRUE(answer);
    hand_answer(*answer);
    EXPECT_EQ(enrolled(), offer.key) << "its own answer enrolls the key";
}

TEST_F(EndorsementTest, ACredentialNotActivatedInTimeRefusesTheOffer) {
    start_node(R"({"accept": "ek_ca", "ek_ca_dir": ")" + dir.file("roots") +
                   R"(", "period_s": 3600, "credential_lifetime_s": 1})",
               tpm->tcti());
    auto credential = credential_for(offer);
    ASSERT_TRUE(credential);
    ASSERT_TRUE(wait_until([&] { return has_line(node->audit_lines(), "its credential was not activated within 1 s"); },
                           10000));
    size_t mark = node->audit_lines().size();
    auto answer = answer_to(*credential);
    ASSERT_TRUE(answer);
    hand_answer(*answer);
    EXPECT_TRUE(has_line(audited_since(mark), "answers a credential: not taken: the node has no open credential"));
    EXPECT_TRUE(enrolled().empty());
}

TEST_F(EndorsementTest, EkCaRefusesASoftwareKey) {
    start_node(registry("ek_ca"), "");
    EXPECT_FALSE(offer.endorsed);
    EXPECT_FALSE(credential_for(offer));
    EXPECT_TRUE(has_line(node->audit_lines(), "refused: accept is ek_ca, and the offer carries no endorsement"));
    EXPECT_TRUE(enrolled().empty());
    EXPECT_EQ(stored(SUBTYPE_TCM_BANK_NODE_ENROLL), nullptr);
}

TEST_F(EndorsementTest, AnEccEkWithItsCertificateInAFileEnrollsToo) {
    // Any ECC certificate makes tcm_quote present its TPM's ECC NIST P-256 EK; the maker then
    // certifies that EK for key agreement.
    std::string any = dir.file("any_ecc.pem"), ecc_cert = dir.file("ecc_ek.der");
    maker.write_root(any);
    start_node(registry("ek_ca"), tpm->tcti(), ", \"ek_cert\": \"" + any + "\"");
    ASSERT_TRUE(offer.endorsed);
    ASSERT_EQ(offer.ek_area().type, TPM2_ALG_ECC);
    Bytes cert = maker.issue(offer.ek_area(), -60, 3600, "critical,keyAgreement");
    std::ofstream(ecc_cert, std::ios::binary).write(reinterpret_cast<const char *>(cert.data()), long(cert.size()));
    start_node(registry("ek_ca"), tpm->tcti(), ", \"ek_cert\": \"" + ecc_cert + "\"");
    EXPECT_EQ(offer.cert, cert);
    auto credential = credential_for(offer);
    ASSERT_TRUE(credential);
    auto answer = answer_to(*credential);
    ASSERT_TRUE(answer);
    hand_answer(*answer);
    EXPECT_EQ(enrolled(), offer.key);
}

TEST_F(EndorsementTest, EachPolicyRootsTheKeyItEnrollsAndMarksItsClass) {
    // operator: the activated TPM key waits, with its evidence, until the operator approves it.
    start_node(registry("operator"), tpm->tcti());
    activate(offer);
    EXPECT_TRUE(enrolled().empty()) << "activated, but waiting for the operator";
    const record_TCM_BANK_KEY_ROOT *evidence = root(KEY_ROOT_OF_OFFER);
    ASSERT_NE(evidence, nullptr);
    EXPECT_EQ(evidence->key_class, KEY_CLASS_TPM);
    EXPECT_EQ(evidence->activated, 1);
    EXPECT_TRUE(has_line(node->audit_lines(), "(90 bytes, class tpm): pending approval"));
    EXPECT_EQ(approve(), "approved");
    EXPECT_EQ(enrolled(), offer.key);
    ASSERT_NE(root(), nullptr);
    EXPECT_EQ(root()->root, KEY_ROOT_OPERATOR);
    EXPECT_EQ(root()->key_class, KEY_CLASS_TPM);
    EXPECT_EQ(root(KEY_ROOT_OF_OFFER), nullptr) << "the offer's evidence went with it";

    // operator, without makers' roots: the activated key is proven to sit beside an EK no maker
    // is known to vouch for, so it is of the software class.
    start_node(R"({"accept": "operator", "period_s": 3600})", tpm->tcti());
    activate(offer);
    EXPECT_EQ(approve(), "approved");
    ASSERT_NE(root(), nullptr);
    EXPECT_EQ(root()->key_class, KEY_CLASS_SOFTWARE);
    EXPECT_EQ(root()->certified, 0);
    EXPECT_EQ(root()->activated, 1);

    // first_use, a software key: enrolled on arrival, marked as rooted in software.
    start_node(R"({"accept": "first_use", "period_s": 3600})", "");
    hand_to_registry(offer);
    EXPECT_EQ(enrolled(), offer.key);
    ASSERT_NE(root(), nullptr);
    EXPECT_EQ(root()->root, KEY_ROOT_FIRST_USE);
    EXPECT_EQ(root()->key_class, KEY_CLASS_SOFTWARE);
    EXPECT_TRUE(has_line(node->audit_lines(), "approved (91 bytes): root first_use, class software"));
}

TEST_F(EndorsementTest, ANewKeyGoesThroughTheSameChecksWhileTheEnrolledOneStaysInForce) {
    Swtpm other(dir.file("tpm_b"), true);
    ASSERT_TRUE(other.ok()) << other.why();
    trust_roots_of(other, "b");
    same_node_across_starts = true;
    start_node(registry("ek_ca"), tpm->tcti());
    activate(offer);
    Bytes first = offer.key;
    ASSERT_EQ(enrolled(), first);

    // The node comes back on another TPM (the same node, its store kept): a new key, a new EK.
    start_node(registry("ek_ca"), other.tcti());
    ASSERT_NE(offer.key, first);
    ASSERT_EQ(enrolled(), first) << "the store kept the enrolled key";
    auto credential = credential_for(offer);
    ASSERT_TRUE(credential) << "the new key's endorsement passed";
    EXPECT_EQ(enrolled(), first) << "while its credential is out, the enrolled key stays in force";
    auto answer = answer_to(*credential);
    ASSERT_TRUE(answer);
    hand_answer(*answer, [](record_TCM_BANK_ACTIVATION &r) { r.secret[3] ^= 0x10; });
    EXPECT_TRUE(has_line(node->audit_lines(), "the secret it gives back is not the credential's"));
    EXPECT_EQ(enrolled(), first) << "a refused offer leaves the enrolled key in force";
    ASSERT_NE(root(), nullptr);
    EXPECT_EQ(hex(root()->key_id, 32), hex(sm3(first.data(), first.size()).data(), 32)) << "and its root";

    activate(offer);
    EXPECT_EQ(enrolled(), offer.key) << "the new key, once its credential activated";
    EXPECT_EQ(hex(root()->key_id, 32), hex(sm3(offer.key.data(), offer.key.size()).data(), 32));
    EXPECT_EQ(root()->root, KEY_ROOT_EK_CA);
}
