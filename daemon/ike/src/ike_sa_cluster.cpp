// The version-independent part of an IKE SA's cluster record: the fields
// the active node writes and the passive node reads back, the full record,
// the state-and-counters update, the peer address update and the lifetime
// update.
#include <string.h>

#include "ike/ike_alg.h"
#include "ike/ike_clock.h"
#include "ike/ike_host.h"
#include "ike/ike_log.h"
#include "ike/ike_sa.h"
#include "ike/ike_storage.h"
#include "journal/log_ids.h"

namespace {

// Turns an IKE SA into tagged fields for the cluster and such fields back into an SA. exportSa
// picks the groups of fields by backup type, and importSa runs the matching steps over one
// Importer, which reads integers and identities, gathers missing fields into a single warning and
// logs those malformed ones that fail an import. Tag numbers and integer widths are the contract
// between the two nodes, so a change on the writing side needs the same change on the reading
// side. The counters go through one table that both directions share.
enum : uint16_t {
    TAG_BACKUP_TYPE = 0x0001,
    TAG_EXPIRATION = 0x0002,
    TAG_VERSION = 0x8001,
    TAG_EXCHANGE = 0x8002,
    TAG_CONST_FLAGS = 0x8003,
    TAG_GOAL = 0x8004,
    TAG_STATE = 0x8005,
    TAG_CONDITIONS = 0x8006,
    TAG_FLAGS = 0x8007,
    TAG_VIDS = 0x8008,
    TAG_PEER = 0x8009,
    TAG_MY_AUTH = 0x800A,
    TAG_PEER_AUTH = 0x800B,
    TAG_PEER_SPI = 0x800D,
    TAG_LOCAL_IP = 0x800E,
    TAG_LOCAL_PORT = 0x800F,
    TAG_REMOTE_IP = 0x8010,
    TAG_REMOTE_PORT = 0x8011,
    TAG_REDIRECTED = 0x8012,
    TAG_MY_ID = 0x8013,
    TAG_PEER_ID = 0x8014,
    TAG_RULE = 0x8015,
    TAG_EXPIRE_TRAFFIC = 0x8016,
    TAG_EXPIRE_TIME = 0x8017,
    TAG_EXPIRE_CHILDREN = 0x8018,
    TAG_PREDECESSOR = 0x8019,
    TAG_SUCCESSOR = 0x801A,
    TAG_AGE = 0x801B,
    TAG_MY_EAP_ID = 0x801C,
    TAG_PEER_EAP_ID = 0x801D,
    TAG_MAX_SENT = 0x801E,
    TAG_EXPIRE_ENC = 0x801F,
    TAG_ORIGINAL_IP = 0x8064,
    TAG_ORIGINAL_PORT = 0x8065,
    TAG_CIPHER = 0x8080,
    TAG_INTEGRITY = 0x8081,
    TAG_PRF = 0x8082,
    TAG_DH = 0x8083,
    TAG_PROVIDER = 0x8096,
    // The same number as the last row of kCounters: exportSa writes this counter through the table
    // and importAddressChange reads it back by this name, so the two must stay equal.
    TAG_ADDRESS_CHANGES = 0x8111,
    TAG_ID_TYPE = 0x0800,  // added to an identity's data tag
};

// The counter rows: tag, name written, name reported when absent or
// malformed (empty for the second of a pair), the statistics word.
struct CounterRow {
    uint16_t tag;
    // True for an eight-byte counter, false for a four-byte one. It must agree with the field at
    // `offset`, because statAt and setStat copy that many bytes without looking at the field's
    // type.
    bool wide;
    const char* name;
    const char* errorName;
    size_t offset;
};
#define STAT(field) offsetof(IkeSaStats, field)
// The order carries meaning: the halves of a pair stand next to each other, the pairs come before
// the single counters, and the address-change row stays last because exportSa picks it by
// position. Of the 20 rows, importProgress takes 0 to 15 two at a time and 16 to 19 singly.
const CounterRow kCounters[] = {
    {0x8100, true, "Bytes[0]", "Bytes", STAT(bytesSent)},
    {0x8101, true, "Bytes[1]", "", STAT(bytesReceived)},
    {0x8102, true, "Encrypted Bytes[0]", "Encrypted Bytes", STAT(encBytesSent)},
    {0x8103, true, "Encrypted Bytes[1]", "", STAT(encBytesReceived)},
    {0x8104, false, "Messages[0]", "Messages", STAT(messagesSent)},
    {0x8105, false, "Messages[1]", "", STAT(messagesReceived)},
    {0x8112, false, "Encrypted Messages[0]", "Encrypted Messages", STAT(encMessagesSent)},
    {0x8113, false, "Encrypted Messages[1]", "", STAT(encMessagesReceived)},
    {0x8106, false, "Message Fragments[0]", "Message Fragments", STAT(fragmentsSent)},
    {0x8107, false, "Message Fragments[1]", "", STAT(fragmentsReceived)},
    {0x8108, false, "Exchanges[0]", "Exchanges", STAT(exchangesInitiated)},
    {0x8109, false, "Exchanges[1]", "", STAT(exchangesResponded)},
    {0x810A, false, "Unsuccessfull Exchanges[0]", "Unsuccessfull Exchanges", STAT(failedInitiated)},
    {0x810B, false, "Unsuccessfull Exchanges[1]", "", STAT(failedResponded)},
    {0x810C, false, "IPsec Exchanges[0]", "IPsec Exchanges", STAT(ipsecInitiated)},
    {0x810D, false, "IPsec Exchanges[1]", "", STAT(ipsecResponded)},
    {0x810E, false, "Messages retransmitted", "Messages retransmitted", STAT(retransmitted)},
    {0x810F, false, "Old messages received", "Old messages received", STAT(oldReceived)},
    {0x8110, false, "Invalid messages received", "Invalid messages received", STAT(invalidReceived)},
    {0x8111, false, "Peer Address changed", "Peer Address changed", STAT(addressChanges)},
};
#undef STAT
// The first eight rows are four pairs (sent, received); so are rows 8 to 15.
constexpr size_t kPairedRows = 16;

// Reads the counter at its byte offset. A four-byte counter is widened to 64 bits so that
// importProgress can compare both widths alike.
uint64_t statAt(const IkeSaStats& s, const CounterRow& row) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&s) + row.offset;
    if (row.wide) {
        uint64_t v;
        memcpy(&v, p, 8);
        return v;
    }
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Counterpart of statAt. Narrowing to 32 bits loses nothing here, since importProgress reads the
// narrow rows into a uint32_t first.
void setStat(IkeSaStats& s, const CounterRow& row, uint64_t value) {
    uint8_t* p = reinterpret_cast<uint8_t*>(&s) + row.offset;
    if (row.wide) {
        memcpy(p, &value, 8);
    } else {
        const uint32_t v = (uint32_t)value;
        memcpy(p, &v, 4);
    }
}

