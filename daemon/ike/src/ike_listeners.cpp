// The IKE bridge modules 2 and 16.
#include "ike/ike_listeners.h"

#include <arpa/inet.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "hexcodec.h"
#include "ike/ike_alg.h"
#include "ike/ike_host.h"
#include "ike/ike_init.h"
#include "ike/ike_interface.h"
#include "ike/ike_log.h"
#include "ike/ike_ops.h"
#include "ike/ike_sa_info.h"
#include "ike/ike_sa_list.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_queries.h"

IkeCommandListener* ikeCommandListener = nullptr;
IkeSnmpListener* ikeSnmpListener = nullptr;

using Guard = std::lock_guard<std::recursive_mutex>;

// ---- helpers ----

void writeIkeInfo(const IkeInfo& info, CommandStreamOut& out) {
    for (uint32_t w : info.w) out << w;
}

void writeIkeSaInfo(const IkeSaInfo& i, CommandStreamOut& out) {
    out << i.role << i.major << i.minor << i.goal << i.state << i.peerType << i.exchangeType << i.startTime;
    // The initiator's SPI (the IKEv1 cookie) first on either side, so both
    // ends of one SA show the same pair.
    const bool responder = i.role == IKE_ROLE_RESPONDER;
    out << i.peerIdRef << (responder ? i.peerSpi : i.mySpi) << (responder ? i.mySpi : i.peerSpi);
    out << i.localAddress << i.localPort << i.remoteAddress << i.remotePort;
    out << i.mySigAlg << i.peerSigAlg << i.myAuthClass << i.peerAuthClass << i.myAuthDetail << i.peerAuthDetail;
    out << i.natt << i.redirectIp << i.stateFlags << i.features;
    out << i.cipher << i.hash << i.integrity << i.prf << i.dhGroup;
    out << i.ikeRule << i.logLevel << i.expiry << i.expireTraffic << i.expireChildren << i.expireEncMessages;
}

void writeIkeSaStats(const IkeSaStats& s, CommandStreamOut& out) {
    out << s.bytesSent << s.bytesReceived << s.encBytesSent << s.encBytesReceived;
    out << s.messagesSent << s.messagesReceived << s.encMessagesSent << s.encMessagesReceived;
    out << s.fragmentsSent << s.fragmentsReceived << s.exchangesInitiated << s.exchangesResponded;
    out << s.failedInitiated << s.failedResponded << s.ipsecInitiated << s.ipsecResponded;
    out << s.retransmitted << s.oldReceived << s.invalidReceived << s.addressChanges;
}

void GetIke(IkeExchangeType type, IkeRole role, int kind, std::string& out) {
    unsigned base;
    switch (kind) {
        case 0: base = IKE_STAT_RUNNING; break;
        case 1: base = IKE_STAT_FAILED_EXCHANGES; break;
        case 2: base = IKE_STAT_STARTED; break;
        default: return;
    }
    IkeInfo info;
    IkeGetInfo(info);
    const uint32_t value = info.w[base + (unsigned)type * 2 + (unsigned)role];
    out.assign(reinterpret_cast<const char*>(&value), sizeof value);
}

void Uint64ToStr(uint64_t value, std::string& out) { out = hexcodec::encode(&value, sizeof value); }

namespace {

std::string printed(const IkeId& id) {
    IkeLogBuffer text(3);
    id.print(text);
    return text.text();
}

}  // namespace

void algnameWrap(CommandStreamOut& out, const char* (*name)(uint32_t, const char*), uint32_t id) {
    std::string text;
    algnameWrap(text, name, id);
    out << text;
}

void algnameWrapCP(CommandStreamOut& out, uint32_t id, int kind) {
    std::string name;
    ikeHost().policyAlgName(id, kind, name);
    out << name;
}

