// The net-snmp node handler in this process, as the agent calls it, over the
// stand-in listeners: modes, processed requests and error statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_listeners.h"
#include "snmp/mibhook.h"
#include "snmp/mibhook_agent.h"

namespace {

using fake::Sent;

// A request list as the agent hands it over, each variable named by the
// arcs below the root.
class Requests {
public:
    // The vector gets its full size here and does not grow later, so the next and prev pointers
    // taken into it stay valid. Its elements start zeroed, which leaves status, processed and
    // range_end clear until a test or the handler sets them.
    explicit Requests(const std::vector<std::string>& names) : requests_(names.size()) {
        for (size_t i = 0; i < names.size(); ++i) {
            std::vector<oid> arcs = Arcs(names[i]);
            netsnmp_variable_list* var = nullptr;
            // ASN_NULL marks a variable that holds no value yet. The tests read that type
            // afterwards to tell a variable the handler left alone from one it filled.
            snmp_varlist_add_variable(&var, arcs.data(), arcs.size(), ASN_NULL, nullptr, 0);
            requests_[i].requestvb = var;
            if (i > 0) {
                requests_[i - 1].next = &requests_[i];
                requests_[i].prev = &requests_[i - 1];
            }
        }
    }
    ~Requests() {
        // Each variable was built as a list of its own, so each is freed on its own. The request
        // structs belong to the vector.
        for (netsnmp_request_info& request : requests_) snmp_free_varbind(request.requestvb);
    }
    // Passes no registration, so a GETNEXT run this way is not held to one row and can move on to
    // a later object. The handler gets the head of the list, so there must be at least one name.
    int Run(int mode) {
        netsnmp_agent_request_info info = {};
        info.mode = mode;
        return extension_query(nullptr, nullptr, &info, &requests_[0]);
    }
    // As the agent calls the handler of the row `row` (below the root) for a
    // GETNEXT: that registration, and each request's range ending at the
    // row's last arc and one.
    int RunNextIn(const std::string& row) {
        std::vector<oid> root = Arcs(row), end = root;
        // Raising the last arc gives the first name past the row's subtree: row 2.1.2.1.1.1 ends
        // at 2.1.2.1.1.2, so 2.1.2.1.1.1.4 is still inside, and scalar 1.2.0 ends at 1.2.1.
        ++end.back();
        netsnmp_handler_registration registration = {};
        registration.rootoid = root.data();
        registration.rootoid_len = root.size();
        for (netsnmp_request_info& request : requests_) {
            request.range_end = end.data();
            request.range_end_len = end.size();
        }
        netsnmp_agent_request_info info = {};
        info.mode = MODE_GETNEXT;
        int status = extension_query(nullptr, &registration, &info, &requests_[0]);
        // The range ends point into the local vector `end`, which dies with this call, so they are
        // cleared before returning.
        for (netsnmp_request_info& request : requests_) request.range_end = nullptr;
        return status;
    }
    netsnmp_request_info& operator[](size_t i) { return requests_[i]; }
    // The name of request i below the root.
    std::string Name(size_t i) {
        // The root's arcs are skipped by count and not compared, so this suits names that lie
        // below the root. A name no longer than the root gives an empty string.
        size_t skip = MIBhook::Hive().size();
        std::string out;
        const netsnmp_variable_list* var = requests_[i].requestvb;
        for (size_t at = skip; at < var->name_length; ++at)
            out += (out.empty() ? "" : ".") + std::to_string(var->name[at]);
        return out;
    }

private:
    // The root's arcs and those of `below` ("1.1.0").
    static std::vector<oid> Arcs(const std::string& below) {
        TIDnotion root = MIBhook::Hive();
        std::vector<oid> arcs(root.arcs().begin(), root.arcs().end());
        // For "1.1.0" the dots are found at 1 and 3, giving arcs 1, 1 and 0. After the last arc
        // find returns npos, the oversized length makes substr take the rest, and setting `at` to
        // the size ends the loop.
        for (size_t at = 0; at < below.size();) {
            size_t dot = below.find('.', at);
            arcs.push_back(std::stoul(below.substr(at, dot - at)));
            at = dot == std::string::npos ? below.size() : dot + 1;
        }
        return arcs;
    }

