// Every format description against the C struct it describes, and the packed sizes.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>

#include "formats/format.h"
#include "peer_kinds.h"
#include "record_kinds.h"
#include "test_node.h"

// Ties the JSON format descriptions to the packed C structs at two moments. The assertions here
// stop the build when a listed struct changes size; the tests then load the descriptions and
// compare sizes, field names and offsets with a table the compiler fills in through sizeof and
// offsetof. Further tests look up registered kinds and their key fields, feed broken descriptions
// to the loader and check the error text, and load a second folder beside the system's. Each test
// loads its own registry, so the table is the one thing they share, and it is never changed.
static_assert(sizeof(record_USER_DEFINE_RETURN) == 12);
// An odd size is possible only when the struct's alignment is one, because sizeof is a multiple of
// the alignment. A lost packing directive would therefore fail here at compile time, before any
// test could run.
static_assert(sizeof(record_TCM_PIK_DESC_PCRQUOTE) == 229);
static_assert(sizeof(record_MESSAGE_INSTANCE_INFO) == 96);
static_assert(sizeof(record_USER_DEFINE_LOGIN) == 104);
static_assert(sizeof(record_USER_DEFINE_SERVER_STATE) == 56);
static_assert(sizeof(record_TCM_PIK_DESC_USERINFO) == 168);
// Odd like the quote record's 229, so the same reasoning applies: with any member aligned to two
// bytes or more the size could not be 17.
static_assert(sizeof(TCM_PCR_COMPOSITE) == 17);