void writeIkeSaRecord(IkeSaInfoAccess& access, std::string& out) {
    const IkeSaInfo& info = access.info();
    CommandStreamOut s(out);
    writeIkeSaInfo(info, s);
    writeIkeSaStats(access.statistics(), s);
    const bool myEap = info.myAuthClass == 1, peerEap = info.peerAuthClass == 1;
    s << (myEap ? printed(access.eapid(IKE_SIDE_OWN)) : std::string());
    s << printed(access.id(IKE_SIDE_OWN));
    s << (peerEap ? printed(access.eapid(IKE_SIDE_PEER)) : std::string());
    s << printed(access.id(IKE_SIDE_PEER));
    std::string rule;
    ikeHost().policyIkeRuleName(IKE_RULE_ID(info.ikeRule), rule);
    s << rule;
    s << algKeyLen(info.cipher);
    algnameWrap(s, algnameCipher, info.cipher);
    algnameWrapCP(s, info.cipher, LPCFG::ALG_CIPHER);
    if (info.hash != 0) {
        algnameWrap(s, algnameHash, info.hash);
        algnameWrapCP(s, info.hash, LPCFG::ALG_HASH);
    } else {
        s << std::string() << std::string();
    }
    algnameWrap(s, algnameDh, info.dhGroup);
    algnameWrapCP(s, info.dhGroup, LPCFG::ALG_GENKEY);
    if (info.integrity != 0) {
        algnameWrap(s, algnameIntegrity, info.integrity);
        algnameWrapCP(s, info.integrity, LPCFG::ALG_HASH);
    } else {
        s << std::string() << std::string();
    }
    algnameWrap(s, algnamePrf, info.prf);
    algnameWrapCP(s, info.prf, LPCFG::ALG_GENKEY);
}

// ---- module 2 ----

namespace {
enum : long {
    CMD_INFO = 5,
    CMD_DELETE = 7,
    CMD_CLEAR = 8,
    CMD_CHANGES = 9,
    CMD_SA_RECORD = 11,
    CMD_REKEY = 16,
};
}  // namespace

// Off the bridge before the maps go: once it returns no command runs.
IkeCommandListener::~IkeCommandListener() { Unregister(); }

bool IkeCommandListener::ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) {
    CommandStreamIn reader(in);
    CommandStreamOut writer(out);
    switch (command) {
        case CMD_INFO: {
            IkeInfo info;
            IkeGetInfo(info);
            writeIkeInfo(info, writer);
            return true;
        }
        case CMD_DELETE: {
            if (!_BridgeServerSide_AuthSession(session, MODULE, command)) return false;
            uint64_t ref;
            reader >> ref;
            return IkeDeleteIkeSa(ref);
        }
        case CMD_CLEAR: {
            if (!_BridgeServerSide_AuthSession(session, MODULE, command)) return false;
            uint8_t keepPmp;
            reader >> keepPmp;
            // Refused only while a clear runs, which clears them too.
            (void)IkeClear(keepPmp == 1 ? IKE_CLEAR_KEEP_PMP : IKE_CLEAR_ALL, nullptr, IKE_RULE_ID_INVALID);
            return true;
        }
        case CMD_CHANGES: return changeList(session, out);
        case CMD_SA_RECORD: {
            uint64_t ref;
            reader >> ref;
            return saRecord(ref, out);
        }
        case CMD_REKEY: {
            if (!_BridgeServerSide_AuthSession(session, MODULE, command)) return false;
            uint64_t ref;
            reader >> ref;
            return IkeRekeyIkeSa(ref);
        }
        default: return false;
    }
}

bool IkeCommandListener::changeList(BridgeSession& session, std::string& out) {
    CommandStreamOut writer(out);
    {
        Guard lock(mutex_);
        if (ike_gui_session_t* record = sessions_.Get(&session)) {
            writer << record->created << record->deleted;
            record->created.clear();
            record->deleted.clear();
            return true;
        }
        // The first listing: the record is stored before the snapshot is
        // taken, so an SA created or deleted meanwhile reaches the record.
        sessions_.Set(&session, new ike_gui_session_t);
    }
    std::vector<uint64_t> snapshot;
    IkeGetSaList(snapshot);
    Guard lock(mutex_);
    ike_gui_session_t* record = sessions_.Get(&session);
    if (record == nullptr) {  // the session closed meanwhile
        writer << snapshot << std::vector<uint64_t>();
        return true;
    }
    // Creations the snapshot already shows are not sent again; a deletion
    // of an SA in the snapshot is still news for the next listing, but one
    // of an SA that came and went before the snapshot is not.
    std::vector<uint64_t> created, deleted;
    const std::vector<uint64_t> createdBefore = record->created;
    for (uint64_t ref : record->created)
        if (!std::binary_search(snapshot.begin(), snapshot.end(), ref)) created.push_back(ref);
    for (uint64_t ref : record->deleted)
        if (std::binary_search(snapshot.begin(), snapshot.end(), ref) ||
            std::find(created.begin(), created.end(), ref) != created.end())
            deleted.push_back(ref);
    writer << snapshot << std::vector<uint64_t>();
    record->created = created;
    record->deleted = deleted;
    record->listed.insert(snapshot.begin(), snapshot.end());
    for (uint64_t ref : record->created) record->listed.erase(ref);
    for (uint64_t ref : record->deleted) record->listed.erase(ref);
    // Those whose notice came already are not waited for.
    for (uint64_t ref : createdBefore) record->listed.erase(ref);
    return true;
}

