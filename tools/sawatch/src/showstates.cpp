// "-i" (see showstates.h).
#include "sawatch/showstates.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>

#include "cmdlink/session.h"
#include "cmdlink/stream.h"
#include "consolekit/cliconv.h"
#include "consolekit/sessions_pool.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/monitor_main.h"
#include "sawatch/monitor_utils.h"

namespace MON {

namespace IKE {
unsigned UpdateListCommand::IKE_ValidCount() {
    basekit::ObjectLevelLockable::Lock guard(lock);
    unsigned n = 0;
    for (auto& item : items) n += item.second->record->valid ? 1 : 0;
    return n;
}
unsigned UpdateListCommand::total() {
    basekit::ObjectLevelLockable::Lock guard(lock);
    return static_cast<unsigned>(items.size());
}
}  // namespace IKE

namespace IPsec {
CmdLineIPsecSaData* UpdateListCommand::itemAdd(container_t& record) {
    auto found = owner_.ike.items.find(record.ike_saref);
    CmdLineIkeSaData* parent = found != owner_.ike.items.end() ? found->second->view : nullptr;
    CmdLineIPsecSaData* item = new CmdLineIPsecSaData(&record, parent);
    if (parent != nullptr)
        parent->children.push_back(item);
    else
        owner_.parentless.push_back(item);
    return item;
}
unsigned UpdateListCommand::IPsec_ValidCount() {
    basekit::ObjectLevelLockable::Lock guard(lock);
    unsigned n = 0;
    for (auto& item : items) n += item.second->record->valid ? 1 : 0;
    return n;
}
unsigned UpdateListCommand::total() {
    basekit::ObjectLevelLockable::Lock guard(lock);
    return static_cast<unsigned>(items.size());
}
}  // namespace IPsec

namespace {

// Sends one command on the monitor session; a non-empty reply goes to decode.
template <class Decode>
bool containerSendCommand(ModuleIdType module, long command, const std::string& payload, Decode decode, bool* empty) {
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_MONITOR);
    if (session == nullptr) return false;
    std::string reply;
    if (!session->__SendCommand(module, command, payload.data(), static_cast<unsigned>(payload.size()), &reply))
        return false;
    if (empty != nullptr) *empty = reply.empty();
    if (!reply.empty()) {
        CommandStreamIn in(reply);
        decode(in);
    }
    return true;
}

bool sendId(ModuleIdType module, long command, const std::string& payload) {
    return containerSendCommand(
        module, command, payload, [](CommandStreamIn&) {}, nullptr);
}

template <class Id>
std::string idPayload(const Id& id) {
    std::string payload;
    writeId(payload, id);
    return payload;
}

template <class C>
std::string itemPayload(const C& record) {
    std::string payload = idPayload(record.id);
    const uint32_t updates = record.updates;
    payload.append(reinterpret_cast<const char*>(&updates), sizeof updates);
    return payload;
}

}  // namespace

bool RequestUpdateItem(IKE::container_t& record, bool* empty) {
    return containerSendCommand(
        IKE::UpdateListCommand::kModule, IKE::UpdateListCommand::kItemCommand, itemPayload(record),
        [&record](CommandStreamIn& in) { (void)IKE::container_t::ClientGet(in, record); }, empty);
}
bool RequestUpdateItem(IPsec::container_t& record, bool* empty) {
    return containerSendCommand(
        IPsec::UpdateListCommand::kModule, IPsec::UpdateListCommand::kItemCommand, itemPayload(record),
        [&record](CommandStreamIn& in) { (void)IPsec::container_t::ClientGet(in, record); }, empty);
}
bool RequestDeleteItem(const IKE::container_t& record) {
    return sendId(IKE::UpdateListCommand::kModule, IKE::UpdateListCommand::kDeleteCommand, idPayload(record.id));
}
bool RequestRekeyItem(const IKE::container_t& record) {
    return sendId(IKE::UpdateListCommand::kModule, IKE::UpdateListCommand::kRekeyCommand, idPayload(record.id));
}
bool RequestDeleteItem(const IPsec::container_t& record) {
    return sendId(IPsec::UpdateListCommand::kModule, IPsec::UpdateListCommand::kDeleteCommand, idPayload(record.id));
}
bool RequestRekeyItem(const IPsec::container_t& record) {
    return sendId(IPsec::UpdateListCommand::kModule, IPsec::UpdateListCommand::kRekeyCommand, idPayload(record.id));
}

}  // namespace MON