namespace {

// What the compiler says about one struct, held in a form that can be compared with a loaded
// description. The name is the lookup key and has to be spelled as the description's "struct"
// value, since find_struct is called with it.
struct StructLayout {
    const char *struct_name;
    size_t size;
    // Keyed by member name, so the order in which members are listed in the table has no effect. A
    // member listed twice collapses to a single entry, which leaves the map smaller than the
    // description's field list and fails the count check.
    std::map<std::string, size_t> offsets;
};

// Builds one map entry from a member: #f turns the name into a string and offsetof has the
// compiler work out its position. Because both come from the same token, a member renamed in the C
// struct stops this table from compiling, while one renamed just in the JSON fails at run time
// when its name is looked up. For a nested struct it records where the member starts, not the
// members inside it.
#define F(S, f) {#f, offsetof(S, f)}

// One entry per description in the system folder, in any order. Two tests compare the registry's
// size with the length of this table, so adding or removing a description means changing the table
// too. Structs nested in others, such as TCM_PCR_SELECTION, have descriptions of their own and so
// need entries as well. As an example, with 8-byte pointers record_USER_DEFINE_RETURN gives size
// 12 with return_code at 0 and return_info at 4; unpacked, the pointer would move to 8 and the
// size to 16.
const StructLayout kLayouts[] = {
    {"record_MESSAGE_INSTANCE_INFO", sizeof(record_MESSAGE_INSTANCE_INFO),
     {F(record_MESSAGE_INSTANCE_INFO, proc_name), F(record_MESSAGE_INSTANCE_INFO, node_uuid),
      F(record_MESSAGE_INSTANCE_INFO, user_name)}},
    {"record_GENERAL_RETURN_UUID", sizeof(record_GENERAL_RETURN_UUID),
     {F(record_GENERAL_RETURN_UUID, name), F(record_GENERAL_RETURN_UUID, return_value)}},
    {"record_GENERAL_RETURN_BINDATA", sizeof(record_GENERAL_RETURN_BINDATA),
     {F(record_GENERAL_RETURN_BINDATA, name), F(record_GENERAL_RETURN_BINDATA, size),
      F(record_GENERAL_RETURN_BINDATA, bindata)}},
    {"record_GENERAL_RETURN_STRING", sizeof(record_GENERAL_RETURN_STRING),
     {F(record_GENERAL_RETURN_STRING, name), F(record_GENERAL_RETURN_STRING, return_value)}},
    {"record_FILE_TRANS_REQUEST", sizeof(record_FILE_TRANS_REQUEST),
     {F(record_FILE_TRANS_REQUEST, uuid), F(record_FILE_TRANS_REQUEST, filename),
      F(record_FILE_TRANS_REQUEST, requestor)}},
    {"record_FILE_TRANS_FILE_NOTICE", sizeof(record_FILE_TRANS_FILE_NOTICE),
     {F(record_FILE_TRANS_FILE_NOTICE, uuid), F(record_FILE_TRANS_FILE_NOTICE, filename),
      F(record_FILE_TRANS_FILE_NOTICE, result)}},
    {"record_FILE_TRANS_FILE_DATA", sizeof(record_FILE_TRANS_FILE_DATA),
     {F(record_FILE_TRANS_FILE_DATA, uuid), F(record_FILE_TRANS_FILE_DATA, filename),
      F(record_FILE_TRANS_FILE_DATA, data_size), F(record_FILE_TRANS_FILE_DATA, file_data)}},
    {"record_USER_DEFINE_LOGIN", sizeof(record_USER_DEFINE_LOGIN),
     {F(record_USER_DEFINE_LOGIN, user_name), F(record_USER_DEFINE_LOGIN, passwd),
      F(record_USER_DEFINE_LOGIN, proc_name), F(record_USER_DEFINE_LOGIN, machine_uuid)}},
    {"record_USER_DEFINE_CLIENT_STATE", sizeof(record_USER_DEFINE_CLIENT_STATE),
     {F(record_USER_DEFINE_CLIENT_STATE, user_name), F(record_USER_DEFINE_CLIENT_STATE, curr_state),
      F(record_USER_DEFINE_CLIENT_STATE, user_info)}},
    {"record_USER_DEFINE_SERVER_STATE", sizeof(record_USER_DEFINE_SERVER_STATE),
     {F(record_USER_DEFINE_SERVER_STATE, user_name), F(record_USER_DEFINE_SERVER_STATE, proc_uuid),
      F(record_USER_DEFINE_SERVER_STATE, passwd), F(record_USER_DEFINE_SERVER_STATE, role),
      F(record_USER_DEFINE_SERVER_STATE, curr_state)}},
    {"record_USER_DEFINE_RETURN", sizeof(record_USER_DEFINE_RETURN),
     {F(record_USER_DEFINE_RETURN, return_code), F(record_USER_DEFINE_RETURN, return_info)}},
    {"record_USER_DEFINE_NODE_BINDING", sizeof(record_USER_DEFINE_NODE_BINDING),
     {F(record_USER_DEFINE_NODE_BINDING, node_uuid), F(record_USER_DEFINE_NODE_BINDING, user_name)}},
    {"record_TRUST_MANAGE_KEY_STATE", sizeof(record_TRUST_MANAGE_KEY_STATE),
     {F(record_TRUST_MANAGE_KEY_STATE, proc_name), F(record_TRUST_MANAGE_KEY_STATE, machine_uuid),
      F(record_TRUST_MANAGE_KEY_STATE, user_name), F(record_TRUST_MANAGE_KEY_STATE, key_state)}},
    {"record_MAC_LABEL_LABEL", sizeof(record_MAC_LABEL_LABEL),
     {F(record_MAC_LABEL_LABEL, sec_class), F(record_MAC_LABEL_LABEL, sec_label),
      F(record_MAC_LABEL_LABEL, inte_label)}},
    {"record_MAC_LABEL_SUBJECT", sizeof(record_MAC_LABEL_SUBJECT),
     {F(record_MAC_LABEL_SUBJECT, user_name), F(record_MAC_LABEL_SUBJECT, user_id),
      F(record_MAC_LABEL_SUBJECT, label), F(record_MAC_LABEL_SUBJECT, exec_label)}},
    {"record_MAC_LABEL_OBJECT", sizeof(record_MAC_LABEL_OBJECT),
     {F(record_MAC_LABEL_OBJECT, file_name), F(record_MAC_LABEL_OBJECT, object_uuid),
      F(record_MAC_LABEL_OBJECT, label)}},
    {"record_TCM_KEY_DESC_VERIFY_DESC", sizeof(record_TCM_KEY_DESC_VERIFY_DESC),
     {F(record_TCM_KEY_DESC_VERIFY_DESC, result), F(record_TCM_KEY_DESC_VERIFY_DESC, object_uuid),
      F(record_TCM_KEY_DESC_VERIFY_DESC, verifykey_uuid)}},
    {"record_TCM_KEY_DESC_LOCAL_KEYSET", sizeof(record_TCM_KEY_DESC_LOCAL_KEYSET),
     {F(record_TCM_KEY_DESC_LOCAL_KEYSET, user_name), F(record_TCM_KEY_DESC_LOCAL_KEYSET, pik_uuid),
      F(record_TCM_KEY_DESC_LOCAL_KEYSET, pikcert_uuid),
      F(record_TCM_KEY_DESC_LOCAL_KEYSET, signkey_uuid),
      F(record_TCM_KEY_DESC_LOCAL_KEYSET, unbindkey_uuid)}},
    {"record_TCM_KEY_DESC_REMOTE_KEYSET", sizeof(record_TCM_KEY_DESC_REMOTE_KEYSET),
     {F(record_TCM_KEY_DESC_REMOTE_KEYSET, user_name),
      F(record_TCM_KEY_DESC_REMOTE_KEYSET, node_uuid),
      F(record_TCM_KEY_DESC_REMOTE_KEYSET, pikpub_uuid),
      F(record_TCM_KEY_DESC_REMOTE_KEYSET, pikcert_uuid),
      F(record_TCM_KEY_DESC_REMOTE_KEYSET, verifykey_uuid),
      F(record_TCM_KEY_DESC_REMOTE_KEYSET, bindkey_uuid)}},
    {"record_TCM_PIK_DESC_USERINFO", sizeof(record_TCM_PIK_DESC_USERINFO),
     {F(record_TCM_PIK_DESC_USERINFO, username), F(record_TCM_PIK_DESC_USERINFO, user_role),
      F(record_TCM_PIK_DESC_USERINFO, node_uuid), F(record_TCM_PIK_DESC_USERINFO, node_name),
      F(record_TCM_PIK_DESC_USERINFO, expand_digest), F(record_TCM_PIK_DESC_USERINFO, describe)}},
    {"TCM_PCR_SELECTION", sizeof(TCM_PCR_SELECTION),
     {F(TCM_PCR_SELECTION, sizeOfSelect), F(TCM_PCR_SELECTION, pcrSelect)}},
    {"TCM_PCR_COMPOSITE", sizeof(TCM_PCR_COMPOSITE),
     {F(TCM_PCR_COMPOSITE, select), F(TCM_PCR_COMPOSITE, valueSize),
      F(TCM_PCR_COMPOSITE, pcrValue)}},
    {"record_TCM_PIK_DESC_PCRQUOTE", sizeof(record_TCM_PIK_DESC_PCRQUOTE),
     {F(record_TCM_PIK_DESC_PCRQUOTE, userinfo), F(record_TCM_PIK_DESC_PCRQUOTE, pcrComp),
      F(record_TCM_PIK_DESC_PCRQUOTE, nonce), F(record_TCM_PIK_DESC_PCRQUOTE, signLen),
      F(record_TCM_PIK_DESC_PCRQUOTE, signData)}},
    {"record_SYSTEM_ENTITY_UNIT_SET", sizeof(record_SYSTEM_ENTITY_UNIT_SET),
     {F(record_SYSTEM_ENTITY_UNIT_SET, uuid), F(record_SYSTEM_ENTITY_UNIT_SET, name),
      F(record_SYSTEM_ENTITY_UNIT_SET, path), F(record_SYSTEM_ENTITY_UNIT_SET, type),
      F(record_SYSTEM_ENTITY_UNIT_SET, num), F(record_SYSTEM_ENTITY_UNIT_SET, units),
      F(record_SYSTEM_ENTITY_UNIT_SET, describe)}},
    {"record_SYSTEM_ENTITY_PCR", sizeof(record_SYSTEM_ENTITY_PCR),
     {F(record_SYSTEM_ENTITY_PCR, node_uuid), F(record_SYSTEM_ENTITY_PCR, pcr_index),
      F(record_SYSTEM_ENTITY_PCR, verify_result)}},
    {"record_INTEGRITY_COLLECT_UNITSET_MEASURE", sizeof(record_INTEGRITY_COLLECT_UNITSET_MEASURE),
     {F(record_INTEGRITY_COLLECT_UNITSET_MEASURE, uuid),
      F(record_INTEGRITY_COLLECT_UNITSET_MEASURE, unitset_uuid),
      F(record_INTEGRITY_COLLECT_UNITSET_MEASURE, type),
      F(record_INTEGRITY_COLLECT_UNITSET_MEASURE, num),
      F(record_INTEGRITY_COLLECT_UNITSET_MEASURE, measure_value),
      F(record_INTEGRITY_COLLECT_UNITSET_MEASURE, describe)}},
    {"record_INTEGRITY_COLLECT_PCR_MEASURE", sizeof(record_INTEGRITY_COLLECT_PCR_MEASURE),
     {F(record_INTEGRITY_COLLECT_PCR_MEASURE, node_uuid),
      F(record_INTEGRITY_COLLECT_PCR_MEASURE, pcr_index),
      F(record_INTEGRITY_COLLECT_PCR_MEASURE, pcr_value)}},
    {"record_TCM_BANK_PCR_VALUE", sizeof(record_TCM_BANK_PCR_VALUE),
     {F(record_TCM_BANK_PCR_VALUE, pcr_index), F(record_TCM_BANK_PCR_VALUE, pcr_value)}},
    {"record_TCM_BANK_QUOTE_KEY", sizeof(record_TCM_BANK_QUOTE_KEY),
     {F(record_TCM_BANK_QUOTE_KEY, node_uuid), F(record_TCM_BANK_QUOTE_KEY, key_size),
      F(record_TCM_BANK_QUOTE_KEY, key_der)}},
    {"record_TCM_BANK_NODE_ENROLL", sizeof(record_TCM_BANK_NODE_ENROLL),
     {F(record_TCM_BANK_NODE_ENROLL, node_uuid), F(record_TCM_BANK_NODE_ENROLL, address), F(record_TCM_BANK_NODE_ENROLL, state), F(record_TCM_BANK_NODE_ENROLL, offered_at), F(record_TCM_BANK_NODE_ENROLL, key_size), F(record_TCM_BANK_NODE_ENROLL, key_der)}},
    {"record_TCM_BANK_NODE_TRUST", sizeof(record_TCM_BANK_NODE_TRUST),
     {F(record_TCM_BANK_NODE_TRUST, node_uuid), F(record_TCM_BANK_NODE_TRUST, address), F(record_TCM_BANK_NODE_TRUST, pcr_index), F(record_TCM_BANK_NODE_TRUST, last_attempt), F(record_TCM_BANK_NODE_TRUST, last_verdict), F(record_TCM_BANK_NODE_TRUST, last_good), F(record_TCM_BANK_NODE_TRUST, good_until), F(record_TCM_BANK_NODE_TRUST, failures), F(record_TCM_BANK_NODE_TRUST, answers)}},
    {"record_TCM_BANK_NODE_HISTORY", sizeof(record_TCM_BANK_NODE_HISTORY),
     {F(record_TCM_BANK_NODE_HISTORY, node_uuid), F(record_TCM_BANK_NODE_HISTORY, slot), F(record_TCM_BANK_NODE_HISTORY, seq), F(record_TCM_BANK_NODE_HISTORY, at), F(record_TCM_BANK_NODE_HISTORY, nonce), F(record_TCM_BANK_NODE_HISTORY, report_uuid), F(record_TCM_BANK_NODE_HISTORY, pcr_index), F(record_TCM_BANK_NODE_HISTORY, pcr_value), F(record_TCM_BANK_NODE_HISTORY, verify_result), F(record_TCM_BANK_NODE_HISTORY, verdict)}},
    {"record_TCM_BANK_NONCE", sizeof(record_TCM_BANK_NONCE),
     {F(record_TCM_BANK_NONCE, nonce), F(record_TCM_BANK_NONCE, node_uuid), F(record_TCM_BANK_NONCE, issued_at)}},
    {"record_TCM_BANK_QUOTE_REQUEST", sizeof(record_TCM_BANK_QUOTE_REQUEST),
     {F(record_TCM_BANK_QUOTE_REQUEST, road), F(record_TCM_BANK_QUOTE_REQUEST, nonce),
      F(record_TCM_BANK_QUOTE_REQUEST, node_uuid), F(record_TCM_BANK_QUOTE_REQUEST, pcr_select),
      F(record_TCM_BANK_QUOTE_REQUEST, issued_at), F(record_TCM_BANK_QUOTE_REQUEST, deadline)}},
    {"record_TCM_BANK_NODE_ENDORSE", sizeof(record_TCM_BANK_NODE_ENDORSE),
     {F(record_TCM_BANK_NODE_ENDORSE, node_uuid), F(record_TCM_BANK_NODE_ENDORSE, ek_size),
      F(record_TCM_BANK_NODE_ENDORSE, ek_public), F(record_TCM_BANK_NODE_ENDORSE, cert_size),
      F(record_TCM_BANK_NODE_ENDORSE, ek_cert)}},
    {"record_TCM_BANK_CREDENTIAL", sizeof(record_TCM_BANK_CREDENTIAL),
     {F(record_TCM_BANK_CREDENTIAL, blob_size), F(record_TCM_BANK_CREDENTIAL, credential_blob),
      F(record_TCM_BANK_CREDENTIAL, secret_size), F(record_TCM_BANK_CREDENTIAL, encrypted_secret)}},
    {"record_TCM_BANK_ACTIVATION", sizeof(record_TCM_BANK_ACTIVATION),
     {F(record_TCM_BANK_ACTIVATION, node_uuid), F(record_TCM_BANK_ACTIVATION, result),
      F(record_TCM_BANK_ACTIVATION, secret)}},
    {"record_TCM_BANK_CHALLENGE", sizeof(record_TCM_BANK_CHALLENGE),
     {F(record_TCM_BANK_CHALLENGE, node_uuid), F(record_TCM_BANK_CHALLENGE, road),
      F(record_TCM_BANK_CHALLENGE, address), F(record_TCM_BANK_CHALLENGE, secret),
      F(record_TCM_BANK_CHALLENGE, issued_at), F(record_TCM_BANK_CHALLENGE, deadline),
      F(record_TCM_BANK_CHALLENGE, certified), F(record_TCM_BANK_CHALLENGE, key_size),
      F(record_TCM_BANK_CHALLENGE, key), F(record_TCM_BANK_CHALLENGE, ek_subject),
      F(record_TCM_BANK_CHALLENGE, ek_issuer), F(record_TCM_BANK_CHALLENGE, ek_serial)}},
    {"record_TCM_BANK_KEY_ROOT", sizeof(record_TCM_BANK_KEY_ROOT),
     {F(record_TCM_BANK_KEY_ROOT, node_uuid), F(record_TCM_BANK_KEY_ROOT, of_offer),
      F(record_TCM_BANK_KEY_ROOT, key_id), F(record_TCM_BANK_KEY_ROOT, root), F(record_TCM_BANK_KEY_ROOT, key_class),
      F(record_TCM_BANK_KEY_ROOT, certified), F(record_TCM_BANK_KEY_ROOT, activated), F(record_TCM_BANK_KEY_ROOT, at),
      F(record_TCM_BANK_KEY_ROOT, ek_subject), F(record_TCM_BANK_KEY_ROOT, ek_issuer),
      F(record_TCM_BANK_KEY_ROOT, ek_serial)}},
    {"record_TCM_BANK_NODE_CLOCK", sizeof(record_TCM_BANK_NODE_CLOCK),
     {F(record_TCM_BANK_NODE_CLOCK, node_uuid), F(record_TCM_BANK_NODE_CLOCK, key_id),
      F(record_TCM_BANK_NODE_CLOCK, clock_high), F(record_TCM_BANK_NODE_CLOCK, clock_low),
      F(record_TCM_BANK_NODE_CLOCK, reset_count), F(record_TCM_BANK_NODE_CLOCK, restart_count),
      F(record_TCM_BANK_NODE_CLOCK, safe), F(record_TCM_BANK_NODE_CLOCK, firmware_high),
      F(record_TCM_BANK_NODE_CLOCK, firmware_low), F(record_TCM_BANK_NODE_CLOCK, seen_at),
      F(record_TCM_BANK_NODE_CLOCK, reboots), F(record_TCM_BANK_NODE_CLOCK, last_reboot)}},
    {"record_TCM_BANK_NODE_REBOOT", sizeof(record_TCM_BANK_NODE_REBOOT),
     {F(record_TCM_BANK_NODE_REBOOT, node_uuid), F(record_TCM_BANK_NODE_REBOOT, slot),
      F(record_TCM_BANK_NODE_REBOOT, seq), F(record_TCM_BANK_NODE_REBOOT, at), F(record_TCM_BANK_NODE_REBOOT, kind),
      F(record_TCM_BANK_NODE_REBOOT, clock_high), F(record_TCM_BANK_NODE_REBOOT, clock_low),
      F(record_TCM_BANK_NODE_REBOOT, pcr_index), F(record_TCM_BANK_NODE_REBOOT, reregistered)}},
    {"record_TRUST_EVENT_STANDING", sizeof(record_TRUST_EVENT_STANDING),
     {F(record_TRUST_EVENT_STANDING, node_uuid), F(record_TRUST_EVENT_STANDING, address),
      F(record_TRUST_EVENT_STANDING, at), F(record_TRUST_EVENT_STANDING, standing), F(record_TRUST_EVENT_STANDING, was),
      F(record_TRUST_EVENT_STANDING, last_verdict), F(record_TRUST_EVENT_STANDING, failures),
      F(record_TRUST_EVENT_STANDING, cause)}},
    {"record_TRUST_EVENT_REVOCATION", sizeof(record_TRUST_EVENT_REVOCATION),
     {F(record_TRUST_EVENT_REVOCATION, node_uuid), F(record_TRUST_EVENT_REVOCATION, address),
      F(record_TRUST_EVENT_REVOCATION, at), F(record_TRUST_EVENT_REVOCATION, standing),
      F(record_TRUST_EVENT_REVOCATION, last_verdict), F(record_TRUST_EVENT_REVOCATION, cause),
      F(record_TRUST_EVENT_REVOCATION, signed_off)}},
    {"record_TRUST_EVENT_SUBSCRIBER", sizeof(record_TRUST_EVENT_SUBSCRIBER),
     {F(record_TRUST_EVENT_SUBSCRIBER, address), F(record_TRUST_EVENT_SUBSCRIBER, since)}},
    {"record_TRUST_EVENT_RESULT", sizeof(record_TRUST_EVENT_RESULT),
     {F(record_TRUST_EVENT_RESULT, node_uuid), F(record_TRUST_EVENT_RESULT, seq), F(record_TRUST_EVENT_RESULT, at),
      F(record_TRUST_EVENT_RESULT, token), F(record_TRUST_EVENT_RESULT, public_key)}},
    {"record_TRUST_EVENT_POLICY", sizeof(record_TRUST_EVENT_POLICY),
     {F(record_TRUST_EVENT_POLICY, name), F(record_TRUST_EVENT_POLICY, version), F(record_TRUST_EVENT_POLICY, kind),
      F(record_TRUST_EVENT_POLICY, stored_at), F(record_TRUST_EVENT_POLICY, digest),
      F(record_TRUST_EVENT_POLICY, current_name), F(record_TRUST_EVENT_POLICY, text)}},
    {"record_TRUST_EVENT_POLICY_TEXT", sizeof(record_TRUST_EVENT_POLICY_TEXT),
     {F(record_TRUST_EVENT_POLICY_TEXT, digest), F(record_TRUST_EVENT_POLICY_TEXT, text)}},
};

}  // namespace