bool IkeCommandListener::saRecord(uint64_t ref, std::string& out) {
    {
        Guard lock(mutex_);
        auto& entry = pending_[ref];
        if (entry) {
            out = *entry;
            pending_.erase(ref);
            return true;
        }
    }
    // Outside the mutex: an idle SA answers at once on this thread.
    if (!IkeScheduleAccessSaInfo(ref, 0)) {
        Guard lock(mutex_);
        pending_.erase(ref);
        return false;
    }
    Guard lock(mutex_);
    auto it = pending_.find(ref);
    if (it != pending_.end() && it->second) {
        out = *it->second;
        pending_.erase(it);
    }
    // Otherwise an empty answer; the record waits for the next command 11.
    return true;
}

void IkeCommandListener::infoNewIkeSa(uint64_t ref) {
    Guard lock(mutex_);
    sessions_.ForEach(&ike_gui_session_t::add_created, ref);
}

void IkeCommandListener::infoGoneIkeSa(uint64_t ref) {
    Guard lock(mutex_);
    sessions_.ForEach(&ike_gui_session_t::add_deleted, ref);
    pending_.erase(ref);
}

void IkeCommandListener::infoAccessIkeSa(IkeSaInfoAccess& access) {
    const uint64_t ref = access.info().mySpi;
    std::string record;
    writeIkeSaRecord(access, record);
    Guard lock(mutex_);
    auto it = pending_.find(ref);
    if (it != pending_.end()) it->second.reset(new std::string(std::move(record)));
}

void IkeCommandListener::OnCloseSession(BridgeSession* session) {
    Guard lock(mutex_);
    sessions_.Erase(session);
    if (sessions_.Count() == 0) pending_.clear();
}

size_t IkeCommandListener::pendingRecords() const {
    Guard lock(mutex_);
    return pending_.size();
}

size_t IkeCommandListener::sessions() const {
    Guard lock(mutex_);
    return sessions_.Count();
}

// ---- module 16 ----

IkeSnmpListener::IkeSnmpListener() : RegisteredListener(MODULE), snapshotTime_(time(nullptr)) {
    IkeGetSaList(snapshot_);
}

IkeSnmpListener::~IkeSnmpListener() { Unregister(); }

bool IkeSnmpListener::ExecCommand(BridgeSession&, long command, const std::string& in, std::string& out) {
    if (command >= 19 && command <= 112) return counter(command, out);
    if (command >= 113 && command <= 170) return tableCell(command, in, out);
    return false;
}

namespace {

// The counter word of an SNMP counter command (19 to 112).
unsigned counterWord(long c) {
    auto running = [](unsigned e, unsigned r) { return IKE_STAT_RUNNING + e * 2 + r; };
    auto completed = [](unsigned e, unsigned r) { return IKE_STAT_STARTED + e * 2 + r; };
    auto failed = [](unsigned e, unsigned r) { return IKE_STAT_FAILED_EXCHANGES + e * 2 + r; };
    static const unsigned fixed31[] = {116 / 4, 132 / 4, 136 / 4, 156 / 4, 160 / 4};
    static const unsigned fixed56[] = {352 / 4, 364 / 4, 16 / 4, 20 / 4};
    static const unsigned fixed70[] = {120 / 4, 140 / 4, 144 / 4, 164 / 4, 168 / 4};
    if (c <= 20) return (unsigned)(8 + (c - 19) * 4) / 4;
    if (c <= 25) return running((unsigned)(c - 20), 0);
    if (c <= 30) return running((unsigned)(c - 25), 1);
    if (c <= 35) return fixed31[c - 31];
    if (c <= 40) return completed((unsigned)(c - 35), 0);
    if (c <= 45) return failed((unsigned)(c - 40), 0);
    if (c <= 50) return completed((unsigned)(c - 45), 1);
    if (c <= 55) return failed((unsigned)(c - 50), 1);
    if (c <= 59) return fixed56[c - 56];
    if (c <= 64) return running((unsigned)(c - 54), 0);
    if (c <= 69) return running((unsigned)(c - 59), 1);
    if (c <= 74) return fixed70[c - 70];
    if (c <= 79) return completed((unsigned)(c - 69), 0);
    if (c <= 84) return failed((unsigned)(c - 74), 0);
    if (c <= 89) return completed((unsigned)(c - 79), 1);
    if (c <= 94) return failed((unsigned)(c - 84), 1);
    if (c == 95) return 356 / 4;
    return (unsigned)(368 + (c - 96) * 4) / 4;  // 96 to 112
}

// One cell's value: a number of 4 or 8 bytes, or a text. A walk answers
// tens of thousands of cells, so a number goes out with the row in one
// append rather than through a string of its own.
struct CellValue {
    char bytes[8];
    uint32_t size = 0;
    bool isText = false;
    std::string text;