void writeCounter(IkeSaStorageExport& out, const IkeSaStats& s, const CounterRow& row) {
    if (row.wide)
        out.setUint(row.tag, statAt(s, row), row.name);
    else
        out.setUint(row.tag, (uint32_t)statAt(s, row), row.name);
}

// An identity takes two fields: its type under the tag plus 0x0800 and its bytes under the tag
// itself, so 0x8013 has its type at 0x8813. Importer::identity relies on the same sum, and a new
// tag must not land on one of these derived numbers.
void writeIdentity(IkeSaStorageExport& out, uint16_t tag, const IkeId& id, const char* name) {
    out.setUint((uint16_t)(tag + TAG_ID_TYPE), (uint16_t)id.type(), nullptr);
    out.setData(tag, id.data(), id.length(), name);
}

}  // namespace

// One import: reads fields by tag and width, notes the absent ones.
class IkeSa::Importer {
public:
    Importer(IkeSa& sa, IkeSaStorageImport& in) : sa_(sa), in_(in) {}

    // ABSENT and MALFORMED both leave the caller's value as it was, but they are handled apart: an
    // absent field is noted and the reading goes on, while a malformed one ends the import.
    enum Result { ABSENT, PRESENT, MALFORMED };

    template <typename T>
    Result read(uint16_t tag, T& value, const char* missingName) {
        uint32_t error = 0;
        // Read into a temporary and copied at the end, so a member passed in by reference keeps
        // its old content unless the field is whole. T follows from that member, so its width has
        // to match the cast in exportSa.
        T v{};
        if (!in_.getUint(tag, v, error)) {
            absent(missingName);
            return ABSENT;
        }
        if (error != 0) return MALFORMED;
        value = v;
        return PRESENT;
    }
    void absent(const char* name) {
        sa_.noField(name);
        missing = true;
    }
    // A malformed field of the identity part or the lifetime update.
    bool fail(const char* errorName) {
        // For the cipher the text reads "Invalid sync message (invalid field <Cipher>)". The
        // result is false so that a reader can log and leave in one statement, `return
        // im.fail(...)`.
        std::string text = "Invalid sync message (invalid field <";
        text += errorName;
        text += ">)";
        failed(text.c_str());
        return false;
    }
    // Before its rule is known a restored SA has no log level of its own:
    // the engine's logger speaks for it.
    void failed(const char* text) {
        if (sa_.logger.level > 0)
            sa_.logger.logEvent(sa_.logIdent(), IKE_ARG_STR, LOG_MSG_IKE_SA_SYNCHRONIZATION_FAILED, text);
        else if (ikeLogger->level > 0)
            ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_STR, LOG_MSG_IKE_SA_SYNCHRONIZATION_FAILED, text);
    }
    // An identity: type and bytes; taken only when both are present.
    bool identity(uint16_t tag, IkeId& id, const char* name) {
        uint16_t type = 0;
        // An absent type does not end the call at once: the bytes are still looked up so that
        // their absence is noted too. With either half missing the SA keeps the identity it had.
        const Result r = read((uint16_t)(tag + TAG_ID_TYPE), type, name);
        if (r == MALFORMED) return fail(name);
        uint32_t length = 0;
        const uint8_t* data = in_.getData(tag, length);
        if (data == nullptr) {
            absent(name);
            return true;
        }
        // IkeId::set is given a 16-bit length, so a longer field is refused before the cast; 65536
        // bytes would otherwise be passed as 0.
        if (length > 0xFFFF) return fail(name);
        if (r != PRESENT) return true;
        if (length == 0 && type == 0)
            id.clear();  // no identity (its reference stays 0)
        else
            id.set((IkeIdentityType)type, data, (uint16_t)length);
        return true;
    }
    // Ends the import: the warning when fields were missing.
    bool done() {
        // Missing fields alone do not fail an import. They cost one warning, and the result is
        // true either way, so the readers can end with `return im.done()`.
        if (missing && sa_.logger.level > 0)
            sa_.logger.logEvent(sa_.logIdent(), 0, LOG_MSG_IKE_INCOMPLETE_IKE_SA_SYNCHRONIZATION);
        return true;
    }

    bool missing = false;

