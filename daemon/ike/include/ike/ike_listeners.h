// The engine's two bridge modules: 2, the console tools' IKE module
// (counters, the list of IKE SAs with per-session change lists, one SA's
// record, delete, clear, rekey), and 16, the SNMP extension's IKE queries
// (single counters and a table of IKE SAs walked by row index over a
// snapshot of the SA list). Every record crosses the bridge written field
// by field in host byte order.
#pragma once

#include <stdint.h>
#include <time.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cmdlink/registered_listener.h"
#include "cmdlink/server.h"
#include "cmdlink/session_cookies.h"
#include "cmdlink/stream.h"
#include "ike/ike_alg.h"
#include "ike/ike_sa_list.h"

class IkeSaInfoAccess;
struct IkeSaLimitedInfo;

// The refs created and deleted since a session's last listing.
struct ike_gui_session_t {
    std::vector<uint64_t> created, deleted;
    // Refs the first listing sent whose creation notice may still come (the
    // table lists a new SA before it announces it): not sent again.
    std::set<uint64_t> listed;
    void add_created(uint64_t ref) {
        if (listed.erase(ref) == 0) created.push_back(ref);
    }
    void add_deleted(uint64_t ref) {
        listed.erase(ref);
        deleted.push_back(ref);
    }
};

class IkeCommandListener : public RegisteredListener {
public:
    enum : ModuleIdType { MODULE = 2 };
    IkeCommandListener() : RegisteredListener(MODULE) {}
    ~IkeCommandListener() override;

    [[nodiscard]] bool ExecCommand(BridgeSession& session, long command, const std::string& in,
                                   std::string& out) override;
    void OnCloseSession(BridgeSession* session) override;

    // Engine callbacks.
    void infoNewIkeSa(uint64_t ref);
    void infoGoneIkeSa(uint64_t ref);
    void infoAccessIkeSa(IkeSaInfoAccess& access);

    // Pending SA records and session records (for the tests' checks).
    size_t pendingRecords() const;
    size_t sessions() const;

private:
    [[nodiscard]] bool changeList(BridgeSession& session, std::string& out);
    [[nodiscard]] bool saRecord(uint64_t ref, std::string& out);

    mutable std::recursive_mutex mutex_;
    // A record asked for by command 11: none until the SA delivered it.
    std::map<uint64_t, std::unique_ptr<std::string>> pending_;
    BridgeSessionCookies<ike_gui_session_t*> sessions_;
};

class IkeSnmpListener : public RegisteredListener {
public:
    enum : ModuleIdType { MODULE = 16 };
    IkeSnmpListener();
    ~IkeSnmpListener() override;

    [[nodiscard]] bool ExecCommand(BridgeSession& session, long command, const std::string& in,
                                   std::string& out) override;

    // The snapshot's age limit in seconds.
    static constexpr double kSnapshotAge = 5.0;

private:
    bool counter(long command, std::string& out);
    [[nodiscard]] bool tableCell(long command, const std::string& in, std::string& out);

    mutable std::recursive_mutex mutex_;
    time_t snapshotTime_;
    std::vector<uint64_t> snapshot_;
};

// The listeners while the IKE stage runs, else null.
extern IkeCommandListener* ikeCommandListener;
extern IkeSnmpListener* ikeSnmpListener;

// The bridge form of the SA record of command 11: the information record
// (160 bytes), the statistics (96 bytes), the identities printed, the rule's
// name and the algorithms' names.
void writeIkeSaRecord(IkeSaInfoAccess& access, std::string& out);
// The counter block (436 bytes), the information record (160) and the
// statistics (96), each written word by word.
void writeIkeInfo(const IkeInfo& info, CommandStreamOut& out);
void writeIkeSaInfo(const IkeSaInfo& info, CommandStreamOut& out);
void writeIkeSaStats(const IkeSaStats& stats, CommandStreamOut& out);

// Helpers of the listeners: one exchange counter (kind 0 running, 1 failed,
// 2 completed) as 4 bytes; any other kind leaves the text unchanged.
void GetIke(IkeExchangeType type, IkeRole role, int kind, std::string& out);
// The value's 8 bytes in memory order as upper-case hex digit pairs.
void Uint64ToStr(uint64_t value, std::string& out);
// The engine's name of an algorithm as a bridge string (the string form is
// in ike/ike_alg.h).
void algnameWrap(CommandStreamOut& out, const char* (*name)(uint32_t, const char*), uint32_t id);
// The provider's name of the algorithm (kind 0 cipher, 1 hash and
// integrity, 3 DH and PRF) as a string.
void algnameWrapCP(CommandStreamOut& out, uint32_t id, int kind);