    void word4(uint32_t v) {
        memcpy(bytes, &v, 4);
        size = 4;
    }
    void word8(uint64_t v) {
        memcpy(bytes, &v, 8);
        size = 8;
    }
    std::string& asText() {
        isText = true;
        return text;
    }
    void hex16(uint64_t v) { Uint64ToStr(v, asText()); }

    // The row index, the end flag 0 and the value with its u32 length.
    void answer(uint32_t row, std::string& out) const {
        const uint32_t length = isText ? (uint32_t)text.size() : size;
        char cell[4 + 1 + 4 + sizeof bytes];
        memcpy(cell, &row, 4);
        cell[4] = 0;
        memcpy(cell + 5, &length, 4);
        if (!isText) {
            memcpy(cell + 9, bytes, size);
            out.append(cell, 9 + size);
            return;
        }
        out.append(cell, 9);
        out.append(text);
    }
};

// What a table column (115 to 170) shows: one field of the SA's
// information or statistics, and how it goes out. A column asks the SA
// for that field alone.
enum class Cell : uint8_t { kWord4, kWord8, kRef, kAddress, kAlgorithm, kRule };
struct Column {
    Cell cell;
    bool stats;      // a field of the statistics block, else of the information
    uint8_t offset;  // the field's offset in its record
    const char* (*algorithm)(uint32_t, const char*) = nullptr;  // kAlgorithm: the name of the id
};
#define INFO_CELL(cell, field) \
    Column { Cell::cell, false, (uint8_t)offsetof(IkeSaInfo, field) }
#define ALGORITHM_CELL(field, name) \
    Column { Cell::kAlgorithm, false, (uint8_t)offsetof(IkeSaInfo, field), name }
#define STATS_CELL(cell, field) \
    Column { Cell::cell, true, (uint8_t)offsetof(IkeSaStats, field) }
const Column kColumns[] = {
    INFO_CELL(kWord4, role),  // 115
    INFO_CELL(kWord4, major),
    INFO_CELL(kWord4, minor),
    INFO_CELL(kWord4, goal),
    INFO_CELL(kWord4, state),
    INFO_CELL(kWord4, peerType),  // 120
    INFO_CELL(kWord4, exchangeType),
    INFO_CELL(kWord4, startTime),
    INFO_CELL(kRef, peerIdRef),
    INFO_CELL(kRef, mySpi),
    INFO_CELL(kRef, peerSpi),  // 125
    INFO_CELL(kAddress, localAddress),
    INFO_CELL(kAddress, remoteAddress),
    INFO_CELL(kWord4, localPort),
    INFO_CELL(kWord4, remotePort),
    INFO_CELL(kWord4, mySigAlg),  // 130
    INFO_CELL(kWord4, peerSigAlg),
    INFO_CELL(kWord4, myAuthClass),
    INFO_CELL(kWord4, peerAuthClass),
    INFO_CELL(kWord4, myAuthDetail),
    INFO_CELL(kWord4, peerAuthDetail),  // 135
    INFO_CELL(kWord4, natt),
    INFO_CELL(kWord4, redirectIp),
    INFO_CELL(kWord4, stateFlags),
    INFO_CELL(kWord4, features),
    ALGORITHM_CELL(cipher, algnameCipher),  // 140
    ALGORITHM_CELL(hash, algnameHash),
    ALGORITHM_CELL(integrity, algnameIntegrity),
    ALGORITHM_CELL(prf, algnamePrf),
    ALGORITHM_CELL(dhGroup, algnameDh),
    INFO_CELL(kRule, ikeRule),  // 145
    INFO_CELL(kWord4, logLevel),
    INFO_CELL(kWord4, expiry),
    INFO_CELL(kWord8, expireTraffic),
    INFO_CELL(kWord4, expireChildren),
    INFO_CELL(kWord4, expireEncMessages),  // 150
    STATS_CELL(kWord8, bytesSent),
    STATS_CELL(kWord8, bytesReceived),
    STATS_CELL(kWord8, encBytesSent),
    STATS_CELL(kWord8, encBytesReceived),
    STATS_CELL(kWord4, messagesSent),  // 155
    STATS_CELL(kWord4, messagesReceived),
    STATS_CELL(kWord4, encMessagesSent),
    STATS_CELL(kWord4, encMessagesReceived),
    STATS_CELL(kWord4, fragmentsSent),
    STATS_CELL(kWord4, fragmentsReceived),  // 160
    STATS_CELL(kWord4, exchangesInitiated),
    STATS_CELL(kWord4, exchangesResponded),
    STATS_CELL(kWord4, failedInitiated),
    STATS_CELL(kWord4, failedResponded),
    STATS_CELL(kWord4, ipsecInitiated),  // 165
    STATS_CELL(kWord4, ipsecResponded),
    STATS_CELL(kWord4, retransmitted),
    STATS_CELL(kWord4, oldReceived),
    STATS_CELL(kWord4, invalidReceived),
    STATS_CELL(kWord4, addressChanges),  // 170
};
#undef INFO_CELL
#undef ALGORITHM_CELL
#undef STATS_CELL
static_assert(sizeof kColumns / sizeof kColumns[0] == 170 - 115 + 1, "a row for every column");

}  // namespace

