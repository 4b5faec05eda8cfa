// Values: decoding daemon replies by value type, the setters' ownership rules,
// the hand-over to net-snmp, and DateAndTime.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "kt/support.h"
#include "snmp/snmpdata.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Built from an iterator range, so zero bytes inside a reply are kept and count towards its
// length.
std::string reply(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A net-snmp variable as the agent gives it to a handler, freed after the case.
struct Variable {
    netsnmp_variable_list v;
    // The zeroed struct has null pointers, so the destructor's free is harmless even if a case
    // fails before a value is stored.
    Variable() { std::memset(&v, 0, sizeof v); }
    // Frees what hangs off the variable but not the struct itself, which is a member here.
    ~Variable() { snmp_free_var_internals(&v); }
    Bytes bytes() const { return Bytes(v.val.string, v.val.string + v.val_len); }
};

struct DecodeCase {
    const char* name;
    // The value type number of the object table, which selects the decoding. It is a different
    // numbering from the kind and from the net-snmp type below.
    unsigned type;
    Bytes reply;
    uint8_t kind;      // of the decoded value
    u_char asnType;    // what net-snmp is handed
    Bytes handedOver;  // the variable's value bytes, for strings and addresses
};

TEST(SnmpValues, RepliesDecodeByValueTypeAndReachNetsnmp) {
    // Text is handed over with its closing zero counted in the length: "abc" becomes four bytes,
    // and a reply of a, 0, b is cut to two. An address passes through byte for byte.
    const DecodeCase cases[] = {
        {"text without zero byte gains one",
         2,
         {'a', 'b', 'c'},
         snmpkind::ByteString,
         ASN_OCTET_STR,
         {'a', 'b', 'c', 0}},
        {"text ends at its first zero byte", 2, {'a', 0, 'b'}, snmpkind::ByteString, ASN_OCTET_STR, {'a', 0}},
        {"empty text is one zero byte", 2, {}, snmpkind::ByteString, ASN_OCTET_STR, {0}},
        {"address in the order received", 6, {192, 168, 1, 2}, snmpkind::IpAddress, ASN_IPADDRESS, {192, 168, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSnmpData value;
        ASSERT_EQ(0, StreamToSnmpData(reply(c.reply), c.type, value));
        EXPECT_EQ(c.kind, value.kind());
        Variable var;
        ASSERT_TRUE(value.toNetsnmpVariable(&var.v));
        EXPECT_EQ(c.asnType, var.v.type);
        EXPECT_EQ(c.handedOver, var.bytes());
    }
}

TEST(SnmpValues, NumbersDecodeInHostOrderWithTheirNetsnmpTypes) {
    struct Case {
        unsigned type;
        Bytes reply;
        u_char asnType;
        // Expected values assume a little-endian host with a 64-bit long. The same four 0xFF bytes
        // give -1 for type 1, which is signed, and 4294967295 for type 8. The bytes 10 27 00 00
        // give 0x2710, or 10000, and bytes past the fourth are ignored.
        long handedOver;  // *val.integer
    } const cases[] = {
        {1, {0xFF, 0xFF, 0xFF, 0xFF, 0x77}, ASN_INTEGER, -1},   {1, {0x2A, 0, 0, 0}, ASN_INTEGER, 42},
        {7, {0x01, 0x02, 0x03, 0x04}, ASN_COUNTER, 0x04030201}, {8, {0xFF, 0xFF, 0xFF, 0xFF}, ASN_GAUGE, 0xFFFFFFFFL},
        {9, {0x10, 0x27, 0, 0, 9, 9}, ASN_TIMETICKS, 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        TSnmpData value;
        ASSERT_EQ(0, StreamToSnmpData(reply(c.reply), c.type, value));
        Variable var;
        ASSERT_TRUE(value.toNetsnmpVariable(&var.v));
        EXPECT_EQ(c.asnType, var.v.type);
        // net-snmp keeps these numbers as a long, so the length is that of a long and not the four
        // bytes of the reply.
        ASSERT_EQ(sizeof(long), var.v.val_len);
        EXPECT_EQ(c.handedOver, *var.v.val.integer);
    }
}

TEST(SnmpValues, Counter64IsHandedOverHighHalfThenLowHalf) {
    TSnmpData value;
    // The reply carries the low half first on this host: 1 in the low four bytes and 2 in the high
    // four make 2 * 2^32 + 1 = 8589934593.
    ASSERT_EQ(0, StreamToSnmpData(reply({0x01, 0, 0, 0, 0x02, 0, 0, 0}), 13, value));
    EXPECT_EQ(snmpkind::Counter64, value.kind());
    EXPECT_EQ(2ull * (1ull << 32) + 1, value.counter64());
    Variable var;
    ASSERT_TRUE(value.toNetsnmpVariable(&var.v));
    EXPECT_EQ(ASN_COUNTER64, var.v.type);
    // net-snmp's struct holds two separate longs with the high one first, so the 64-bit number has
    // to be split and cannot be copied across as it is.
    ASSERT_EQ(sizeof(struct counter64), var.v.val_len);
    EXPECT_EQ(2u, var.v.val.counter64->high);
    EXPECT_EQ(1u, var.v.val.counter64->low);
}

TEST(SnmpValues, IdentifierRepliesTakeWholeArcsOnly) {
    struct Case {
        Bytes reply;
        std::vector<oid> arcs;
    } const cases[] = {
        {{0x01, 0, 0, 0, 5, 6, 7}, {1}},                            // 7 bytes: one arc, the rest ignored
        {{}, {}},                                                   // no bytes: an empty identifier
        {{0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0}, {0xFFFFFFFFul, 3}},  // arcs are unsigned
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.size());
        TSnmpData value;
        ASSERT_EQ(0, StreamToSnmpData(reply(c.reply), 3, value));
        ASSERT_NE(nullptr, value.oid());
        EXPECT_EQ(c.arcs.size(), value.oid()->size());
        Variable var;
        ASSERT_TRUE(value.toNetsnmpVariable(&var.v));
        EXPECT_EQ(ASN_OBJECT_ID, var.v.type);
        // The length is in bytes of net-snmp's own arc type, which can be wider than the four-byte
        // arcs of the reply. Each arc must therefore be widened by itself, and without a sign, so
        // that 0xFFFFFFFF stays 4294967295.
        ASSERT_EQ(c.arcs.size() * sizeof(oid), var.v.val_len);
        EXPECT_EQ(c.arcs, std::vector<oid>(var.v.val.objid, var.v.val.objid + c.arcs.size()));
    }
}

TEST(SnmpValues, AddressOfAnotherLengthLeavesTheValueEmptyAndSucceeds) {
    // Unlike a number that is too short, an address of the wrong length is not a failure. The
    // caller gets 0 and an empty value, so success alone does not mean there is something to hand
    // over.
    for (size_t length : {0u, 3u, 5u, 16u}) {
        SCOPED_TRACE(length);
        TSnmpData value;
        EXPECT_EQ(0, StreamToSnmpData(std::string(length, '\x01'), 6, value));
        EXPECT_EQ(snmpkind::Empty, value.kind());
    }
}

TEST(SnmpValues, RefusedTypesAndShortRepliesGiveFailureAndLeaveTheValue) {
    struct Case {
        unsigned type;
        size_t replyLength;
    } const cases[] = {
        // No kinds.
        {0, 8},
        {4, 8},
        {5, 8},
        {11, 8},
        {12, 8},
        {14, 8},
        {255, 8},
        {0xFFFFFFFFu, 8},
        // Shorter than their number.
        {1, 3},
        {7, 3},
        {8, 0},
        {9, 2},
        {10, 3},
        {13, 7},
        {13, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " length " << c.replyLength);
        TSnmpData value;
        // A value is put in first, so that a refusal which cleared or overwrote it would be seen.
        ASSERT_EQ(0, value.setString("keep"));
        // Type and length are both checked before the value is touched. Four bytes are enough for
        // a type 8 number but not for type 13, which needs eight.
        EXPECT_EQ(9, StreamToSnmpData(std::string(c.replyLength, '\x02'), c.type, value));
        ASSERT_EQ(snmpkind::ByteString, value.kind());
        // The explicit 5 takes in the literal's closing zero, which setString stores and counts in
        // the length.
        EXPECT_EQ(std::string("keep", 5), std::string(reinterpret_cast<const char*>(value.bytes()), value.length()));
    }
}

TEST(SnmpValues, SettersReleaseOrKeepThePreviousValueAsSpecified) {
    TSnmpData value;
    ASSERT_EQ(0, value.setString("held"));
    EXPECT_EQ(5u, value.length());

    // A wrong address length leaves the string in place.
    const uint8_t three[] = {1, 2, 3};
    // The refusal codes differ by setter: 4 here for arguments that cannot be used, 9 further down
    // for a time that cannot be converted. Neither code says whether the old value survived; that
    // depends on the setter.
    EXPECT_EQ(4, value.setIpAddr(three, sizeof three));
    ASSERT_EQ(snmpkind::ByteString, value.kind());
    EXPECT_EQ(0, std::memcmp("held", value.bytes(), 5));

    // No bytes: the string is released and the value is empty.
    EXPECT_EQ(4, value.setByteArray("x", 0));
    EXPECT_EQ(snmpkind::Empty, value.kind());
    EXPECT_EQ(nullptr, value.bytes());

    ASSERT_EQ(0, value.setString("again"));
    // A null string releases the old value just as zero bytes do, whereas the wrong address length
    // above kept it.
    EXPECT_EQ(4, value.setString(nullptr));
    EXPECT_EQ(snmpkind::Empty, value.kind());

    // More bytes than the 32-bit length can say: refused before any is read.
    EXPECT_EQ(4, value.setByteArray("x", size_t(1) << 32));
    EXPECT_EQ(snmpkind::Empty, value.kind());

    // A time the C library cannot convert leaves the value as it was.
    ASSERT_EQ(0, value.setCounter(5));
    // The year of LONG_MAX seconds does not fit the int in struct tm, so the conversion fails. The
    // counter of 5 set before shows that the old value is released only after the conversion has
    // worked.
    EXPECT_EQ(9, value.setDateAndTime(LONG_MAX));
    EXPECT_EQ(snmpkind::Counter, value.kind());
    EXPECT_EQ(5u, value.number());
}

TEST(SnmpValues, SettersTakeTheirOwnValueAsSource) {
    TSnmpData value;
    ASSERT_EQ(0, value.setString("self"));
    // The source is the value's own buffer, so the setter has to copy the bytes before it releases
    // the old ones; the other order would read freed memory.
    ASSERT_EQ(0, value.setByteArray(value.bytes(), value.length()));
    EXPECT_EQ(0, std::memcmp("self", value.bytes(), 5));

    ASSERT_EQ(0, value.setOid(TIDnotion{1, 3, 6}));
    // The same rule for identifiers: the argument refers to the very object that is about to be
    // replaced.
    ASSERT_EQ(0, value.setOid(*value.oid()));
    EXPECT_EQ((TIDnotion{1, 3, 6}), *value.oid());
}

TEST(SnmpValues, CopiesAreDeepAndIndependent) {
    // One value for each way of holding data: bytes, an identifier, a date, a plain number and
    // nothing.
    TSnmpData text, id, when, count, empty;
    ASSERT_EQ(0, text.setString("abc"));
    ASSERT_EQ(0, id.setOid(TIDnotion{1, 2}));
    {
        // The zone is fixed only while the date is made. The bytes are stored at that point, so
        // the copy checked later does not depend on TZ.
        kt::ScopedEnv tz("TZ", "UTC");
        ASSERT_EQ(0, when.setDateAndTime(0));
    }
    ASSERT_EQ(0, count.setCounter64(0x0000000500000006ull));

    TSnmpData textCopy(text), idCopy(id), whenCopy(when), countCopy(count), emptyCopy(empty);
    // The originals are released before the copies are read, so a copy that shared its buffer
    // would not hold up.
    text.internalDeleteValue();
    id.internalDeleteValue();
    when.internalDeleteValue();
    EXPECT_EQ(0, std::memcmp("abc", textCopy.bytes(), 4));
    EXPECT_EQ((TIDnotion{1, 2}), *idCopy.oid());
    ASSERT_EQ(11u, whenCopy.length());
    // The year is stored high byte first: 1970 is 0x07B2, so the first byte is 0x07.
    EXPECT_EQ(0x07, whenCopy.bytes()[0]);
    EXPECT_EQ(0x0000000500000006ull, countCopy.counter64());
    EXPECT_EQ(snmpkind::Empty, emptyCopy.kind());

    TSnmpData assigned;
    ASSERT_EQ(0, assigned.setString("old"));
    // The target already holds a string, so assignment has to replace a value of another kind and
    // not just fill an empty one.
    assigned = idCopy;
    EXPECT_EQ((TIDnotion{1, 2}), *assigned.oid());
}

TEST(SnmpValues, EmptyValueLeavesTheVariableUntouched) {
    Variable var;
    // 77 stands in the variable beforehand, so any write by the empty value would show.
    ASSERT_EQ(0, snmp_set_var_typed_integer(&var.v, ASN_INTEGER, 77));
    TSnmpData value;
    // True means that nothing went wrong, not that a value was written. A caller that needs to
    // know must look at the variable or at the kind.
    EXPECT_TRUE(value.toNetsnmpVariable(&var.v));
    EXPECT_EQ(ASN_INTEGER, var.v.type);
    EXPECT_EQ(77, *var.v.val.integer);

    value.internalDeleteValue();  // also after a release
    EXPECT_TRUE(value.toNetsnmpVariable(&var.v));
    EXPECT_EQ(77, *var.v.val.integer);
}

TEST(SnmpValues, DateAndTimeFollowsTheLocalZone) {
    struct Case {
        const char* tz;
        long t;
        // Year in two bytes with the high one first, then month, day, hour, minute, second,
        // tenths, and the offset from UTC as sign, hours and minutes. POSIX TZ strings count
        // westward, so "<+03>-3" lies east and gives '+', 3, 0. At 5:30 west, time 0 is still
        // 18:30 on 31 December 1969, whose year is 0x07B1.
        Bytes bytes;
    } const cases[] = {
        {"UTC", 0, {0x07, 0xB2, 1, 1, 0, 0, 0, 0, '+', 0, 0}},
        // Three hours east, no daylight saving.
        {"<+03>-3", 0, {0x07, 0xB2, 1, 1, 3, 0, 0, 0, '+', 3, 0}},
        // Five and a half hours west.
        {"<-0530>5:30", 0, {0x07, 0xB1, 12, 31, 18, 30, 0, 0, '-', 5, 30}},
        // 2001-09-09 01:46:40 UTC.
        {"UTC", 1000000000, {0x07, 0xD1, 9, 9, 1, 46, 40, 0, '+', 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tz << " " << c.t);
        // Has to stay in force for the whole case, because the decoding further down converts the
        // time to local time a second time.
        kt::ScopedEnv tz("TZ", c.tz);
        TSnmpData value;
        ASSERT_EQ(0, value.setDateAndTime(c.t));
        EXPECT_EQ(snmpkind::DateAndTime, value.kind());
        ASSERT_EQ(11u, value.length());
        EXPECT_EQ(c.bytes, Bytes(value.bytes(), value.bytes() + 11));

        // The same through a daemon reply, handed over as an OCTET STRING.
        TSnmpData decoded;
        // A type 10 reply carries the time as four bytes in host order, so the long is narrowed
        // first; the times listed here all fit.
        const int32_t seconds = static_cast<int32_t>(c.t);
        ASSERT_EQ(0, StreamToSnmpData(std::string(reinterpret_cast<const char*>(&seconds), 4), 10, decoded));
        Variable var;
        ASSERT_TRUE(decoded.toNetsnmpVariable(&var.v));
        // The kind is the value's own distinction. On the net-snmp side a date is an ordinary
        // octet string of 11 bytes.
        EXPECT_EQ(ASN_OCTET_STR, var.v.type);
        EXPECT_EQ(c.bytes, var.bytes());
    }
}

TEST(SnmpValues, NetsnmpOidCopiesTheArcsAndCleans) {
    NetsnmpOid arcs(TIDnotion{1, 3, 0xFFFFFFFFu});
    ASSERT_NE(nullptr, arcs.arcs);
    ASSERT_EQ(3u, arcs.count);
    EXPECT_EQ(0xFFFFFFFFul, arcs.arcs[2]);
    // Releases the arcs and resets both fields, so the object can be assigned again, as happens
    // next.
    arcs.clean();
    EXPECT_EQ(nullptr, arcs.arcs);
    EXPECT_EQ(0u, arcs.count);
    arcs.assign(TIDnotion{});
    // An empty identifier still gets a non-null array, which sets it apart from the cleaned state,
    // where the pointer is null; the count is 0 in both.
    EXPECT_NE(nullptr, arcs.arcs);
    EXPECT_EQ(0u, arcs.count);
}

}  // namespace
