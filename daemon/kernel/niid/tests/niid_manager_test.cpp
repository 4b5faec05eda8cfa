// The interfaces manager over the links of a test namespace: table order and
// pushes, messages, retries and bridge module 12 (the 5-second cycle:
// niid_ike_test.cpp).
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "cmdlink/stream.h"
#include "netns.h"
#include "niid/niid_manager.h"
#include "niid_fakes.h"
#include "policy_log.h"
#include "settingstore/server.h"

namespace {

using Names = std::vector<std::string>;

// The pushed tables and the broadcast lists hold network order, while rt::ip4() gives the host
// order that the manager's lookups take.
uint32_t net(const char* dotted) { return htonl(rt::ip4(dotted)); }

// Appends without looking for an existing entry, so a test can give two interfaces the same pseudo
// name.
void name(const std::string& real, const std::string& pseudo, int type = 0) {
    auto& list = LPARAMS::server.INTERFACES;
    basekit::ObjectLevelLockable::Lock guard(list);
    LPARAMS::Server::INTERFACE_t* item = LPARAMS::Server::listAdd(list);
    item->REAL_NAME.setValue(real);
    item->PSEUDO_NAME.setValue(pseudo);
    item->TYPE.setValue(type);
}

void clearNames() {
    auto& list = LPARAMS::server.INTERFACES;
    basekit::ObjectLevelLockable::Lock guard(list);
    LPARAMS::Server::listClear(list);
}

Names pushedNames(const std::vector<nt::pushed_entry_t>& push) {
    Names out;
    for (const nt::pushed_entry_t& e : push) out.push_back(e.phys_name);
    return out;
}

// Gives each test its own namespace with four links: A and B come from the namespace helper, C and
// D are a veth pair added here. D has no name in nameLanWanDmz(), so it is listed by the system
// but stays out of the pushed table.
class InterfacesManager : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!ns.open(&why)) GTEST_SKIP() << why;
        // The process id keeps the names of parallel runs apart. Even with a seven-digit id the
        // name has 10 characters, within the 15 that Linux allows for an interface.
        linkC = "kr" + std::to_string(getpid()) + "c";
        linkD = "kr" + std::to_string(getpid()) + "d";
        ns.ipBatch("link add " + linkC + " type veth peer name " + linkD + "\nlink set " + linkC + " up\nlink set " +
                   linkD + " up\naddr add 10.8.0.1/24 brd 10.8.0.255 dev " + linkC + "\n");
        nt::calls().reset();
        clearNames();
        // Drops whatever was logged during the setup, so the exact id lists compared in the tests
        // start from nothing.
        log.take();
    }
    void TearDown() override {
        clearNames();
        nt::calls().reset();
    }
    // Reading also empties the log: each call returns what was logged since the previous one, and
    // a bare ids() serves to discard messages.
    std::vector<log_msg_id> ids() { return log.ids(); }
    std::vector<nt::pushed_entry_t> lastPush() {
        std::lock_guard<std::mutex> guard(nt::calls().lock);
        return nt::calls().pushes.empty() ? std::vector<nt::pushed_entry_t>() : nt::calls().pushes.back();
    }
    // The lan/wan/dmz naming of the examples: A lan, B wan, C dmz.
    void nameLanWanDmz() {
        name(ns.linkA, "lan");
        name(ns.linkB, "wan");
        name(linkC, "dmz");
    }

    rt::TestNetns ns;
    pt::PolicyLog log{3};
    std::string linkC, linkD;
};