// View items go before the records they point to, which the lists own.
StatesEnumerator::~StatesEnumerator() {
    for (auto& item : ike.items) {
        delete item.second->view;
        item.second->view = nullptr;
    }
    for (auto& item : ipsec.items) {
        delete item.second->view;
        item.second->view = nullptr;
    }
    parentless.clear();
}

void DeleteItem(const CmdLineIkeSaData& item) {
    if (item.record()->valid) (void)MON::RequestDeleteItem(*item.record());
}
void RekeyItem(const CmdLineIkeSaData& item) {
    if (item.record()->valid) (void)MON::RequestRekeyItem(*item.record());
}
void DeleteItem(const CmdLineIPsecSaData& item) {
    if (item.shown()) (void)MON::RequestDeleteItem(*item.record());
}
void RekeyItem(const CmdLineIPsecSaData& item) {
    if (item.shown()) (void)MON::RequestRekeyItem(*item.record());
}

namespace {

template <class V>
void printRulesHelp(const char* option, const char* joiner) {
    printf("\n%s <filtering rules>\n", option);
    printf("<filtering rules> format:\n\t<rule1> <and|or> <rule2> ... \n");
    printf("<ruleN> format:\n\t<field> <operation> <etalon>\n");
    printf("\n<field>s:\n");
    MON::printValidatorsFields<V>();
    printf("\n<operation>s:\n");
    std::set<std::string> printed;
    MON::printValidatorsOperations<V>(printed);
    printf("\n");
    srand(static_cast<unsigned>(time(nullptr)));
    (void)rand();
    printf("\nExample:\n");
    printf("sawatch -i -view list %s ", option);
    MON::printValidatorsExample<V>("...");
    printf(" %s ", joiner);
    MON::printValidatorsExample<V>("...");
    fflush(stdout);
}

// Every item of the tree in the area order: IKE SAs that print, each with
// its bundles after it (on a copy of the view in its state after the parent).
template <class View, class IkeOp, class IpsecOp>
void treeWalk(StatesEnumerator& states, View& view, bool validTree, IkeOp ikeOp, IpsecOp ipsecOp) {
    states.IKE_ForEach([&](CmdLineIkeSaData& ike) {
        if (!ike.record()->valid) return;
        if (validTree && !ike.hasValidChildren()) return;
        ikeOp(ike, view);
        for (CmdLineIPsecSaData* child : ike.children) {
            View copy = view;
            ipsecOp(*child, copy);
        }
    });
}

void printCount(const char* what, unsigned total, unsigned valid) {
    cli_printf("%s states count %u", what, total);
    if (total != valid) cli_printf(" / filtered count %u", valid);
    cli_printf("\n");
}

}  // namespace

void PrintIkeRulesHelp() { printRulesHelp<MON::IKE::Validators>("-ike-sa", "or"); }
void PrintIpsecRulesHelp() { printRulesHelp<MON::IPsec::Validators>("-ipsec-sa", "and"); }