private:
    IkeSa& sa_;
    IkeSaStorageImport& in_;
};

// Type 1 is the full record, 129 the state and counters, 130 the peer address and 131 the
// lifetime; a full record also carries the 129 part. Another type yields just the backup type
// field. False comes only from a rule that cannot be saved, and `out` already holds the first
// fields by then.
bool IkeSa::exportSa(unsigned short backupType, IkeSaStorageExport& out) {
    out.setUint(TAG_BACKUP_TYPE, (uint16_t)backupType, "Backup type");
    if (backupType == 1) {
        const time_t expiry = expiryTime();
        out.setUint(TAG_EXPIRATION, (uint32_t)expiry, "SA Expiration time");
        // An age travels instead of a point in time, so the two nodes' clocks need not agree. An
        // SA created at 1000 and exported at 1600 sends 600; a reader whose clock shows 5600 sets
        // 5000.
        out.setUint(TAG_AGE, (uint32_t)(ikeNow() - creationTime), "Creation time");
        IkeData<28> rule;
        if (!ikeHost().lpSaveIkeRule(rule, ikeRule)) return false;
        out.setData(TAG_RULE, rule.data(), rule.size(), "IKE Rule");
        out.setUint(TAG_VERSION, (uint8_t)version, "IKE Version");
        out.setUint(TAG_EXCHANGE, (uint8_t)exchangeType, "Exchange");
        out.setUint(TAG_CONST_FLAGS, (uint16_t)constFlags, "Constant flags");
        out.setUint(TAG_GOAL, (uint8_t)goal, "Goal");
        out.setData(TAG_CONDITIONS, conditions, sizeof conditions, "Conditions");
        out.setUint(TAG_VIDS, (uint32_t)vids, "VIDs");
        out.setUint(TAG_PEER, (uint32_t)peerVendors, "Peer");
        out.setUint(TAG_MY_AUTH, (uint32_t)myAuth, "Auth Method[0]");
        out.setUint(TAG_PEER_AUTH, (uint32_t)peerAuth, "Auth Method[1]");
        out.setUint(TAG_PEER_SPI, (uint64_t)getPeerSpi(), "Peer SPI");
        const IkeIpPort current = getRemote();
        out.setUint(TAG_LOCAL_IP, (uint32_t)local.address, "Local IP & Port");
        out.setUint(TAG_LOCAL_PORT, (uint16_t)local.port, "Local IP & Port");
        out.setUint(TAG_REMOTE_IP, (uint32_t)current.address, "Remote IP & Port");
        out.setUint(TAG_REMOTE_PORT, (uint16_t)current.port, "Remote IP & Port");
        out.setUint(TAG_REDIRECTED, (uint32_t)redirectIp, "Redirected From IP");
        writeIdentity(out, TAG_MY_ID, myIdent, "My ID");
        writeIdentity(out, TAG_PEER_ID, peerIdent, "Peer ID");
        out.setUint(TAG_EXPIRE_TRAFFIC, (uint64_t)expireTraffic, "Expire traffic");
        out.setUint(TAG_EXPIRE_TIME, (uint32_t)expireTime, "Expire time");
        out.setUint(TAG_EXPIRE_CHILDREN, (uint32_t)expireChildren, "Expire children");
        out.setUint(TAG_EXPIRE_ENC, (uint32_t)expireEncMessages, "Expire enc messages");
        out.setUint(TAG_PREDECESSOR, (uint64_t)predecessor, "Predecessor");
        out.setUint(TAG_SUCCESSOR, (uint64_t)successor, "Successor");
        writeIdentity(out, TAG_MY_EAP_ID, myEapIdent, "My EAP ID");
        writeIdentity(out, TAG_PEER_EAP_ID, peerEapIdent, "Peer EAP ID");
        out.setUint(TAG_MAX_SENT, (uint32_t)maxSentMsgLen, "Max Sent Msg Len");
        // The address the table has this SA indexed under, which stays when `remote` moves. An SA
        // that is dead or not indexed gives its current address instead. importNegotiated hands
        // the value back through `original`.
        IkeIpPort original;
        {
            Lock lock(*this);
            original = !ikeSaAlive(state) ? remote : (indexed ? indexedRemote : remote);
        }
        out.setUint(TAG_ORIGINAL_IP, (uint32_t)original.address, "Original Remote IP & Port");
        out.setUint(TAG_ORIGINAL_PORT, (uint16_t)original.port, "Original Remote IP & Port");
        const IkeCrypto* c = crypto();
        out.setUint(TAG_CIPHER, (uint32_t)(c != nullptr ? c->cipher : 0), "Cipher");
        out.setUint(TAG_INTEGRITY, (uint32_t)(c != nullptr ? c->integrity : 0), "Integrity (Hash/MAC)");
        out.setUint(TAG_PRF, (uint32_t)(c != nullptr ? c->prf : 0), "PRF");
        out.setUint(TAG_DH, (uint32_t)(c != nullptr ? c->dhGroup : 0), "DH");
        out.setUint(TAG_PROVIDER, (uint32_t)(c != nullptr ? c->provider : 0), "Provider");
    }
    if (backupType == 1 || backupType == 129) {
        // State, flags and counters are copied under one lock so that they describe the same
        // moment; the record is written from the copies after the lock is gone.
        IkeSaStats s;
        uint8_t st;
        uint32_t f;
        {
            Lock lock(*this);
            st = state;
            f = flags;
            s = stats;
        }
        out.setUint(TAG_STATE, (uint8_t)st, "State");
        out.setUint(TAG_FLAGS, (uint32_t)f, "Flags");
        for (const CounterRow& row : kCounters) writeCounter(out, s, row);
    } else if (backupType == 130) {
        IkeSaStats s;
        IkeIpPort current;
        {
            Lock lock(*this);
            s = stats;
            current = remote;
        }
        // The last row of the table, the count of address changes. importAddressChange compares it
        // with its own count to tell a newer address from an older one.
        writeCounter(out, s, kCounters[sizeof kCounters / sizeof kCounters[0] - 1]);
        out.setUint(TAG_REMOTE_IP, (uint32_t)current.address, "Remote IP & Port");
        out.setUint(TAG_REMOTE_PORT, (uint16_t)current.port, "Remote IP & Port");
    } else if (backupType == 131) {
        out.setUint(TAG_FLAGS, (uint32_t)getFlags(), "Flags");
        out.setUint(TAG_EXPIRE_TIME, (uint32_t)expireTime, "Expire time");
        out.setUint(TAG_EXPIRE_TRAFFIC, (uint64_t)expireTraffic, "Expire traffic");
    }
    return true;
}

