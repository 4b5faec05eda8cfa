// How the monitor prints IKE SAs and IPsec SA bundles: the three-column
// table, the details (two-column table or indented list), the line form, and
// the nodes of the SA tree that print a record when it is shown.
#pragma once

#include <string>
#include <vector>

#include "sawatch/ike_sa_record.h"
#include "sawatch/ipsec_sa_record.h"
#include "sawatch/tableview.h"

namespace MON {
namespace IKE {

struct clitable_View {
    // The columns "Peer IP", "Remote ID", "Auth method".
    static void ClientViewHeader(ConsoleTableViewWrap& view, unsigned unused);
    // Fills the columns first.. first+2 of the current row; a column at or
    // past the table's count is not set, and the row is printed when a filled
    // column is the table's last.
    static void ClientViewData(ConsoleTableViewWrap& view, const container_t& record, unsigned first);
};

struct details_View {
    // The details rows of record; returns count + 5. context is not used.
    // Instantiated for ConsoleTableViewWrap, ConsoleTableViewDetails and
    // ConsoleListViewWrap.
    template <class View>
    static unsigned ClientViewDetails(View& view, const container_t& record, void* context, unsigned count);
};

}  // namespace IKE

namespace IPsec {

// "AH + ESP(Transport) Responder", with " / TFC on" when bit 13 is set.
std::string ProtocolText(const container_t& record);
// peer_id, " <- " (this host initiated) or " -> ", local_id.
std::string SelectorText(const container_t& record);
// The address, then " : " and the port when the port text is not empty.
std::string PeerEndpointText(const container_t& record);
std::string LocalEndpointText(const container_t& record);

struct clitable_View {
    // The columns "Peer  IP:Port", "Selector", "Rule".
    static void ClientViewHeader(ConsoleTableViewWrap& view, unsigned unused);
    // As the IKE SA table: the peer endpoint, the selector text and the rule.
    static void ClientViewData(ConsoleTableViewWrap& view, const container_t& record, unsigned first);
};

struct line_View {
    // "%s\t" for each of idstr, the protocol text, the selector text and the
    // rule that is not empty; no line end.
    static void ClientViewData(const container_t& record);
};

struct details_View {
    // The bundle's rows, then those of its AH, ESP and IPComp parts; returns
    // count + 1 + 3 per part. context is passed on and not used.
    template <class View>
    static unsigned ClientViewDetails(View& view, const container_t& record, void* context, unsigned count);
};

}  // namespace IPsec

namespace AH {
struct details_View {
    template <class View>
    static unsigned ClientViewDetails(View& view, const container_t& record, void* context, unsigned count);
};
}  // namespace AH
namespace ESP {
struct details_View {
    template <class View>
    static unsigned ClientViewDetails(View& view, const container_t& record, void* context, unsigned count);
};
}  // namespace ESP
namespace IPcomp {
struct details_View {
    template <class View>
    static unsigned ClientViewDetails(View& view, const container_t& record, void* context, unsigned count);
};
}  // namespace IPcomp

// The anti-replay text of a pair: "On (ESN)", "On" or "Off", with the
// window size after either "On".
std::string AntiReplayText(const ipsec_part_t& part, uint32_t replay_window);

}  // namespace MON

class CmdLineIPsecSaData;

// An IKE SA of the SA tree: its record (not owned) and its bundles' nodes in
// the order they were added.
class CmdLineIkeSaData {
public:
    explicit CmdLineIkeSaData(MON::IKE::container_t* record) : record_(record) {}

    void Print(ConsoleTableViewWrap& view) const;
    void PrintInfo(ConsoleTableViewWrap& view) const;
    void PrintList(ConsoleListViewWrap& view) const;
    void PrintLine(ConsoleLineViewWrap& view) const;
    // True when a child's record is valid and the child has no parent or a
    // valid parent; false without children.
    bool hasValidChildren() const;

    const MON::IKE::container_t* record() const { return record_; }
    std::vector<CmdLineIPsecSaData*> children;

private:
    MON::IKE::container_t* record_;
};

// A bundle of the SA tree: its record (not owned) and its IKE SA's node, null
// when that IKE SA is not listed. Shown when its record is valid and its
// parent's, if any, too.
class CmdLineIPsecSaData {
public:
    CmdLineIPsecSaData(MON::IPsec::container_t* record, CmdLineIkeSaData* parent) : record_(record), parent_(parent) {}

    bool shown() const;
    void Print(ConsoleTableViewWrap& view) const;
    void PrintInfo(ConsoleTableViewWrap& view) const;
    void PrintList(ConsoleListViewWrap& view) const;
    void PrintLine(ConsoleLineViewWrap& view) const;
    // A tab, the line, a line end: the bundle under its IKE SA's line.
    void PrintLineChild(ConsoleLineViewWrap& view) const;

    const MON::IPsec::container_t* record() const { return record_; }
    CmdLineIkeSaData* parent() const { return parent_; }

private:
    MON::IPsec::container_t* record_;
    CmdLineIkeSaData* parent_;
};
