// The IKEv2 fields of the cluster record: written in order with their tags
// and widths, read back into a fresh SA (keys opened in the provider, the
// windows grown), a malformed field refused with its name, absent fields
// logged, and a message-id update that would move a margin back ignored.
#include <gtest/gtest.h>

#include <map>

#include "ike2/ike2_cluster.h"
#include "ike2/ike2_crypto.h"
#include "ike2/ike2_window.h"
#include "v2_support.h"

using namespace ikt;

namespace {

// A record as the cluster library would keep it: tagged fields with their widths.
struct Record : IkeSaStorageExport, IkeSaStorageImport {
    struct Field {
        uint16_t tag;
        unsigned width;  // 0 bytes
        Bytes value;
        std::string name;
    };
    // Kept in the order written, which the first test compares with its tag table.
    std::vector<Field> fields;

    // Returns the first field with the tag, or null. The pointer is into the vector, so it holds
    // only until a field is added or erased.
    Field* find(uint16_t tag) {
        for (Field& f : fields)
            if (f.tag == tag) return &f;
        return nullptr;
    }
    template <typename T>
    void put(uint16_t tag, T v, const char* name) {
        // The value is kept in host byte order and get copies it back the same way, so a record is
        // meant to be read on the machine that wrote it.
        Bytes b(sizeof v);
        memcpy(b.data(), &v, sizeof v);
        fields.push_back({tag, (unsigned)sizeof v, b, name ? name : ""});
    }
    void setData(uint16_t tag, const uint8_t* d, uint32_t n, const char* name) override {
        fields.push_back({tag, 0, Bytes(d, d + n), name ? name : ""});
    }
    // Virtual functions cannot be templates, so an overload per width passes its value to put,
    // where the type sets the recorded width: uint16_t gives 2.
    void setUint(uint16_t tag, uint8_t v, const char* name) override { put(tag, v, name); }
    void setUint(uint16_t tag, uint16_t v, const char* name) override { put(tag, v, name); }
    void setUint(uint16_t tag, uint32_t v, const char* name) override { put(tag, v, name); }
    void setUint(uint16_t tag, uint64_t v, const char* name) override { put(tag, v, name); }
    void commit(bool) override {}

    uint32_t getSize(uint16_t tag) override {
        Field* f = find(tag);
        // An absent field and an empty one both give 0 here; getData tells them apart.
        return f ? (uint32_t)f->value.size() : 0;
    }
    const uint8_t* getData(uint16_t tag, uint32_t& n) override {
        Field* f = find(tag);
        n = f ? (uint32_t)f->value.size() : 0;
        // Null means that the field is absent. An empty vector may return null from data(), so a
        // present but empty field gets a pointer to a literal instead.
        return f ? (f->value.empty() ? reinterpret_cast<const uint8_t*>("") : f->value.data()) : nullptr;
    }
    template <typename T>
    bool get(uint16_t tag, T& v, uint32_t& error) {
        Field* f = find(tag);
        if (f == nullptr) return false;
        // True means that the field is present, not that it is good. A wrong size is reported by
        // setting error to the tag and leaving v alone: 0xA001 with 8 bytes, read as a uint32_t,
        // gives true and error 0xA001.
        if (f->value.size() != sizeof v) {
            error = tag;
            return true;
        }
        memcpy(&v, f->value.data(), sizeof v);
        return true;
    }
    bool getUint(uint16_t tag, uint8_t& v, uint32_t& e) override { return get(tag, v, e); }
    bool getUint(uint16_t tag, uint16_t& v, uint32_t& e) override { return get(tag, v, e); }
    bool getUint(uint16_t tag, uint32_t& v, uint32_t& e) override { return get(tag, v, e); }
    bool getUint(uint16_t tag, uint64_t& v, uint32_t& e) override { return get(tag, v, e); }
};

// The IKEv2 state of one node.
struct Node {
    explicit Node(uint16_t constFlags = IKE_SA_HA_ACTIVE)
        : sa(IKE_VERSION_2, constFlags), initiator(&sa, false), responder(&sa, true) {
        sa.logger.level = 3;
        // The index is the kind of algorithm: 1 integrity, 2 cipher, 4 PRF and 5 DH group. Kinds
        // that are not used stay 0.
        uint32_t w[10] = {0, 0x66005000, 0x2002F10, 0, 0x6005000, 0x1006300};
        keys.setAlgs(w);
        // These point to the node's own members, so a Node must not be copied or moved: the copy's
        // fields would still lead to the first one.
        fields = {&dh, &reauth, &qcd, &keys, &initiator, &responder};
    }
    // Declared before the exchanges, which take its address in the constructor; members are built
    // in this order and destroyed in reverse.
    FakeSa sa;
    uint32_t dh = 0, reauth = 0;
    Ike2KeyCopy qcd;
    Ike2Crypto keys;
    Ike2Exchanges initiator, responder;
    Ike2ClusterFields fields;
};

struct Cluster : ProviderCase {
    // An active node's SA with keys, a token and moved windows.
    void fill(Node& n) {
        n.dh = 0x1006300;
        n.reauth = 123456;
        n.qcd.assign(reinterpret_cast<const uint8_t*>("token-bytes-0123"), 16);
        n.qcd.attribute = 7;
        Bytes k(32, 0x41);
        ASSERT_EQ(n.keys.importKey(0, k.data(), 32), 0);
        ASSERT_EQ(n.keys.importKey(1, k.data(), 32), 0);
        ASSERT_EQ(n.keys.importKey(2, k.data(), 32), 0);
        ASSERT_EQ(n.keys.importKey(3, k.data(), 16), 0);
        ASSERT_EQ(n.keys.importKey(4, k.data(), 16), 0);
        // Keys 3 and 4 were imported with the same bytes. Changing one byte makes this key differ
        // from its twin, so reading back the wrong one of the pair would show.
        n.keys.rawE[1].bytes[0] = 0x42;
        n.initiator.wndSize(8);
        n.responder.wndSize(16);
        // The two windows get different sizes and margins, so that fields swapped between
        // initiator and responder would be noticed.
        n.initiator.setMargins(3, 7);
        n.responder.setMargins(5, 6);
    }
};

}  // namespace