TEST_F(InterfacesManager, PolicyNamesComeFirstThenOtherNamedOnes) {
    nameLanWanDmz();
    RNetworkInterfacesManager m;
    m.UpdateInterfacesInfo();
    // Four links listed (loopback left out), all addresses known.
    EXPECT_EQ(m.systemList().size(), 4u);
    // Sorted before comparing because the order follows the system's listing, which the test does
    // not control. These addresses are in host order, unlike those in the push.
    std::vector<uint32_t> locals;
    m.GetAllLocalAddresses(locals);
    std::sort(locals.begin(), locals.end());
    EXPECT_EQ(locals, (std::vector<uint32_t>{rt::ip4("10.8.0.1"), rt::ip4("10.9.0.1")}));

    const Names lanWan{"lan", "wan"};
    log.take();
    m.ReloadInterfacesInfo(&lanWan);
    const std::vector<std::string> loaded = pt::texts_of(log.take(), 591);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_NE(loaded[0].find("lan [" + ns.linkA + "]: 10.9.0.1"), std::string::npos) << loaded[0];
    EXPECT_NE(loaded[0].find("wan [" + ns.linkB + "]: none"), std::string::npos) << loaded[0];
    EXPECT_NE(loaded[0].find("dmz [" + linkC + "]: 10.8.0.1"), std::string::npos) << loaded[0];
    const std::vector<nt::pushed_entry_t> push = lastPush();
    // The policy's names take positions 0 and 1 in the policy's own order, and dmz, named only in
    // the settings, follows at 2. Link B keeps its position with an empty address list, since
    // leaving it out would shift dmz to 1.
    EXPECT_EQ(pushedNames(push), (Names{ns.linkA, ns.linkB, linkC}));
    EXPECT_EQ(push.at(0).addrs, std::vector<uint32_t>{net("10.9.0.1")});
    EXPECT_TRUE(push.at(1).addrs.empty());
    std::string text;
    EXPECT_TRUE(m.AppendIfLogicalName(2, text));
    EXPECT_EQ(text, "dmz");
    EXPECT_TRUE(m.niidLoaded());
    char printed[16];
    // The result is the length of the text written: "Unknown(7):" has 11 characters, which fit in
    // the 16-byte buffer with the terminator.
    EXPECT_EQ(print_logical_itf_name(printed, sizeof printed, 7), 11);  // the process-wide manager is empty
    EXPECT_STREQ(printed, "Unknown(7):");

    // The same names and interfaces again: nothing is sent (593).
    ids();
    const size_t pushes = nt::calls().pushCount();
    m.ReloadInterfacesInfo(&lanWan);
    EXPECT_EQ(nt::calls().pushCount(), pushes);
    EXPECT_EQ(ids(), (std::vector<log_msg_id>{593}));
}

TEST_F(InterfacesManager, LaterInterfaceWithAUsedNameTakesThePosition) {
    nameLanWanDmz();
    name(linkD, "lan");
    RNetworkInterfacesManager m;
    m.UpdateInterfacesInfo();
    // Links A and D are both called lan here. Which one comes last depends on the system's
    // listing, so the expected winner is worked out from systemList() instead of being fixed to D.
    // The replaced interface gets no entry of its own, which leaves three entries for four named
    // links.
    std::string later;
    for (const NetInterfaceInfo& e : m.systemList())
        if (e.alias == "lan") later = e.name;  // the last listed one
    const Names lanWan{"lan", "wan"};
    m.ReloadInterfacesInfo(&lanWan);
    const Names pushed = pushedNames(lastPush());
    ASSERT_EQ(pushed.size(), 3u);
    EXPECT_EQ(pushed[0], later);
    EXPECT_EQ(pushed[1], ns.linkB);
    EXPECT_EQ(pushed[2], linkC);
}

TEST_F(InterfacesManager, RefusedPushIsRetriedNextCycle) {
    nameLanWanDmz();
    RNetworkInterfacesManager m;
    nt::calls().accept = false;
    m.UpdateInterfacesInfo();
    // 589 reports the changed listing and 590 the refused push. The socket rebind and the
    // broadcast reload belong to the change, so they happen even though the kernel did not take
    // the table.
    EXPECT_EQ(ids(), (std::vector<log_msg_id>{589, 590}));
    EXPECT_FALSE(m.niidLoaded());
    EXPECT_EQ(nt::calls().rebindCount(), 1);
    EXPECT_EQ(nt::calls().broadcastReloads.size(), 1u);

    nt::calls().accept = true;
    m.UpdateInterfacesInfo();  // nothing changed: only the push again
    // No 589 this time: the listing is the same, and only niidLoaded() being false causes another
    // push. The rebind and reload counts must stay at 1, or a kernel that keeps refusing would
    // have the sockets rebound in every cycle.
    EXPECT_EQ(ids(), (std::vector<log_msg_id>{591}));
    EXPECT_TRUE(m.niidLoaded());
    EXPECT_EQ(nt::calls().pushCount(), 2u);
    EXPECT_EQ(nt::calls().rebindCount(), 1);
    EXPECT_EQ(nt::calls().broadcastReloads.size(), 1u);

    m.UpdateInterfacesInfo();  // loaded and unchanged: nothing at all
    EXPECT_EQ(nt::calls().pushCount(), 2u);
    EXPECT_TRUE(ids().empty());
}