// Goes from the table to the registry, so a struct missing from the descriptions is caught by
// name. The opposite case, a description with no entry in the table, shows up solely as a
// difference in the total count.
TEST(Formats, EveryDescriptionMatchesItsStruct) {
    auto reg = tb::FormatRegistry::load_dir(TB_FORMATS_DIR);
    // An expectation, not an assertion: when the counts differ the loop below still runs and can
    // name the struct that has no description.
    EXPECT_EQ(reg->all().size(), std::size(kLayouts));
    for (const StructLayout &l : kLayouts) {
        // Adds the struct's name to failures reported inside this iteration. The checks below sit
        // on the same source lines for the whole table, so without it a size mismatch would not
        // say which struct it concerns.
        SCOPED_TRACE(l.struct_name);
        const tb::Format *f = reg->find_struct(l.struct_name);
        // Has to be fatal because f is dereferenced next. A fatal failure leaves the whole test,
        // so the entries after this one go unchecked until it is put right.
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->size, l.size);
        // The loop below looks up described fields in the table and would not notice a struct
        // member that the description leaves out. Comparing the counts first covers that: three
        // described fields against four listed members stops here.
        ASSERT_EQ(f->fields.size(), l.offsets.size());
        for (const tb::Field &field : f->fields) {
            // Guards the next line, where map::at throws std::out_of_range for an unknown name.
            // Stopping here reports the offending field instead of an exception.
            ASSERT_TRUE(l.offsets.count(field.name)) << field.name;
            // Offsets are compared field by field because a matching total size does not prove the
            // layout: two swapped members of different widths add up to the same size but start at
            // different places.
            EXPECT_EQ(field.offset, l.offsets.at(field.name)) << field.name;
        }
    }
}