bool ShowStatesTable(ShowMode_t show, ViewMode_t view, const std::vector<std::string>& ikeWords,
                     const std::vector<std::string>& ipsecWords, StateCmd_t cmd, bool deleteFlag) {
    MON::IKE::Validators::list_t ikeRules;
    if (!MON::createValidators<MON::IKE::Validators>(ikeWords, ikeRules)) {
        PrintIkeRulesHelp();
        return false;
    }
    MON::IPsec::Validators::list_t ipsecRules;
    if (!MON::createValidators<MON::IPsec::Validators>(ipsecWords, ipsecRules)) {
        PrintIpsecRulesHelp();
        return false;
    }
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_MONITOR);
    if (session == nullptr) return true;

    StatesEnumerator states;
    const bool validTree = show == SHOW_IPSECTREE;
    if (validTree) show = SHOW_ALL;
    const bool listIke = show != SHOW_IPSEC;
    const bool listIpsec = show == SHOW_ALL || show == SHOW_IPSEC;
    // The IKE area is completed first, so that the bundles find their IKE SAs.
    if (listIke) {
        states.ike.setValidators(ikeRules);
        MON::runPasses(states.ike, session);
        (void)states.ike.doneRequests(0, true);
    }
    if (listIpsec) {
        states.ipsec.setValidators(ipsecRules);
        MON::runPasses(states.ipsec, session);
        (void)states.ipsec.doneRequests(0, true);
    }

    auto parentlessFirst = [&](auto print) {
        if (!validTree)
            for (CmdLineIPsecSaData* item : states.parentless) print(*item);
    };
    switch (view) {
        case VIEW_TABLE: {
            ConsoleTableViewWrap table;
            if (show == SHOW_IPSEC)
                MON::IPsec::clitable_View::ClientViewHeader(table, 0);
            else
                MON::IKE::clitable_View::ClientViewHeader(table, 0);
            table.PrintLine();
            if (show == SHOW_IKE) {
                ConsoleTableViewWrap copy = table;
                states.IKE_ForEach([&copy](CmdLineIkeSaData& item) { item.Print(copy); });
            } else if (show == SHOW_IPSEC) {
                ConsoleTableViewWrap copy = table;
                states.IPsec_ForEach([&copy](CmdLineIPsecSaData& item) { item.Print(copy); });
            } else {
                parentlessFirst([&table](CmdLineIPsecSaData& item) {
                    ConsoleTableViewWrap copy = table;
                    item.Print(copy);
                });
                treeWalk(
                    states, table, validTree, [](CmdLineIkeSaData& i, ConsoleTableViewWrap& v) { i.Print(v); },
                    [](CmdLineIPsecSaData& i, ConsoleTableViewWrap& v) { i.Print(v); });
            }
            break;
        }
        case VIEW_DETAILS: {
            ConsoleTableViewDetails details;
            if (show == SHOW_IKE) {
                ConsoleTableViewDetails copy = details;
                states.IKE_ForEach([&copy](CmdLineIkeSaData& item) { item.PrintInfo(copy); });
            } else if (show == SHOW_IPSEC) {
                ConsoleTableViewDetails copy = details;
                states.IPsec_ForEach([&copy](CmdLineIPsecSaData& item) { item.PrintInfo(copy); });
            } else {
                parentlessFirst([&details](CmdLineIPsecSaData& item) { item.PrintInfo(details); });
                treeWalk(
                    states, details, validTree, [](CmdLineIkeSaData& i, ConsoleTableViewDetails& v) { i.PrintInfo(v); },
                    [](CmdLineIPsecSaData& i, ConsoleTableViewDetails& v) { i.PrintInfo(v); });
            }
            break;
        }
        case VIEW_LIST: {
            ConsoleListViewWrap list;
            if (show == SHOW_IKE) {
                states.IKE_ForEach([&list](CmdLineIkeSaData& item) { item.PrintList(list); });
            } else if (show == SHOW_IPSEC) {
                states.IPsec_ForEach([&list](CmdLineIPsecSaData& item) { item.PrintList(list); });
            } else {
                parentlessFirst([&list](CmdLineIPsecSaData& item) { item.PrintList(list); });
                treeWalk(
                    states, list, validTree, [](CmdLineIkeSaData& i, ConsoleListViewWrap& v) { i.PrintList(v); },
                    [](CmdLineIPsecSaData& i, ConsoleListViewWrap& v) { i.PrintList(v); });
            }
            break;
        }
        case VIEW_LINE: {
            ConsoleLineViewWrap line;
            if (show == SHOW_IKE) {
                states.IKE_ForEach([&line](CmdLineIkeSaData& item) { item.PrintLine(line); });
            } else if (show == SHOW_IPSEC) {
                states.IPsec_ForEach([&line](CmdLineIPsecSaData& item) { item.PrintLine(line); });
            } else {
                parentlessFirst([&line](CmdLineIPsecSaData& item) { item.PrintLine(line); });
                treeWalk(
                    states, line, validTree, [](CmdLineIkeSaData& i, ConsoleLineViewWrap& v) { i.PrintLine(v); },
                    [](CmdLineIPsecSaData& i, ConsoleLineViewWrap& v) { i.PrintLineChild(v); });
            }
            break;
        }
        case VIEW_COUNT: break;
    }
    fflush(stdout);

    if (listIke) printCount("IKE", states.ike.total(), states.ike.IKE_ValidCount());
    if (listIpsec) printCount("IPsec", states.ipsec.total(), states.ipsec.IPsec_ValidCount());

    const bool rekey = cmd == STATE_CMD_REKEY;
    const bool remove = cmd == STATE_CMD_DELETE || (cmd == STATE_CMD_NONE && deleteFlag);
    if (rekey || remove) {
        if (listIke) {
            cli_printf(rekey ? "Rekeying IKE states...\n" : "Deleting IKE states...\n");
            fflush(stdout);
            states.IKE_ForEach([rekey](CmdLineIkeSaData& item) { rekey ? RekeyItem(item) : DeleteItem(item); });
        }
        if (listIpsec) {
            cli_printf(rekey ? "Rekeying IPsec states...\n" : "Deleting IPsec states...\n");
            fflush(stdout);
            states.IPsec_ForEach([rekey](CmdLineIPsecSaData& item) { rekey ? RekeyItem(item) : DeleteItem(item); });
        }
    }
    fflush(stdout);
    return true;
}