TEST_F(InterfacesManager, EmptyTableAndUndefinedNames) {
    RNetworkInterfacesManager m;
    m.UpdateInterfacesInfo();  // no names in the settings, no policy
    EXPECT_EQ(ids(), (std::vector<log_msg_id>{589, 592}));
    EXPECT_EQ(nt::calls().pushCount(), 1u);
    // An empty table is still pushed, as a null array with count 0, and 592 is logged instead of
    // 591.
    EXPECT_EQ(nt::calls().nullArrays, 1);
    EXPECT_TRUE(lastPush().empty());

    const Names withGhost{"ghost", "lan"};
    m.ReloadInterfacesInfo(&withGhost);
    const std::vector<pt::logged_t> logged = log.take();
    const std::vector<std::string> undefined = pt::texts_of(logged, 543);
    ASSERT_EQ(undefined.size(), 1u);
    EXPECT_NE(undefined[0].find("security policy: ghost, lan"), std::string::npos) << undefined[0];
    // Names with no interface keep their positions as entries with an empty physical name.
    // Dropping them would move the entries behind them and change what the policy's indexes refer
    // to.
    EXPECT_EQ(pushedNames(lastPush()), (Names{"", ""}));
    std::string text;
    EXPECT_TRUE(m.AppendIfLogicalName(0, text));
    EXPECT_EQ(text, "ghost(?)");
    text.clear();
    // Position 9 lies beyond the two entries. The call returns false but still appends a printable
    // text, so the return value is the only sign that the name is not real.
    EXPECT_FALSE(m.AppendIfLogicalName(9, text));
    EXPECT_EQ(text, "Unknown(9)");
}

TEST_F(InterfacesManager, AddressHeldByTwoInterfaces) {
    nameLanWanDmz();
    ns.ipBatch("addr add 10.7.7.7/32 dev " + ns.linkA + "\naddr add 10.7.7.7/32 dev " + ns.linkB + "\n");
    RNetworkInterfacesManager m;
    m.UpdateInterfacesInfo();
    const Names wanLan{"wan", "lan"};
    m.ReloadInterfacesInfo(&wanLan);
    ASSERT_EQ(pushedNames(lastPush()), (Names{ns.linkB, ns.linkA, linkC}));

    // The lookup by physical name goes through the system's listing, not the pushed table, so its
    // expected answer is the first listed holder of the address, which may be A or B.
    std::string firstListed;
    for (const NetInterfaceInfo& e : m.systemList())
        if (firstListed.empty() &&
            std::find(e.addresses.begin(), e.addresses.end(), net("10.7.7.7")) != e.addresses.end())
            firstListed = e.name;
    std::string name;
    unsigned index = 0;
    unsigned untouched = 77;
    ASSERT_TRUE(m.FindInterfacePhysicalNameByAddr(rt::ip4("10.7.7.7"), name, index, &untouched));
    EXPECT_EQ(name, firstListed);
    EXPECT_EQ(index, name == ns.linkA ? ns.indexA : ns.indexB);
    // The optional last argument is not written by this lookup, and the next call shows that it
    // may be null.
    EXPECT_EQ(untouched, 77u);
    EXPECT_FALSE(m.FindInterfacePhysicalNameByAddr(rt::ip4("10.6.6.6"), name, index, nullptr));

    // By table order: wan (B) comes first.
    EXPECT_EQ(m.FindInterfaceByAddr({"x", "lan", "wan"}, rt::ip4("10.7.7.7")), 2u);
    // The table order is wan, lan, dmz. The first holder there is wan, found at position 2 of
    // {"x", "lan", "wan"}. When wan is missing from the list, the search does not go on to lan,
    // though lan holds the address too: the result is 2, the size of the list, meaning not found.
    EXPECT_EQ(m.FindInterfaceByAddr({"x", "lan"}, rt::ip4("10.7.7.7")), 2u);  // wan not among them
    EXPECT_EQ(m.FindInterfaceByAddr({"dmz"}, rt::ip4("10.8.0.1")), 0u);

    // The list operations append.
    std::vector<uint32_t> broadcasts;
    // Called twice on the same vector to show that earlier contents stay; a caller that wants a
    // fresh list has to clear it first.
    m.GetPcapBroadcastAddresses(broadcasts);
    m.GetPcapBroadcastAddresses(broadcasts);
    // Only C's address has a broadcast address.
    EXPECT_EQ(broadcasts, (std::vector<uint32_t>{net("10.8.0.255"), net("10.8.0.255")}));
    std::vector<uint32_t> multi{1};
    m.GetAllMulticastedLocalAddresses(linkC, multi);
    EXPECT_EQ(multi, (std::vector<uint32_t>{1, net("10.8.0.1")}));

    // The cluster's calls go through unchanged.
    __log_level level{2};
    EXPECT_TRUE(m.CreateAutopassMulticastFilters({net("10.8.0.1")}, 5000, "239.1.2.3", level));
    EXPECT_TRUE(m.CreateAutopassMulticastFilters({}, 5000, "not an address", level));
    // Deleting is a reload with no local addresses, recorded with level 3. Group text that is not
    // an address does not stop the call before it, which passes on 0xFFFFFFFF.
    EXPECT_TRUE(m.DeleteAutopassMulticastFilters());
    ASSERT_EQ(nt::calls().multicastReloads.size(), 3u);
    EXPECT_EQ(nt::calls().multicastReloads[0].group, rt::ip4("239.1.2.3"));
    EXPECT_EQ(nt::calls().multicastReloads[0].level, 2);
    EXPECT_EQ(nt::calls().multicastReloads[1].group, 0xFFFFFFFFu);
    EXPECT_EQ(nt::calls().multicastReloads[2].level, 3);
    EXPECT_TRUE(nt::calls().multicastReloads[2].locals.empty());
    // The fakes answer true for active and false for passive, so the two checks together show that
    // the kernel's answer is returned and not a constant.
    EXPECT_TRUE(m.RequestToKernelSetActive());
    EXPECT_FALSE(m.RequestToKernelSetPassive());
}