// The caller names the backup type; the one inside the record is not looked at here. The SA's lock
// is held for the whole import. A full record runs its steps in a fixed order, the rule first, and
// stops at the first that fails; fields taken before that stay in the SA.
bool IkeSa::importSa(unsigned short backupType, IkeSaStorageImport& in, IkeIpPort* original) {
    Lock lock(*this);
    Importer im(*this, in);
    if (backupType == 1 && !(importRule(im, in) && importNegotiated(im, in, original) && importAlgorithms(im)))
        return false;
    if (backupType == 1 || backupType == 129) return importProgress(im);
    if (backupType == 130) return importAddressChange(im);
    if (backupType == 131 && !importLifetime(im)) return false;
    return im.done();
}

// The whole record, first the rule: the SA's log level follows from it.
bool IkeSa::importRule(Importer& im, IkeSaStorageImport& in) {
    uint32_t length = 0;
    const uint8_t* bytes = in.getData(TAG_RULE, length);
    IKE_RULE_ID rule = IKE_RULE_ID_INVALID;
    if (bytes == nullptr || length == 0 || !ikeHost().lpRestoreIkeRule(bytes, length, rule)) {
        im.failed("Cannot find corresponding Rule, possible policy mismatch");
        return im.fail("IKE Rule");
    }
    ikeRule = rule;
    logger.level = ikeHost().lpGetLogLevel(ikeRule);
    return true;
}