namespace {

template <class Detail, class C>
void showOne(const C& record, ViewMode_t view) {
    if (view == VIEW_DETAILS) {
        ConsoleTableViewDetails details;
        (void)Detail::ClientViewDetails(details, record, nullptr, 0);
    } else if (view == VIEW_LIST) {
        ConsoleListViewWrap list;
        (void)Detail::ClientViewDetails(list, record, nullptr, 0);
    }
}

template <class C>
void operateOne(const C& record, StateCmd_t cmd, bool deleteFlag) {
    if (cmd == STATE_CMD_REKEY) {
        cli_printf("Rekeying...\n");
        fflush(stdout);
        (void)MON::RequestRekeyItem(record);
    } else if (cmd == STATE_CMD_DELETE || (cmd == STATE_CMD_NONE && deleteFlag)) {
        cli_printf("Deleting...\n");
        fflush(stdout);
        (void)MON::RequestDeleteItem(record);
    }
}

}  // namespace

int IKE_ShowStateDetails(const char* id, ViewMode_t view, StateCmd_t cmd, bool deleteFlag) {
    MON::IKE::container_t record;
    record.id = MON::str_to_id_uint64_t(id);
    {
        MON::fmt_t fmt;
        cli_printf("IKE SA id: %s\n", fmt.GetCookieStr_(record.id));
    }
    fflush(stdout);
    // The listener answers empty while it gathers the SA's data: asked again
    // each second, up to the session's time-out, which ends the run as the
    // listing's pass loop does.
    typedef std::chrono::steady_clock clock;
    const clock::time_point start = clock::now();
    for (;;) {
        bool empty = false;
        if (!MON::RequestUpdateItem(record, &empty)) {
            cli_printf("%s", MON::LC::getstr_EN_RU("IKE SA not found.\n", "IKE SA не найдена.\n"));
            fflush(stdout);
            return 1;
        }
        if (!empty) break;
        BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_MONITOR);
        const long timeout = session != nullptr ? session->Timeout() : BridgeSession::DefaultTimeout();
        if (clock::now() - start >= std::chrono::seconds(timeout)) ClientBridgeTimeoutHandler();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    showOne<MON::IKE::details_View>(record, view);
    fflush(stdout);
    operateOne(record, cmd, deleteFlag);
    return 1;
}