// Asks for the kinds by number, as opposed to the struct names used above, so it fails when a
// description keeps its layout but loses or changes its type or subtype.
TEST(Formats, KindsInUseAreRegisteredWithTheirKeys) {
    auto reg = tb::FormatRegistry::load_dir(TB_FORMATS_DIR);
    // Pairs of type and subtype. Both halves matter: 576 appears with subtypes 2, 3 and 4, each a
    // separate kind. The list is a minimum, so further registered kinds do not fail the test.
    const std::pair<int, int> in_use[] = {
        {512, 13}, {576, 2}, {576, 3}, {576, 4}, {769, 3}, {769, 5}, {4112, 1},
        {4112, 2}, {4112, 3}, {4112, 4}, {4128, 2}, {4368, 2}, {4368, 3}, {13056, 3},
        {13056, 4}, {13056, 5}, {13088, 1}, {13088, 5}, {25344, 1}, {25344, 6}, {25360, 1},
        {25360, 6}};
    // Non-fatal, with the pair printed, so a single run reports all the kinds that are missing.
    for (auto [t, s] : in_use) EXPECT_NE(reg->find(t, s), nullptr) << t << "," << s;
    const tb::Format *pcr = reg->find(25360, 6);
    // Fatal because the next two lines index the key list at 0 and 1, and reading past the end of
    // it would be undefined behaviour.
    ASSERT_EQ(pcr->key_fields.size(), 2u);
    // key_fields holds positions in the fields list, not names, hence the double indexing. The
    // order is checked too: a key that put pcr_index before node_uuid would fail both this line
    // and the next.
    EXPECT_EQ(pcr->fields[pcr->key_fields[0]].name, "node_uuid");
    EXPECT_EQ(pcr->fields[pcr->key_fields[1]].name, "pcr_index");
    // Looks at the first key field alone, so a second one added to this kind's key would go
    // unnoticed here.
    EXPECT_EQ(reg->find(4112, 3)->fields[reg->find(4112, 3)->key_fields[0]].name, "user_name");
}

