// GET and GETNEXT over the command bridge. A scalar is one command with an
// empty payload; a column is walked row by row, the listener choosing its
// row indices and signalling the end of its table in each reply.
#include "snmp/mibhook.h"

#include <cstring>
#include <iterator>
#include <string>

#include "cmdlink/client.h"

namespace {

const char kSessionName[] = "SNMP monitor";
// Asks a table listener for its first row.
const uint32_t kBeforeFirstRow = 0xFFFFFFFFu;

// A column's reply: next row index (4), end flag (1), then, unless the flag
// says the column ended, the value's length (4) and its bytes.
enum : size_t { kIndexAt = 0, kFlagAt = 4, kLengthAt = 5, kValueAt = 9 };
enum : uint8_t { kColumnEnded = 1 };

struct ColumnReply {
    uint32_t next = 0;
    bool ended = false;
    std::string value;
};

uint32_t loadU32(const std::string& bytes, size_t at) {
    uint32_t value;
    memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// False when the reply is shorter than its fields say (the bridge
// encoding's stream error); nothing past the reply is read.
bool parseColumnReply(const std::string& reply, ColumnReply& out) {
    if (reply.size() < kLengthAt) return false;
    out.next = loadU32(reply, kIndexAt);
    out.ended = static_cast<uint8_t>(reply[kFlagAt]) == kColumnEnded;
    if (out.ended) return true;
    if (reply.size() < kValueAt) return false;
    uint64_t length = loadU32(reply, kLengthAt);
    if (length > reply.size() - kValueAt) return false;
    out.value.assign(reply, kValueAt, static_cast<size_t>(length));
    return true;
}

BridgeSession* openSession() { return CommandSender::Instance().OpenNewSession(kSessionName, RW_MODE_TIMEOUT); }
void closeSession(BridgeSession* session) { CommandSender::Instance().CloseSession(session); }
bool sessionHealthy(const BridgeSession* session) { return session->ErrorStateValue() == BridgeSession::ErrNone; }
bool sendCommand(BridgeSession* session, ModuleIdType module, long command, const void* payload, unsigned length,
                 std::string* reply) {
    return session->__SendCommand(module, command, payload, length, reply);
}

const mibhook_bridge_ops kCommandBridge = {openSession, closeSession, sessionHealthy, sendCommand};

}  // namespace

const mibhook_bridge_ops& mibhook_command_bridge() { return kCommandBridge; }

MIBhook::MIBhook(const mibhook_bridge_ops& bridge) : bridge_(bridge) { mibtable::AddObjectRows(*this); }

MIBhook::~MIBhook() {
    if (session_ != nullptr) bridge_.close(session_);
}

TIDnotion MIBhook::Hive() { return mibtable::Root(); }

BridgeSession* MIBhook::ValidateSession_(BridgeSession* current) {
    if (current != nullptr && bridge_.healthy(current)) return current;
    if (current != nullptr) bridge_.close(current);
    return bridge_.open();
}

int MIBhook::GetRow(const TMapString& row, TSnmpData& out) {
    session_ = ValidateSession_(session_);
    if (session_ == nullptr) return snmpstatus::Failure;
    std::string reply;
    if (!bridge_.send(session_, row.module(), row.command(), nullptr, 0, &reply)) return snmpstatus::Failure;
    return StreamToSnmpData(reply, row.valueType(), out);
}

int MIBhook::ProcessGET(const TIDnotion& oid, TSnmpData& out) {
    auto found = GetStringIter(oid);
    if (found == end() || !found->second->IsBaseEq(oid)) return snmpstatus::NoSuchObject;
    return GetRow(*found->second, out);
}

int MIBhook::ProcessGET_NEXT(TIDnotion& oid, TSnmpData& out) { return NextAmong(begin(), end(), oid, out); }

int MIBhook::ProcessGET_NEXT(TIDnotion& oid, TSnmpData& out, const TIDnotion& from, const TIDnotion& to) {
    return NextAmong(rows().lower_bound(from), rows().lower_bound(to), oid, out);
}

bool MIBhook::Before(Row row, Row last) const { return row != end() && (last == end() || row->first < last->first); }

int MIBhook::NextAmong(Row first, Row last, TIDnotion& oid, TSnmpData& out) {
    if (!Before(first, last)) return snmpstatus::NoSuchObject;
    Row current = GetStringIter(oid);
    // Every object of a row lies after the row's identifier, so a request
    // before the first row starts there.
    if (current == end() || current->first < first->first) return FirstFrom(first, last, oid, out);
    const TMapString& row = *current->second;
    if (!row.isColumn() || !row.IsBaseEq(oid)) return FirstFrom(std::next(current), last, oid, out);
    // Under a column the arc below it names the row the request lies in or
    // after, however many arcs follow: the answer is the next row after it.
    if (oid.size() == row.size()) return NextInColumns(current, last, oid, kBeforeFirstRow, out);
    uint32_t start = oid[row.size()];
    // No row can follow the greatest index: asking the listener with it
    // would ask for the first row again and answer below the request.
    if (start == kBeforeFirstRow) return FirstFrom(std::next(current), last, oid, out);
    return NextInColumns(current, last, oid, start, out);
}

int MIBhook::FirstFrom(Row row, Row last, TIDnotion& oid, TSnmpData& out) {
    if (!Before(row, last)) return snmpstatus::NoSuchObject;
    if (row->second->isColumn()) return NextInColumns(row, last, oid, kBeforeFirstRow, out);
    oid = *row->second;
    return GetRow(*row->second, out);
}

int MIBhook::NextInColumns(Row column, Row last, TIDnotion& oid, uint32_t start, TSnmpData& out) {
    const TMapString& row = *column->second;
    session_ = ValidateSession_(session_);
    if (session_ == nullptr) return snmpstatus::Failure;
    std::string reply;
    if (!bridge_.send(session_, row.module(), row.command(), &start, sizeof start, &reply)) return snmpstatus::Failure;
    ColumnReply parsed;
    if (!parseColumnReply(reply, parsed)) return snmpstatus::Failure;
    // A row index that does not rise would name a row at or below the
    // request, which stops a walk as surely as the greatest index does.
    if (parsed.ended || (start != kBeforeFirstRow && parsed.next <= start))
        return FirstFrom(std::next(column), last, oid, out);
    int status = StreamToSnmpData(parsed.value, row.valueType(), out);
    if (status != snmpstatus::Ok) return status;
    oid = row;
    oid.push_back(parsed.next);
    return snmpstatus::Ok;
}