namespace {
// Decimal, else hexadecimal ("0x" allowed), else 0.
uint32_t ipsecIdFromText(const char* text) {
    char* end = nullptr;
    errno = 0;
    unsigned long value = strtoul(text, &end, 10);
    if (*text != '\0' && *end == '\0' && errno == 0 && value <= 0xFFFFFFFFul) return static_cast<uint32_t>(value);
    errno = 0;
    value = strtoul(text, &end, 16);
    if (*text != '\0' && *end == '\0' && errno == 0 && value <= 0xFFFFFFFFul) return static_cast<uint32_t>(value);
    return 0;
}
}  // namespace

int IPsec_ShowStateDetails(const char* id, ViewMode_t view, StateCmd_t cmd, bool deleteFlag) {
    MON::IPsec::container_t record;
    record.id = ipsecIdFromText(id);
    cli_printf("IPsec SA id: %u (0x%x)\n", record.id, record.id);
    fflush(stdout);
    if (!MON::RequestUpdateItem(record)) {
        cli_printf("%s", MON::LC::getstr_EN_RU("IPsec SA not found.\n", "IPsec SA не найдена.\n"));
        fflush(stdout);
        return 1;
    }
    showOne<MON::IPsec::details_View>(record, view);
    fflush(stdout);
    operateOne(record, cmd, deleteFlag);
    return 1;
}

bool SendIkeDeleteAllCmd(bool delpmp) {
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_MONITOR);
    if (session == nullptr) return false;
    const uint8_t keepPmp = delpmp ? 0 : 1;
    std::string reply;
    return session->__SendCommand(MON::IKE::UpdateListCommand::kModule, MON::IKE::UpdateListCommand::kDeleteAllCommand,
                                  &keepPmp, 1, &reply);
}

namespace {

// The second and third usages: one SA by its id. True when the usage
// claimed the words (it ran, or its error is recorded).
bool oneSaUsage(cli::command& cmd, const char* title, const char* idOption, const char* idHelp, const char* cmdHelp,
                const char* deleteHelp, const char* rekeyHelp, const char* deprecatedHelp,
                int (*show)(const char*, ViewMode_t, StateCmd_t, bool)) {
    typedef cli::options_t<cli::usage> Options;
    cmd.addCmd(title, false);
    Options opts(cmd);
    opts.addopt(idOption, idHelp);
    cli::type_arg_t<Options, const char*> id(opts, "id");
    opts.addopt("-view", "Output formatting mode");
    cli::menu_arg_t<decltype(id), ViewMode_t> views(id, nullptr);
    auto& view = views.def("list", "print info in format '<field name>: <field value>'", VIEW_LIST);
    view.add("details", "print info tabular format", VIEW_DETAILS);
    opts.addopt("-cmd", cmdHelp);
    cli::menu_arg_t<std::remove_reference_t<decltype(view)>, StateCmd_t> cmds(view, nullptr);
    auto& op = cmds.def("delete", deleteHelp, STATE_CMD_DELETE);
    op.add("rekey", rekeyHelp, STATE_CMD_REKEY);
    opts.addopt("-delete", deprecatedHelp);
    cli::void_arg_t<std::remove_reference_t<decltype(op)>, bool> del(op, false, true);
    std::string idText;
    ViewMode_t v = VIEW_LIST;
    StateCmd_t c = STATE_CMD_NONE;
    bool d = false, ran = false;
    const bool ok = del.res(
        [&](int, const char* id_, ViewMode_t v_, StateCmd_t c_, bool d_) {
            idText = id_ != nullptr ? id_ : "";
            v = v_;
            c = op.isSet() ? c_ : STATE_CMD_NONE;
            d = d_;
            ran = true;
            return 0;
        },
        0);
    if (ok && ran) {
        (void)show(idText.c_str(), v, c, d);
        return true;
    }
    return cmd.finished_;
}

}  // namespace