TEST_F(Cluster, FieldsInOrderAndReadBackIntoAFreshSa) {
    Node active;
    fill(active);
    Record rec;
    ASSERT_TRUE(ike2ExportFields(IKE2_SYNC_WHOLE, rec, active.fields));
    // A byte string follows a 2-byte field whose tag is its own plus 0x800: 0xA81E stands before
    // 0xA01E and 0xA882 before 0xA082. The last six tags are the window fields.
    const uint16_t tags[22] = {0xA001, 0xA002, 0xA81E, 0xA01E, 0xA080, 0xA081, 0xA882, 0xA082, 0xA883, 0xA083, 0xA884,
                               0xA084, 0xA885, 0xA085, 0xA886, 0xA086, 0xA040, 0xA041, 0xA042, 0xA043, 0xA044, 0xA045};
    // Goes with tags by index; 0 marks a byte string, whose length is not fixed by a type.
    const unsigned widths[22] = {4, 4, 2, 0, 1, 1, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 4, 4, 4, 4, 4, 4};
    // Stops the test here on another count, since the loop below indexes 22 entries.
    ASSERT_EQ(rec.fields.size(), 22u);
    for (unsigned i = 0; i < 22; ++i) {
        EXPECT_EQ(rec.fields[i].tag, tags[i]) << i;
        EXPECT_EQ(rec.fields[i].width, widths[i]) << i;
    }
    EXPECT_EQ(rec.fields[7].name, "SK_d");
    EXPECT_EQ(rec.fields[16].name, "Left MID margin (initiator)");

    Node passive(IKE_SA_FROM_CLUSTER);
    LogCapture log;
    ASSERT_TRUE(ike2ImportFields(IKE2_SYNC_WHOLE, rec, passive.fields, &passive.sa));
    EXPECT_EQ(passive.dh, 0x1006300u);
    EXPECT_EQ(passive.reauth, 123456u);
    EXPECT_EQ(passive.qcd.bytes, active.qcd.bytes);
    EXPECT_EQ(passive.qcd.attribute, 7);
    EXPECT_EQ(passive.keys.icvLen, 16);
    EXPECT_EQ(passive.keys.rawE[1].bytes, active.keys.rawE[1].bytes);
    EXPECT_TRUE(passive.keys.keyed()) << "instances opened at once";
    EXPECT_NE(passive.keys.skD, nullptr);
    EXPECT_EQ(passive.initiator.left(), 3u);
    EXPECT_EQ(passive.initiator.right(), 7u);
    EXPECT_EQ(passive.responder.left(), 5u);
    EXPECT_EQ(passive.responder.size(), 16u);
    // The capture was opened before the import, so an empty list shows that no field was reported
    // as absent.
    EXPECT_TRUE(log.ids().empty()) << "nothing missing";

    // The message-id update carries only the six window fields.
    Record mid;
    ASSERT_TRUE(ike2ExportFields(IKE2_SYNC_MID, mid, active.fields));
    ASSERT_EQ(mid.fields.size(), 6u);
    EXPECT_EQ(mid.fields[0].tag, 0xA040);
    Record none;
    // A kind of update with no fields of its own succeeds and writes nothing.
    EXPECT_TRUE(ike2ExportFields(130, none, active.fields));
    EXPECT_TRUE(none.fields.empty());
}

