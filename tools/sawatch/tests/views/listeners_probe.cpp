// The request framework against the daemon's real monitor listeners: one
// "Monitor" session throughout, one list request per area kept across
// cycles as a view keeps it. Reads one command a line and answers one line:
//   cycle 4|2|3   one cycle of the filters, IKE SAs or IPsec SA bundles:
//                 "created C deleted D shown S" (the ids the list reply
//                 named, the items the framework holds after completion)
// Records are read whole and not decoded: their layouts are the areas' own.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "cmdlink/session.h"
#include "consolekit/sessions_pool.h"
#include "sawatch/monitor_requests.h"

namespace {

// The filter listener's 12-byte id, ordered as the framework orders it:
// dynamic flag, then the second handle word, then the first.
struct FilterId {
    uint8_t bytes[12] = {};

    uint32_t word(int i) const {
        uint32_t w;
        memcpy(&w, bytes + 4 * i, 4);
        return w;
    }
    bool operator<(const FilterId& o) const {
        if (bytes[8] != o.bytes[8]) return bytes[8] < o.bytes[8];
        if (word(1) != o.word(1)) return word(1) < o.word(1);
        return word(0) < o.word(0);
    }
};

// Its wire form, found by the framework through the id's namespace.
void readId(CommandStreamIn& in, FilterId& id) {
    for (uint8_t& b : id.bytes) in >> b;
}
void writeId(std::string& out, const FilterId& id) { out.append(reinterpret_cast<const char*>(id.bytes), 12); }

template <class Id>
struct Record : MON::container_header_t<Id> {};

struct Shown {};

template <class Id, ModuleIdType M, long List, long Item>
class Area : public MON::t_AreaListCommand<Area<Id, M, List, Item>, Shown, Record<Id>> {
public:
    static constexpr ModuleIdType kModule = M;
    static constexpr long kListCommand = List;
    static constexpr long kItemCommand = Item;

    static void ClientGet(CommandStreamIn& in, Record<Id>& record) {
        uint8_t byte;
        while (in.remaining() != 0) in >> byte;
        record.countDecode();
    }
    Shown* itemAdd(Record<Id>&) { return &shown_; }
    bool itemDel(Shown*, Record<Id>&) { return true; }
    bool itemUpdate(Shown*, Record<Id>&) { return true; }

    // Counts what the daemon listed before the framework reads it.
    bool parseResp(bool ok, const std::string& reply) override {
        if (ok) {
            CommandStreamIn in(reply);
            uint32_t count;
            in >> count;
            created += count;
            if (in.remaining() >= 4 + static_cast<uint64_t>(count) * sizeof(Id)) {
                for (uint32_t i = 0; i < count * sizeof(Id); ++i) in >> count_skip_;
                in >> count;
                deleted += count;
            }
        }
        return MON::t_AreaListCommand<Area, Shown, Record<Id>>::parseResp(ok, reply);
    }

    uint32_t created = 0, deleted = 0;

private:
    Shown shown_;
    uint8_t count_skip_ = 0;
};

template <class A>
void cycle(A& area, BridgeSession* session) {
    area.created = area.deleted = 0;
    area.swapDoneRequests();
    MON::runPasses(area, session);
    area.doneRequests(0, true);
    printf("created %u deleted %u shown %zu\n", area.created, area.deleted, area.items.size());
}

}  // namespace

int main() {
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_MONITOR);
    if (session == nullptr) {
        printf("no session\n");
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Area<FilterId, 4, 1, 2> filters;
    Area<uint64_t, 2, 9, 11> ikeSas;
    Area<uint32_t, 3, 12, 14> bundles;
    std::string line;
    while (std::getline(std::cin, line)) {
        try {
            if (line == "cycle 4") {
                cycle(filters, session);
            } else if (line == "cycle 2") {
                cycle(ikeSas, session);
            } else if (line == "cycle 3") {
                cycle(bundles, session);
            } else if (line == "quit") {
                break;
            } else {
                printf("unknown\n");
            }
        } catch (const CommandStreamError&) {
            printf("stream error\n");
        }
        if (session->ErrorStateValue() != 0) printf("session broken\n");
    }
    return 0;
}