void ShowStates(cli::argsi_t words, cli::usage&) {
    typedef cli::options_t<cli::usage> Options;
    cli::command cmd(words);
    // The first usage: the listing.
    {
        cmd.addCmd("Show all IKE/IPsec SAs", false);
        Options opts(cmd);
        opts.addopt("-show", "Specify show mode");
        cli::menu_arg_t<Options, ShowMode_t> shows(opts, nullptr);
        auto& show = shows.def("all", "show IKE states whith its IPsec children if present", SHOW_ALL);
        show.add("ike", "show IKE states only", SHOW_IKE)
            .add("ipsec", "show IPsec states only", SHOW_IPSEC)
            .add("ipsectree",
                 "show valid IKE states with its IPsec children if only they are present and all are valid",
                 SHOW_IPSECTREE);
        opts.addopt("-view", "Output formatting mode");
        cli::menu_arg_t<std::remove_reference_t<decltype(show)>, ViewMode_t> views(show, nullptr);
        auto& view = views.def("line", "print general info in one line, values delimited by tab symbol", VIEW_LINE);
        view.add("list", "print full info in multiline in format '<field name>: <field value>'", VIEW_LIST)
            .add("table", "print general info in one line in tabular format", VIEW_TABLE)
            .add("details", "print full info in multiline in tabular format", VIEW_DETAILS)
            .add("count", "print only items count", VIEW_COUNT);
        opts.addopt("-ike-sa", "Specify IKE filter");
        cli::list_arg_t<std::remove_reference_t<decltype(view)>, const char*> ike(view, "...", true);
        opts.addopt("-ipsec-sa", "Specify IPsec filter");
        cli::list_arg_t<decltype(ike), const char*> ipsec(ike, "...", true);
        opts.addopt("-cmd", "Additional operation on the filtered items");
        cli::menu_arg_t<decltype(ipsec), StateCmd_t> cmds(ipsec, nullptr);
        auto& op = cmds.def("delete", "delete filtered states", STATE_CMD_DELETE);
        op.add("rekey", "rekey filtered states", STATE_CMD_REKEY);
        opts.addopt("-delete", "Delete filtered states (Deprecated, use option -cmd ... instead)");
        cli::void_arg_t<std::remove_reference_t<decltype(op)>, bool> del(op, false, true);
        bool ran = false;
        ShowMode_t s = SHOW_ALL;
        ViewMode_t v = VIEW_LINE;
        std::vector<std::string> ikeWords, ipsecWords;
        StateCmd_t c = STATE_CMD_NONE;
        bool d = false;
        const bool ok = del.res(
            [&](int, ShowMode_t s_, ViewMode_t v_, std::vector<const char*> i_, std::vector<const char*> p_,
                StateCmd_t c_, bool d_) {
                s = s_;
                v = v_;
                ikeWords.assign(i_.begin(), i_.end());
                ipsecWords.assign(p_.begin(), p_.end());
                c = op.isSet() ? c_ : STATE_CMD_NONE;
                d = d_;
                ran = true;
                return 0;
            },
            0);
        if (ok && ran) {
            (void)ShowStatesTable(s, v, ikeWords, ipsecWords, c, d);
            return;
        }
        if (cmd.finished_) return;
    }
    if (oneSaUsage(cmd, "Show details of IKE SA with specified id", "-ike-id", "IKE SA id",
                   "Additional operation on the found IKE SA", "delete IKE SA", "rekey IKE SA",
                   "Delete IKE SA if found (Deprecated, use option -cmd ... instead)", IKE_ShowStateDetails))
        return;
    if (oneSaUsage(cmd, "Show details of IPsec SA bundle with specified id", "-ipsec-id", "IPsec SA bundle id",
                   "Additional operation on the found IPsec SA bundle", "delete IPsec SA bundle",
                   "rekey IPsec SA bundle", "Delete IPsec SA bundle if found (Deprecated, use option -cmd ... instead)",
                   IPsec_ShowStateDetails))
        return;
    {
        cmd.addCmd("Request to delete all IKE states", false);
        Options opts(cmd);
        opts.addopt("-clearikesa", "Delete all IKE states except PMP", true);
        cli::menu_arg_t<Options, bool> pmp(opts, nullptr);
        auto& delpmp = pmp.def("delpmp", "also delete PMP states", true);
        bool ran = false;
        const bool ok = delpmp.res(
            [&ran](int, bool) {
                ran = true;
                return 0;
            },
            0);
        if (ok && ran) (void)SendIkeDeleteAllCmd(delpmp.isSet());
    }
}