// Every descriptor of the process taken (under a lowered limit) for its life.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = 256;
        // Returns without opening anything when the limit is already below 256 or cannot be
        // lowered. exhausted() then stays false, and the test stops at its ASSERT instead of
        // passing without the condition it needs.
        if (saved_.rlim_cur < low.rlim_cur || setrlimit(RLIMIT_NOFILE, &low) != 0) return;
        lowered_ = true;
        // Runs until open() fails. With 10 descriptors already in use it would hold 246 more.
        // Nothing runs between the failed call and the next line, so errno still tells a full
        // table (EMFILE) from another error.
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
        exhausted_ = errno == EMFILE;
    }
    ~DescriptorsExhausted() {
        for (int fd : held_) close(fd);
        if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool exhausted() const { return exhausted_; }

private:
    rlimit saved_{};
    bool lowered_ = false, exhausted_ = false;
    std::vector<int> held_;
};

TEST_F(InterfacesManager, FailedListingChangesNothingAndTheNextCycleTriesAgain) {
    nameLanWanDmz();
    RNetworkInterfacesManager m;
    m.UpdateInterfacesInfo();
    ASSERT_TRUE(m.niidLoaded());
    // Copies, not references, because the manager's own lists are compared with them after the
    // failed cycle.
    const std::vector<NetInterfaceInfo> before = m.systemList();
    const std::vector<NetInterfaceInfo> table = m.niidTable();
    const size_t pushes = nt::calls().pushCount();
    const int rebinds = nt::calls().rebindCount();
    ids();
    // Makes a real change before the descriptors run out, so the failing cycle has something to
    // miss and the following one something to find.
    ns.ipBatch("addr add 10.6.0.1/24 dev " + ns.linkB + "\n");
    {
        DescriptorsExhausted full;  // the listing cannot open its socket
        ASSERT_TRUE(full.exhausted());
        m.UpdateInterfacesInfo();
    }
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(nt::calls().pushCount(), pushes) << "an empty or partial table was pushed";
    EXPECT_EQ(nt::calls().rebindCount(), rebinds);
    EXPECT_TRUE(IsNetworkInterfacesInfoEqual(m.systemList(), before));
    EXPECT_TRUE(IsNetworkInterfacesInfoEqual(m.niidTable(), table));
    EXPECT_TRUE(m.niidLoaded());

    m.UpdateInterfacesInfo();
    // The change is still reported because the failed listing did not replace the stored one. Had
    // it been stored as an empty list, the manager would have seen all interfaces disappear and
    // pushed that.
    EXPECT_EQ(ids(), (std::vector<log_msg_id>{589, 591}));
    EXPECT_EQ(nt::calls().pushCount(), pushes + 1);
    EXPECT_EQ(nt::calls().rebindCount(), rebinds + 1);
}

