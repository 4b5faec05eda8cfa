// The extension object: the OID map filled with every published row, the
// one bridge session it asks the daemon through, and the GET and GETNEXT
// queries the net-snmp handler runs for each request. Nothing is cached:
// every answer is fetched from the daemon when the request comes.
#pragma once

#include <cstdint>

#include "snmp/snmpdata.h"
#include "snmp/snmpmap.h"

class BridgeSession;

class MIBhook : public TMapTbl {
public:
    // Fills the map with every row of the OID table; no session yet.
    MIBhook();
    // Closes the session when there is one; the map then frees its rows.
    ~MIBhook() override;
    MIBhook(const MIBhook&) = delete;
    MIBhook& operator=(const MIBhook&) = delete;

    // 0 with the value in out; 36 when no row answers oid; 9 when there is
    // no session, the command failed or its reply does not decode.
    [[nodiscard]] int ProcessGET(const TIDnotion& oid, TSnmpData& out);
    // 0 with oid renamed to the answer and its value in out; 36 past the last
    // row; 9 as for GET or when a column's reply is too short for its fields.
    [[nodiscard]] int ProcessGET_NEXT(TIDnotion& oid, TSnmpData& out);

    // The root every row lies under: 1.3.6.1.4.1 and the enterprise number.
    static TIDnotion Hive();

    // The session to use: current while its error state is 0, else closed
    // and replaced by a new one (null when the daemon cannot be reached).
    static BridgeSession* ValidateSession_(BridgeSession* current);

private:
    // GET of one row found for oid.
    int GetRow(const TMapString& row, TSnmpData& out);
    // Walks column after column from `column`, starting after `start`.
    int NextInColumns(TMAPStrings::const_iterator column, TIDnotion& oid, uint32_t start, bool replace, TSnmpData& out);

    BridgeSession* session_ = nullptr;
};