bool IkeSnmpListener::counter(long command, std::string& out) {
    IkeInfo info;
    IkeGetInfo(info);
    CommandStreamOut(out) << info.w[counterWord(command)];
    return true;
}

bool IkeSnmpListener::tableCell(long command, const std::string& in, std::string& out) {
    if (in.size() != 4) return false;
    uint32_t previous;
    memcpy(&previous, in.data(), 4);
    const uint32_t row = previous + 1;  // all bits set asks for row 0
    uint64_t ref = 0;
    IkeWalkHint hint;
    {
        Guard lock(mutex_);
        const time_t now = time(nullptr);
        if ((double)(now - snapshotTime_) > kSnapshotAge) {  // difftime of integral times, without the call
            snapshot_.clear();
            IkeGetSaList(snapshot_);
            snapshotTime_ = now;
        }
        if (row < snapshot_.size()) ref = snapshot_[row];
        // A walk asks the next rows next: the keys of the SA two rows on,
        // the SA four rows on and the slot of the one eight rows on start
        // coming from memory while this row is served (a hint nearer than
        // that arrives too late).
        if ((size_t)row + 2 < snapshot_.size()) hint.next = snapshot_[(size_t)row + 2];
        if ((size_t)row + 4 < snapshot_.size()) hint.soon = snapshot_[(size_t)row + 4];
        if ((size_t)row + 8 < snapshot_.size()) hint.later = snapshot_[(size_t)row + 8];
    }
    if (ref == 0) {
        CommandStreamOut(out) << (uint32_t)0 << (uint8_t)1;
        return true;
    }
    CellValue value;
    if (command == 113) {
        value.word4(row);
    } else if (command == 114) {
        value.hex16(ref);
    } else {
        const Column& column = kColumns[command - 115];
        IkeInfoPart part;
        part.words = column.stats ? 0 : ikeInfoWord(column.offset);
        part.stats = column.stats;
        IkeSaLimitedInfo record;
        char* field = (column.stats ? reinterpret_cast<char*>(&record.stats) : reinterpret_cast<char*>(&record.info)) +
                      column.offset;
        // Read as 0 when the SA reports no state (its read leaves the field).
        memset(field, 0, column.cell == Cell::kWord8 || column.cell == Cell::kRef ? 8 : 4);
        if (!IkeAccessSaInfoPart(ref, part, record, hint)) return false;
        uint32_t w;
        memcpy(&w, field, 4);
        switch (column.cell) {
            case Cell::kWord4: value.word4(w); break;
            case Cell::kWord8: {
                uint64_t d;
                memcpy(&d, field, 8);
                value.word8(d);
                break;
            }
            case Cell::kRef: {
                uint64_t d;
                memcpy(&d, field, 8);
                value.hex16(d);
                break;
            }
            case Cell::kAddress: value.word4(htonl(w)); break;
            case Cell::kAlgorithm: algnameWrap(value.asText(), column.algorithm, w); break;
            case Cell::kRule: ikeHost().policyIkeRuleName(IKE_RULE_ID(w), value.asText()); break;
        }
    }
    value.answer(row, out);
    return true;
}