// The whole record: times, negotiated conditions, SPIs, addresses,
// identities, limits and the SAs it links; the original remote address to
// `original`.
bool IkeSa::importNegotiated(Importer& im, IkeSaStorageImport& in, IkeIpPort* original) {
    using R = Importer::Result;
    uint32_t age = 0;
    switch (im.read(TAG_AGE, age, "Creation time")) {
        case R::PRESENT: creationTime = ikeNow() - (time_t)age; break;
        case R::MALFORMED: return im.fail("Creation time");
        case R::ABSENT: break;
    }
    if (im.read(TAG_GOAL, goal, "Goal") == R::MALFORMED) return im.fail("Goal");
    uint32_t length = 0;
    const uint8_t* cond = in.getData(TAG_CONDITIONS, length);
    if (cond == nullptr) {
        im.absent("Conditions");
    } else {
        // A block longer than ours is refused, as it would not fit; a shorter one is accepted and
        // the memset zeroes the rest, so no old bytes stay behind it.
        if (length > sizeof conditions) return im.fail("Conditions");
        memset(conditions, 0, sizeof conditions);
        memcpy(conditions, cond, length);
    }
    if (im.read(TAG_VIDS, vids, "VIDs") == R::MALFORMED) return im.fail("VIDs");
    if (im.read(TAG_PEER, peerVendors, "Peer") == R::MALFORMED) return im.fail("Peer");
    switch (im.read(TAG_MY_AUTH, myAuth, "Auth Method")) {
        case R::MALFORMED: return im.fail("Auth Method");
        case R::PRESENT:
            if (im.read(TAG_PEER_AUTH, peerAuth, "Auth Method") == R::MALFORMED) return im.fail("");
            break;
        case R::ABSENT: break;
    }
    uint64_t spi = 0;
    switch (im.read(TAG_PEER_SPI, spi, "Peer SPI")) {
        case R::PRESENT:
            // A zero SPI is refused like a malformed one, because 0 stands for a peer SPI not
            // known yet: indexPeer files such an SA under its address instead.
            if (spi == 0) return im.fail("Peer SPI");
            peerSpi = spi;
            break;
        case R::MALFORMED: return im.fail("Peer SPI");
        case R::ABSENT: break;
    }
    if (im.read(TAG_LOCAL_IP, local.address, "Local IP & Port") == R::MALFORMED) return im.fail("Local IP & Port");
    if (im.read(TAG_LOCAL_PORT, local.port, "Local IP & Port") == R::MALFORMED) return im.fail("");
    if (im.read(TAG_REMOTE_IP, remote.address, "Remote IP & Port") == R::MALFORMED) return im.fail("Remote IP & Port");
    if (im.read(TAG_REMOTE_PORT, remote.port, "Remote IP & Port") == R::MALFORMED) return im.fail("");
    if (im.read(TAG_REDIRECTED, redirectIp, "Redirected From IP") == R::MALFORMED) return im.fail("Redirected From IP");
    if (!im.identity(TAG_MY_ID, myIdent, "My ID") || !im.identity(TAG_PEER_ID, peerIdent, "Peer ID")) return false;
    if (im.read(TAG_EXPIRE_TRAFFIC, expireTraffic, "Expire traffic") == R::MALFORMED) return im.fail("Expire traffic");
    if (im.read(TAG_EXPIRE_TIME, expireTime, "Expire time") == R::MALFORMED) return im.fail("Expire time");
    if (im.read(TAG_EXPIRE_CHILDREN, expireChildren, "Expire children") == R::MALFORMED)
        return im.fail("Expire children");
    if (im.read(TAG_EXPIRE_ENC, expireEncMessages, "Expire enc messages") == R::MALFORMED)
        return im.fail("Expire enc messages");
    if (im.read(TAG_PREDECESSOR, predecessor, "Predecessor") == R::MALFORMED) return im.fail("Predecessor");
    if (im.read(TAG_SUCCESSOR, successor, "Successor") == R::MALFORMED) return im.fail("Successor");
    if (!im.identity(TAG_MY_EAP_ID, myEapIdent, "My EAP ID") ||
        !im.identity(TAG_PEER_EAP_ID, peerEapIdent, "Peer EAP ID"))
        return false;
    if (im.read(TAG_MAX_SENT, maxSentMsgLen, "Max Sent Msg Len") == R::MALFORMED) return im.fail("Max Sent Msg Len");
    // Collected locally so that the caller's `original` changes only after both parts were read.
    // The caller may pass null if it has no use for the address.
    IkeIpPort orig;
    if (im.read(TAG_ORIGINAL_IP, orig.address, "Original Remote IP & Port") == R::MALFORMED)
        return im.fail("Original Remote IP & Port");
    if (im.read(TAG_ORIGINAL_PORT, orig.port, "Original Remote IP & Port") == R::MALFORMED) return im.fail("");
    if (original != nullptr) *original = orig;
    return true;
}

