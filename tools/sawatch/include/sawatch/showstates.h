// "-i": the gateway's IKE SAs and IPsec SA bundles listed, filtered by
// rules, printed in one of five views, one SA shown by its id, and the
// listed or found SAs deleted or rekeyed; also the delete-all request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmdlink/protocol.h"
#include "sawatch/cli.h"
#include "sawatch/monitor_requests.h"
#include "sawatch/sa_rules.h"
#include "sawatch/sa_views.h"

enum ShowMode_t { SHOW_ALL = 0, SHOW_IKE = 1, SHOW_IPSEC = 2, SHOW_IPSECTREE = 3 };
enum ViewMode_t { VIEW_COUNT = 0, VIEW_LINE = 1, VIEW_TABLE = 2, VIEW_DETAILS = 3, VIEW_LIST = 4 };
enum StateCmd_t { STATE_CMD_NONE = 0, STATE_CMD_DELETE = 1, STATE_CMD_REKEY = 2 };

class StatesEnumerator;

namespace MON {
namespace IKE {
// The IKE SA list (module 2 command 9) and its items (command 11).
class UpdateListCommand : public t_AreaListCommand<UpdateListCommand, CmdLineIkeSaData, container_t> {
public:
    static constexpr ModuleIdType kModule = bridge::module::Ike;
    static constexpr long kListCommand = 9;
    static constexpr long kItemCommand = 11;
    static constexpr long kDeleteCommand = 7;
    static constexpr long kRekeyCommand = 16;
    static constexpr long kDeleteAllCommand = 8;

    static void ClientGet(CommandStreamIn& in, container_t& record) { (void)container_t::ClientGet(in, record); }
    CmdLineIkeSaData* itemAdd(container_t& record) { return new CmdLineIkeSaData(&record); }
    bool itemDel(CmdLineIkeSaData*, container_t&) { return false; }
    bool itemUpdate(CmdLineIkeSaData*, container_t&) { return false; }

    // Records whose valid is set.
    unsigned IKE_ValidCount();
    unsigned total();
};
}  // namespace IKE

namespace IPsec {
// The bundle list (module 3 command 12) and its items (command 14).
class UpdateListCommand : public t_AreaListCommand<UpdateListCommand, CmdLineIPsecSaData, container_t> {
public:
    static constexpr ModuleIdType kModule = bridge::module::IpsecSa;
    static constexpr long kListCommand = 12;
    static constexpr long kItemCommand = 14;
    static constexpr long kDeleteCommand = 7;
    static constexpr long kRekeyCommand = 16;

    explicit UpdateListCommand(StatesEnumerator& owner) : owner_(owner) {}

    static void ClientGet(CommandStreamIn& in, container_t& record) { (void)container_t::ClientGet(in, record); }
    // Attached to its IKE SA's item when that one has an item, else parentless.
    CmdLineIPsecSaData* itemAdd(container_t& record);
    bool itemDel(CmdLineIPsecSaData*, container_t&) { return false; }
    bool itemUpdate(CmdLineIPsecSaData*, container_t&) { return false; }

    unsigned IPsec_ValidCount();
    unsigned total();

private:
    StatesEnumerator& owner_;
};
}  // namespace IPsec

// One-shot requests on a record's id; false when the send failed or there
// is no session. An update decodes a non-empty reply into the record and
// sets *empty to whether the reply was empty.
bool RequestUpdateItem(IKE::container_t& record, bool* empty = nullptr);
bool RequestUpdateItem(IPsec::container_t& record, bool* empty = nullptr);
bool RequestDeleteItem(const IKE::container_t& record);
bool RequestRekeyItem(const IKE::container_t& record);
bool RequestDeleteItem(const IPsec::container_t& record);
bool RequestRekeyItem(const IPsec::container_t& record);

}  // namespace MON

// Both areas' lists for one run of "-i", with the view items they made.
class StatesEnumerator {
public:
    StatesEnumerator() : ipsec(*this) {}
    ~StatesEnumerator();
    StatesEnumerator(const StatesEnumerator&) = delete;
    StatesEnumerator& operator=(const StatesEnumerator&) = delete;

    // Calls fn on every IKE / IPsec view item in id order.
    template <class Fn>
    void IKE_ForEach(Fn fn) {
        for (auto& item : ike.items)
            if (item.second->view != nullptr) fn(*item.second->view);
    }
    template <class Fn>
    void IPsec_ForEach(Fn fn) {
        for (auto& item : ipsec.items)
            if (item.second->view != nullptr) fn(*item.second->view);
    }

    MON::IKE::UpdateListCommand ike;
    MON::IPsec::UpdateListCommand ipsec;
    std::vector<CmdLineIPsecSaData*> parentless;  // in the order they were attached
};

// Operations on one listed item: sent only for an item that passes the
// rules (a bundle also needs its IKE SA, when listed, to pass them).
void DeleteItem(const CmdLineIkeSaData& item);
void RekeyItem(const CmdLineIkeSaData& item);
void DeleteItem(const CmdLineIPsecSaData& item);
void RekeyItem(const CmdLineIPsecSaData& item);

// The words after "-i" against the four usages; the status stays 0.
void ShowStates(cli::argsi_t words, cli::usage& usage);
// False when a rule list did not parse (its help was printed).
bool ShowStatesTable(ShowMode_t show, ViewMode_t view, const std::vector<std::string>& ikeRules,
                     const std::vector<std::string>& ipsecRules, StateCmd_t cmd, bool deleteFlag);
int IKE_ShowStateDetails(const char* id, ViewMode_t view, StateCmd_t cmd, bool deleteFlag);
int IPsec_ShowStateDetails(const char* id, ViewMode_t view, StateCmd_t cmd, bool deleteFlag);
// Module 2 command 8 with the byte 1 (the PMP SAs are kept) or 0 (delpmp).
bool SendIkeDeleteAllCmd(bool delpmp);

// The rule help of an area.
void PrintIkeRulesHelp();
void PrintIpsecRulesHelp();
