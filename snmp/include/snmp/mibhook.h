// The extension object: the OID map filled with every published row, the
// one bridge session it asks the daemon through, and the GET and GETNEXT
// queries the net-snmp handler runs for each request. Nothing is cached:
// every answer is fetched from the daemon when the request comes.
#pragma once

#include <cstdint>

#include "snmp/snmpdata.h"
#include "snmp/snmpmap.h"

#include "cmdlink/protocol.h"

class BridgeSession;

// The engine's bridge calls as one table: the daemon's command bridge in the
// module, a stand-in where replies are made up (the fuzz target).
struct mibhook_bridge_ops {
    // Connects as "SNMP monitor" with reads that time out; null when the
    // daemon cannot be reached.
    BridgeSession* (*open)();
    void (*close)(BridgeSession* session);
    // False once a read, a write or a read timeout has failed on the session.
    bool (*healthy)(const BridgeSession* session);
    // True with the reply when the daemon answered response code 0.
    bool (*send)(BridgeSession* session, ModuleIdType module, long command, const void* payload, unsigned length,
                 std::string* reply);
};
// The table over CommandSender and BridgeSession.
const mibhook_bridge_ops& mibhook_command_bridge();

class MIBhook : public TMapTbl {
public:
    // Fills the map with every row of the OID table; no session yet.
    explicit MIBhook(const mibhook_bridge_ops& bridge = mibhook_command_bridge());
    // Closes the session when there is one; the map then frees its rows.
    ~MIBhook() override;
    MIBhook(const MIBhook&) = delete;
    MIBhook& operator=(const MIBhook&) = delete;

    // 0 with the value in out; 36 when no row answers oid; 9 when there is
    // no session, the command failed or its reply does not decode.
    [[nodiscard]] int ProcessGET(const TIDnotion& oid, TSnmpData& out);
    // 0 with oid renamed to the next object after it and its value in out;
    // 36 past the last row; 9 as for GET or when a column's reply is too
    // short for its fields. A column's object is the column and one row index.
    [[nodiscard]] int ProcessGET_NEXT(TIDnotion& oid, TSnmpData& out);
    // The same among the rows from `from` up to (not including) `to` alone,
    // the part of the tree one agent registration covers: 36 when none of
    // them holds an object after oid, and no command goes to another row.
    [[nodiscard]] int ProcessGET_NEXT(TIDnotion& oid, TSnmpData& out, const TIDnotion& from, const TIDnotion& to);

    // The root every row lies under: 1.3.6.1.4.1 and the enterprise number.
    static TIDnotion Hive();

    // The session to use: current while its error state is 0, else closed
    // and replaced by a new one (null when the daemon cannot be reached).
    BridgeSession* ValidateSession_(BridgeSession* current);

private:
    using Row = TMAPStrings::const_iterator;

    // GET of one row found for oid.
    int GetRow(const TMapString& row, TSnmpData& out);
    // GETNEXT among the rows [first, last).
    int NextAmong(Row first, Row last, TIDnotion& oid, TSnmpData& out);
    // The first object of `row`, else of the rows after it before `last`:
    // a scalar's GET, a column's first row; 36 when there is none.
    int FirstFrom(Row row, Row last, TIDnotion& oid, TSnmpData& out);
    // The row of `column` after the row index `start` (all bits set: its
    // first row), named by the column and the listener's index; else on
    // from the row after the column.
    int NextInColumns(Row column, Row last, TIDnotion& oid, uint32_t start, TSnmpData& out);
    // True when row lies before last (end() being past every row).
    bool Before(Row row, Row last) const;

    const mibhook_bridge_ops& bridge_;
    BridgeSession* session_ = nullptr;
};