// The cases are close to valid so that one rule at a time is broken. In the third, "n" exists and
// is an int32, but it comes after the BYTE* field that names it as its length, and that order is
// what gets it refused. In the sixth, the int32 needs no length at all, yet the misspelt "lenght"
// is still an error, reported with its path fields[0].lenght and a suggestion.
TEST(Formats, BadDescriptionsAreRefusedNamingFileAndField) {
    struct Case {
        const char *text;
        // A fragment looked for inside the message, so wording around it may change freely, while
        // changing the fragment itself in the loader means changing it here.
        const char *expected;
    } cases[] = {
        {R"({"struct":"x","fields":[{"name":"a","type":"float"}]})", "unknown type 'float'"},
        {R"({"struct":"x","fields":[{"name":"a","type":"BYTE*"}]})", "needs \"length\""},
        {R"({"struct":"x","fields":[{"name":"a","type":"BYTE*","length":"n"},{"name":"n","type":"int32"}]})",
         "must name an integer field before it"},
        {R"({"struct":"x","fields":[]})", "'fields': expected a non-empty array"},
        {R"({"struct":"x","fields":[{"name":"a","type":"int32"}],"key":["b"]})", "names no field: 'b'"},
        {R"({"struct":"x","fields":[{"name":"a","type":"int32","lenght":"n"}]})",
         "field 'fields[0].lenght': unknown field (did you mean 'length'?)"},
        {"{not json", "not valid JSON"},
    };
    for (const Case &c : cases) {
        // A fresh folder per case, so the error can come from no other case's file.
        tbtest::TempDir dir;
        dir.write("bad.json", c.text);
        try {
            // The result is dropped because the call is expected to throw. Reaching the next line
            // means that the bad description was accepted.
            tb::FormatRegistry::load_dir(dir.path());
            // Records a failure without throwing or returning, so the catch below does not see it
            // and the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const tb::ConfigError &e) {
            // The message has to carry the file's name, because a folder holds many descriptions
            // and the reader must learn which one to correct.
            EXPECT_NE(std::string(e.what()).find("bad.json"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

// A module's own record kinds live in a folder of its own, read with the system's as one set.
TEST(Formats, SeveralFoldersAreReadAsOneSet) {
    tbtest::TempDir module_formats;
    // Uses a kind number and struct name that the system folder does not have, and nests a struct
    // described in that other folder, so it can load just when both folders are resolved together.
    module_formats.write("note.json", R"({"struct": "record_NOTE", "type": 32256, "subtype": 1,
        "fields": [{"name": "text", "type": "char*"},
                   {"name": "label", "type": "record_MAC_LABEL_LABEL"}]})");
    auto reg = tb::FormatRegistry::load_dirs({TB_FORMATS_DIR, module_formats.path()});
    const tb::Format *note = reg->find(32256, 1);
    ASSERT_NE(note, nullptr);
    // Compares addresses, not contents: the nested field has to point at the very Format that the
    // registry returns for the system struct, not at a second copy of it.
    EXPECT_EQ(note->fields[1].nested, reg->find_struct("record_MAC_LABEL_LABEL"))
        << "a module's kind may nest a system struct";
    // A system kind is still found, so reading a second folder adds to the first and does not
    // replace it.
    EXPECT_NE(reg->find(4112, 3), nullptr);
    // Exactly one more than the system's own: nothing was dropped, and the nested struct was not
    // registered a second time.
    EXPECT_EQ(reg->all().size(), std::size(kLayouts) + 1);

    // Each case breaks one uniqueness rule and keeps clear of the other. The first has a new
    // struct name but takes the kind (4112, 3); the second reuses a struct name and gives no type
    // or subtype, so no kind can clash.
    struct Case {
        const char *text;
        const char *expected;
    } clashes[] = {
        {R"({"struct": "record_OTHER", "type": 4112, "subtype": 3,
             "fields": [{"name": "a", "type": "int32"}]})", "kind (4112, 3) is described twice"},
        {R"({"struct": "record_MAC_LABEL_LABEL", "fields": [{"name": "a", "type": "int32"}]})",
         "struct 'record_MAC_LABEL_LABEL' is described twice"},
    };
    for (const Case &c : clashes) {
        tbtest::TempDir dir;
        dir.write("clash.json", c.text);
        try {
            // The clash lies between the folders, since the second holds a single description that
            // is valid by itself. This shows that uniqueness covers the whole set and that a later
            // folder cannot override an earlier one.
            tb::FormatRegistry::load_dirs({TB_FORMATS_DIR, dir.path()});
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const tb::ConfigError &e) {
            // The fragment names the kind or struct in conflict; unlike the test of bad
            // descriptions, this one does not require the file's name in the message.
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}