// An administrator check that says yes for module 12 command 1 only.
class AllowInterfaces : public CommandListener {
public:
    AllowInterfaces() : CommandListener(21) {}
    bool ExecCommand(BridgeSession&, long, const std::string& in, std::string&) override {
        CommandStreamIn s(in);
        uint32_t module;
        int32_t command;
        s >> module >> command;
        // Both numbers have to match, so a set request that asked for permission under another
        // module or command would be refused and the test would fail.
        return module == 12 && command == 1;
    }
};

int g_applied = 0;
void applied(bool before) {
    // Counts only calls made with before false, so one complete apply adds one even if the
    // callback also runs ahead of the change.
    if (!before) ++g_applied;
}

TEST_F(InterfacesManager, BridgeListAndSetNames) {
    nameLanWanDmz();
    RNetworkInterfacesManager m;
    m.UpdateInterfacesInfo();
    BridgeSession session(new BridgeSession::BridgeSessionPrivate(), RW_MODE_WAIT);

    std::string out;
    ASSERT_TRUE(m.ExecCommand(session, 0, "", out));
    std::vector<NetInterfaceInfo> listed;
    CommandStreamIn listedIn(out);
    listedIn >> listed;
    ASSERT_EQ(listed.size(), 4u);
    for (size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].name, m.systemList()[i].name);
        EXPECT_EQ(listed[i].alias, m.systemList()[i].alias);
        // The link index does not travel in the stream and reads back as 0, so a receiver has to
        // identify interfaces by name.
        EXPECT_EQ(listed[i].index, 0u);  // not carried
    }

    // Only a type changes: the whole INTERFACES list is written again from
    // the listing, one element per interface, and the table is pushed.
    NetInterfaceInfo change;
    change.name = ns.linkA;
    change.alias = "lan";
    change.encapsulation = IP_ENC_L2_BRIDGE_WITH_IP_FILT;
    std::string request;
    CommandStreamOut requestOut(request);
    requestOut << std::vector<NetInterfaceInfo>{change};
    // With no listener to grant it, the change is refused before the settings are touched: the
    // three elements from nameLanWanDmz() remain.
    EXPECT_FALSE(m.ExecCommand(session, 1, request, out));  // no administrator check registered
    EXPECT_EQ(LPARAMS::server.INTERFACES.items.size(), 3u);

    AllowInterfaces auth;
    AddCommandListener(&auth);
    LPARAMS::server.INTERFACES.applyCallbacks.push_back(applied);
    g_applied = 0;
    const size_t pushes = nt::calls().pushCount();
    // The result is kept and checked only after the listener and the callback are removed. A
    // failing ASSERT here would return with a pointer to the local auth still registered, and
    // later tests would run into it.
    const bool done = m.ExecCommand(session, 1, request, out);
    // A short request is a stream error once the check has passed.
    EXPECT_THROW((void)m.ExecCommand(session, 1, std::string("\x05", 1), out), CommandStreamError);
    DelCommandListener(&auth);
    LPARAMS::server.INTERFACES.applyCallbacks.pop_back();
    ASSERT_TRUE(done);
    // One apply and one push for two permitted requests: the one-byte request throws while being
    // read, before it changes anything.
    EXPECT_EQ(g_applied, 1);
    EXPECT_EQ(nt::calls().pushCount(), pushes + 1);
    const std::vector<nt::pushed_entry_t> push = lastPush();
    for (const nt::pushed_entry_t& e : push)
        if (e.phys_name == ns.linkA) {
            // The same choice has two forms: the settings store TYPE 2, while the pushed entry
            // carries flags 1.
            EXPECT_EQ(e.flags, 1);
        }
    {
        auto& list = LPARAMS::server.INTERFACES;
        basekit::ObjectLevelLockable::Lock guard(list);
        // Grows from three elements to four, because link D, which had no entry before, gets one
        // from the listing. The order now follows systemList(), not the order in which the names
        // were added.
        ASSERT_EQ(list.items.size(), 4u);
        for (size_t i = 0; i < list.items.size(); ++i) {
            EXPECT_EQ(list.items[i]->REAL_NAME.getValue(), m.systemList()[i].name);
            if (list.items[i]->REAL_NAME.getValue() == ns.linkA) {
                EXPECT_EQ(list.items[i]->TYPE.getValue(), 2);
            }
        }
    }
    // Only commands 0 (list) and 1 (set) are used above; another number is answered with false and
    // no exception.
    EXPECT_FALSE(m.ExecCommand(session, 2, "", out));
}

}  // namespace