    std::vector<netsnmp_request_info> requests_;
};

class Handler : public fake::Daemon {
protected:
    void SetUp() override {
        // The listeners and the server must be up before the hook starts. The base also empties
        // the log first, so a command sent by init_mibhook would stay in it and upset the exact
        // comparisons in the tests.
        fake::Daemon::SetUp();
        init_mibhook();
    }
    void TearDown() override {
        // Reverse of SetUp: the hook is shut down while the server it talks to is still running.
        deinit_mibhook();
        fake::Daemon::TearDown();
    }
};

TEST_F(Handler, AnyModeButGetAndGetNextIsRefusedWithoutACommand) {
    for (int mode : std::vector<int>{MODE_SET_RESERVE1, MODE_SET_ACTION, MODE_SET_COMMIT, MODE_GETBULK}) {
        // Built anew for each mode, so a status left by one mode cannot pass for the next one's.
        // The two names cover a scalar and a column cell.
        Requests requests({"1.1.0", "2.1.2.1.1.1.4"});
        // The handler itself reports success even here; the refusal is carried by the status of
        // each request.
        EXPECT_EQ(SNMP_ERR_NOERROR, requests.Run(mode));
        EXPECT_EQ(SNMP_ERR_NOACCESS, requests[0].status) << mode;
        EXPECT_EQ(SNMP_ERR_NOACCESS, requests[1].status) << mode;
    }
    EXPECT_TRUE(log.Take().empty());
}

TEST_F(Handler, ARequestAlreadyProcessedIsLeftAlone) {
    Requests requests({"1.1.0", "1.2.0", "1.3.0"});
    requests[1].processed = 1;
    EXPECT_EQ(SNMP_ERR_NOERROR, requests.Run(MODE_GET));
    // 1.1.0 is command 21 and 1.3.0 is command 23. The missing 22 shows that the processed request
    // was passed over before anything was sent, and that the walk went on to the one after it.
    EXPECT_EQ(log.Take(),
              (std::vector<Sent>{{bridge::module::SnmpStatus, 21, ""}, {bridge::module::SnmpStatus, 23, ""}}));
    EXPECT_EQ(ASN_OCTET_STR, requests[0].requestvb->type);
    EXPECT_EQ(ASN_NULL, requests[1].requestvb->type);
    EXPECT_EQ(ASN_INTEGER, requests[2].requestvb->type);
    EXPECT_EQ(23, *requests[2].requestvb->val.integer);
}

TEST_F(Handler, StatusesBecomeRequestErrors) {
    // Command 22 fails although it also fills in four well-formed bytes, so the error must come
    // from the result code and not from an unreadable reply.
    status.SetAnswer([](long command, const std::string&, std::string& out) {
        out = fake::u32(uint32_t(command));
        return command != 22;
    });
    Requests requests({"3.0", "1.2.0", "1.3.0"});
    EXPECT_EQ(SNMP_ERR_NOERROR, requests.Run(MODE_GET));
    // 3.0 names no object, while 1.2.0 is a known object whose command fails, hence the two
    // different errors. The third request still succeeds, so one failure does not stop the list.
    EXPECT_EQ(SNMP_ERR_NOSUCHNAME, requests[0].status);
    EXPECT_EQ(SNMP_ERR_GENERR, requests[1].status);
    EXPECT_EQ(SNMP_ERR_NOERROR, requests[2].status);

    // Past the last row the agent goes on to what follows: the variable is
    // left as it came, without an error (which would end a manager's walk).
    Requests last({"2.60.5.18.1.58.7"});
    // No rows were set for the ike listener, so it answers with the end of the table, and column
    // 58 is the last object, leaving nothing to move on to.
    EXPECT_EQ(SNMP_ERR_NOERROR, last.Run(MODE_GETNEXT));
    EXPECT_EQ(SNMP_ERR_NOERROR, last[0].status);
    EXPECT_EQ(ASN_NULL, last[0].requestvb->type);
    EXPECT_EQ("2.60.5.18.1.58.7", last.Name(0));
}

TEST_F(Handler, GetNextAnswersFromTheRegistrationsRowAndLeavesTheRestToTheAgent) {
    filters.SetRows({4});
    struct Case {
        const char* row;
        const char* from;
        const char* name;  // nullptr: left to the agent
        std::vector<Sent> sent;
    };
    // A start of 0xFFFFFFFF asks for a column's first row and is sent when the starting name holds
    // no index in that column, as when 2.1.2.1.1.1.4 enters column 2. From row 4 of column 1 the
    // listener reports the end, and the handler does not try column 2, which is another
    // registration. The scalar cases left to the agent send nothing at all.
    const Case cases[] = {
        {"1.2.0", "1.1.0", "1.2.0", {{bridge::module::SnmpStatus, 22, ""}}},
        {"1.1.0", "1.1.0", nullptr, {}},
        {"1.1.0", "1.1.0.5", nullptr, {}},
        {"2.1.2.1.1.1", "2.1.2.1.1.1", "2.1.2.1.1.1.4", {{bridge::module::SnmpFilters, 31, fake::u32(0xFFFFFFFFu)}}},
        {"2.1.2.1.1.1", "2.1.2.1.1.1.4", nullptr, {{bridge::module::SnmpFilters, 31, fake::u32(4)}}},
        {"2.1.2.1.1.2", "2.1.2.1.1.1.4", "2.1.2.1.1.2.4", {{bridge::module::SnmpFilters, 32, fake::u32(0xFFFFFFFFu)}}},
    };
    for (const Case& c : cases) {
        Requests requests({c.from});
        EXPECT_EQ(SNMP_ERR_NOERROR, requests.RunNextIn(c.row));
        EXPECT_EQ(SNMP_ERR_NOERROR, requests[0].status) << c.row << " from " << c.from;
        if (c.name == nullptr) {
            EXPECT_EQ(ASN_NULL, requests[0].requestvb->type) << c.row << " from " << c.from;
            EXPECT_EQ(c.from, requests.Name(0));
        } else {
            EXPECT_EQ(c.name, requests.Name(0)) << c.row << " from " << c.from;
        }
        // Take also empties the log, so each case is compared with its own commands alone.
        EXPECT_EQ(log.Take(), c.sent) << c.row << " from " << c.from;
    }
}

TEST_F(Handler, GetNextRenamesTheVariable) {
    // Without a registration the search crosses objects. 1.7.0 moves to the next scalar, 2.1.3.6.0
    // enters the column at its lowest row, 6, and index 6 moves on to 9, the first row above it.
    ipsec.SetRows({6, 9});
    Requests requests({"1.7.0", "2.1.3.6.0", "2.1.3.10.1.1.6"});
    EXPECT_EQ(SNMP_ERR_NOERROR, requests.Run(MODE_GETNEXT));
    EXPECT_EQ("2.1.1.1.0", requests.Name(0));
    EXPECT_EQ(ASN_COUNTER64, requests[0].requestvb->type);
    EXPECT_EQ("2.1.3.10.1.1.6", requests.Name(1));
    EXPECT_EQ(ASN_COUNTER, requests[1].requestvb->type);
    EXPECT_EQ("2.1.3.10.1.1.9", requests.Name(2));
}

}  // namespace
