// "-algproxy": the ALG proxies registered with the daemon (module 23), their
// ids listed, one status record fetched per id, printed once as two-column
// details or as indented lines, with their count.
#pragma once

#include <string>

#include "cmdlink/protocol.h"
#include "cmdlink/stream.h"
#include "sawatch/algproxy_record.h"
#include "sawatch/cli.h"
#include "sawatch/monitor_requests.h"
#include "sawatch/tableview.h"

namespace MON {
namespace ALGproxy {

// A proxy's id: a string on the wire, ordered byte by byte.
struct proxy_id_t {
    std::string text;
    bool operator<(const proxy_id_t& other) const { return text < other.text; }
};
// Found by the list and item requests for this id type.
void readId(CommandStreamIn& in, proxy_id_t& id);
void writeId(std::string& out, const proxy_id_t& id);

// The monitor's record of one proxy.
struct container_t : container_header_t<proxy_id_t>, status_t {};

}  // namespace ALGproxy
}  // namespace MON

namespace cmdlink_detail {
// An id takes at least its length word on the wire.
template <>
struct MinWireSize<MON::ALGproxy::proxy_id_t> {
    static constexpr uint32_t value = 4;
};
}  // namespace cmdlink_detail

namespace MON {
namespace ALGproxy {

// The (id, state) row and every non-empty field; returns count + 1.
unsigned ClientViewDetails(ConsoleTableViewWrap& view, const container_t& record, unsigned count);
// The id line, then the non-empty fields one level deeper; returns count + 1.
unsigned ClientViewDetails(ConsoleListViewWrap& view, const container_t& record, unsigned count);

}  // namespace ALGproxy
}  // namespace MON

// One printable proxy (the record is its item request's).
struct CmdLineAlgProxyData {
    const MON::ALGproxy::container_t* record;
    void PrintInfo(ConsoleTableViewWrap& view) const;
    void PrintList(ConsoleListViewWrap& view) const;
};

// The list request of the ALG proxies with its item requests.
class AlgProxyEnumerator
    : public MON::t_AreaListCommand<AlgProxyEnumerator, CmdLineAlgProxyData, MON::ALGproxy::container_t> {
public:
    static constexpr ModuleIdType kModule = bridge::module::AlgProxy;
    static constexpr long kListCommand = 7;
    static constexpr long kItemCommand = 8;

    // Decodes an item reply and counts the decode; throws CommandStreamError
    // for a reply that ends early.
    static void ClientGet(CommandStreamIn& in, MON::ALGproxy::container_t& record);

    CmdLineAlgProxyData* itemAdd(MON::ALGproxy::container_t& record) { return ALGproxy_Item_Add(record); }
    bool itemDel(CmdLineAlgProxyData* entry, MON::ALGproxy::container_t& record) {
        return ALGproxy_Item_Del(entry, record);
    }
    bool itemUpdate(CmdLineAlgProxyData* entry, MON::ALGproxy::container_t& record) {
        return ALGproxy_Item_UpdateView(entry, record);
    }

    CmdLineAlgProxyData* ALGproxy_Item_Add(MON::ALGproxy::container_t& record);
    bool ALGproxy_Item_Del(CmdLineAlgProxyData* entry, MON::ALGproxy::container_t& record);
    bool ALGproxy_Item_UpdateView(CmdLineAlgProxyData* entry, MON::ALGproxy::container_t& record);

    // Calls printer on every entry with a view, in id order, with a copy of view.
    template <class View, class Printer>
    void ALGproxy_ForEach(Printer printer, const View& view) {
        View copy = view;
        basekit::ObjectLevelLockable::Lock guard(lock);
        for (auto& item : items)
            if (item.second->view != nullptr) printer(*item.second->view, copy);
    }
    // The number of ids in the map.
    unsigned count() {
        basekit::ObjectLevelLockable::Lock guard(lock);
        return static_cast<unsigned>(items.size());
    }

    ~AlgProxyEnumerator() override;
};

namespace MON {

enum AlgProxyView { ALGPROXY_LIST, ALGPROXY_DETAILS };

// "-algproxy": parses "-view" with a usage of its own (whose errors leave
// the exit status alone) and shows the proxies.
void ShowAlgProxy(cli::argsi_t words, cli::usage& usage);
// Fetches and prints once; the integer is not used.
void ShowAlgProxyTable(int, AlgProxyView view);

}  // namespace MON