// The whole record: the negotiated algorithms into the version's keys.
bool IkeSa::importAlgorithms(Importer& im) {
    using R = Importer::Result;
    IkeCrypto* c = crypto();
    uint32_t words[5] = {0, 0, 0, 0, 0};
    const struct {
        uint16_t tag;
        const char* name;
    } algs[5] = {{TAG_CIPHER, "Cipher"},
                 {TAG_INTEGRITY, "Integrity (Hash/MAC)"},
                 {TAG_PRF, "PRF"},
                 {TAG_DH, "DH"},
                 {TAG_PROVIDER, "Provider"}};
    for (int i = 0; i < 5; ++i)
        if (im.read(algs[i].tag, words[i], algs[i].name) == R::MALFORMED) return im.fail(algs[i].name);
    // The words reach the keys only after all five were read and the cipher gave a block length,
    // so a failure leaves the keys untouched. The block length is derived here from the cipher,
    // not sent.
    const uint8_t blockLen = (uint8_t)ikeCryptoBlockLen(words[0]);
    if (blockLen == 0 || c == nullptr) return im.fail("Cipher");
    c->cipher = words[0];
    c->integrity = words[1];
    c->prf = words[2];
    c->dhGroup = words[3];
    c->provider = words[4];
    c->blockLen = blockLen;
    return true;
}