TEST_F(Cluster, MalformedFieldAbsentFieldAndBackwardMargins) {
    Node active;
    fill(active);
    Record rec;
    ASSERT_TRUE(ike2ExportFields(IKE2_SYNC_WHOLE, rec, active.fields));

    {
        // Works on a copy, so rec stays whole for the cases that follow.
        Record bad = rec;
        bad.find(0xA082)->value.resize(5);  // an SK_d of the wrong length
        Node passive;
        LogCapture log;
        EXPECT_FALSE(ike2ImportFields(IKE2_SYNC_WHOLE, bad, passive.fields, &passive.sa));
        // The name in the message comes from the import's own field list: the reading side of the
        // record passes back values and sizes, never names.
        EXPECT_TRUE(log.has("SA synchronization failed: Invalid sync message (invalid field <SK_d>)"));
        Record wide = rec;
        wide.find(0xA001)->value.resize(8);  // a u32 field of 8 bytes
        EXPECT_FALSE(ike2ImportFields(IKE2_SYNC_WHOLE, wide, passive.fields, &passive.sa));
        EXPECT_TRUE(log.has("invalid field <Preferred DH Group>"));
    }
    {
        Record partial = rec;
        // Index 1 is tag 0xA002, as in the order checked by the test above.
        partial.fields.erase(partial.fields.begin() + 1);  // no reauthentication time
        Node passive;
        LogCapture log;
        // An absent field is logged but does not fail the import, unlike one of the wrong size.
        EXPECT_TRUE(ike2ImportFields(IKE2_SYNC_WHOLE, partial, passive.fields, &passive.sa));
        EXPECT_TRUE(log.has("No field <Reauthentication time> in sync message"));
        EXPECT_TRUE(log.has("Incomplete IKE SA synchronization (incompatible cluster nodes)"));
        EXPECT_EQ(passive.dh, 0x1006300u) << "the others are taken";
    }
    {
        // Margins ahead of the record's: the update changes nothing and succeeds.
        Node passive;
        passive.initiator.setMargins(3, 7);
        // The record holds 5 and 6 for the responder, so its right margin would go from 9 back to
        // 6. That one step drops the whole update, including the initiator's window size of 8,
        // although the initiator's margins are equal.
        passive.responder.setMargins(5, 9);
        Record mid;
        ASSERT_TRUE(ike2ExportFields(IKE2_SYNC_MID, mid, active.fields));
        EXPECT_TRUE(ike2ImportFields(IKE2_SYNC_MID, mid, passive.fields, &passive.sa));
        EXPECT_EQ(passive.responder.right(), 9u);
        EXPECT_EQ(passive.initiator.size(), 0u) << "not grown either";
        // Forward margins are taken.
        active.responder.setMargins(6, 10);
        Record next;
        ASSERT_TRUE(ike2ExportFields(IKE2_SYNC_MID, next, active.fields));
        EXPECT_TRUE(ike2ImportFields(IKE2_SYNC_MID, next, passive.fields, &passive.sa));
        EXPECT_EQ(passive.responder.left(), 6u);
        EXPECT_EQ(passive.responder.right(), 10u);
        EXPECT_EQ(passive.initiator.size(), 8u);
    }
}