// The whole record and the state-and-counters update: a malformed field
// here ends the import with what was taken so far.
bool IkeSa::importProgress(Importer& im) {
    using R = Importer::Result;
    uint8_t st = 0;
    switch (im.read(TAG_STATE, st, "State")) {
        case R::MALFORMED: return im.done();
        case R::PRESENT:
            // Taken before the flags and counters are read, so the new state stands even if one of
            // those is malformed or lower than ours. The import returns true in these cases too.
            state = st;
            if (st <= IKE_STATE_USER_AUTH) return im.done();  // not established: no flags nor counters yet
            break;
        case R::ABSENT: break;
    }
    if (im.read(TAG_FLAGS, flags, "Flags") == R::MALFORMED) return im.done();
    // Gathers the counters apart from ours, so that a malformed or falling one leaves `stats` as
    // it was. At the end it replaces `stats` whole: a counter absent from the record then has the
    // fresh block's value, not ours.
    IkeSaStats block;
    const size_t rows = sizeof kCounters / sizeof kCounters[0];
    // A pair is read first element first; without the first the second
    // is not read, and only a whole pair is compared with ours.
    for (size_t i = 0; i < rows;) {
        // Pairs up to row 15, then singles; `i` moves by the same number, so row 16 is never taken
        // for half of a pair.
        const size_t n = i < kPairedRows ? 2 : 1;
        uint64_t values[2] = {0, 0};
        size_t got = 0;
        for (; got < n; ++got) {
            const CounterRow& row = kCounters[i + got];
            R r;
            if (row.wide) {
                r = im.read(row.tag, values[got], kCounters[i].errorName);
            } else {
                uint32_t v = 0;
                r = im.read(row.tag, v, kCounters[i].errorName);
                values[got] = v;
            }
            if (r == R::MALFORMED) return im.done();
            if (r == R::ABSENT) break;
        }
        // One value below ours rejects the whole block. With 40 and 38 messages here, a record
        // with 41 and 37 is dropped although the first number rose; equal values pass.
        if (got == n)
            for (size_t k = 0; k < n; ++k)
                if (values[k] < statAt(stats, kCounters[i + k])) return im.done();  // going back: keep ours
        for (size_t k = 0; k < got; ++k) setStat(block, kCounters[i + k], values[k]);
        i += n;
    }
    stats = block;
    return im.done();
}

// The peer address update, taken only when it is newer than ours.
bool IkeSa::importAddressChange(Importer& im) {
    using R = Importer::Result;
    uint32_t changes = 0;
    const R r = im.read(TAG_ADDRESS_CHANGES, changes, "Peer Address changed");
    if (r == R::MALFORMED) return im.done();
    // With a count of 3 here, an update carrying 3 or less is ignored and one carrying 4 is taken.
    // An update without the count is taken too, and ours then restarts at 0.
    if (r == R::PRESENT && changes <= stats.addressChanges) return im.done();
    if (im.read(TAG_REMOTE_IP, remote.address, "Remote IP & Port") == R::MALFORMED) return im.done();
    if (im.read(TAG_REMOTE_PORT, remote.port, "Remote IP & Port") == R::MALFORMED) return im.done();
    stats.addressChanges = r == R::PRESENT ? changes : 0;
    return im.done();
}

// The lifetime update.
bool IkeSa::importLifetime(Importer& im) {
    using R = Importer::Result;
    // Unlike the other two updates, this one fails on a malformed field and logs it. Fields read
    // before it keep their new values, and importSa adds the warning for absent ones after a true
    // result.
    if (im.read(TAG_FLAGS, flags, "Flags") == R::MALFORMED) return im.fail("Flags");
    if (im.read(TAG_EXPIRE_TIME, expireTime, "Expire time") == R::MALFORMED) return im.fail("Expire time");
    if (im.read(TAG_EXPIRE_TRAFFIC, expireTraffic, "Expire traffic") == R::MALFORMED) return im.fail("Expire traffic");
    return true;
}
