// A protected message as its sender logs it and as its receiver does: the
// same Encrypted payload dump (IV and checksum) and the same inner payloads,
// the sender's nested inside the Encrypted payload.
#include <string>

#include "ike2_two_hosts.h"

using namespace ikt;

namespace {

struct SentLog : Ike2TwoHosts {};

// The payload list of the first logged line that starts with that text and
// shows that exchange, without the indentation (the nesting differs).
std::string payloads(const std::vector<std::string>& lines, const std::string& start, const std::string& exchange) {
    for (const std::string& l : lines) {
        if (l.find(start) == std::string::npos || l.find(exchange) == std::string::npos) continue;
        std::string body = l.substr(l.find(exchange) + exchange.size());
        for (size_t at; (at = body.find("\\x09")) != std::string::npos;) body.erase(at, 4);
        return body;
    }
    return std::string();
}

}  // namespace

TEST_F(SentLog, ProtectedMessageShowsItsInnerPayloads) {
    host().ruleLogLevel = 3;  // the IV and checksum are shown from level 3 on
    LogCapture log;
    establish();
    const std::vector<std::string> lines = log.lines();
    struct Case {
        const char* what;
        const char* sentAs;      // the sender's header line
        const char* receivedAs;  // the receiver's (the arrow the other way round)
        const char* firstInner;
    } cases[] = {
        {"IKE_AUTH request", "R<-I(IKE SA Auth)[1]", "I->R(IKE SA Auth)[1]", "IDi["},
        {"IKE_AUTH answer", "I<=R(IKE SA Auth)[1]", "R=>I(IKE SA Auth)[1]", "IDr["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sent = payloads(lines, "Sent message:", c.sentAs);
        const std::string rcvd = payloads(lines, "Rcvd message:", c.receivedAs);
        ASSERT_FALSE(rcvd.empty());
        ASSERT_NE(std::string::npos, rcvd.find("(IV[16]=")) << rcvd;
        EXPECT_NE(std::string::npos, sent.find(c.firstInner)) << sent;
        // Received: E(dump), inner...; sent: E(dump){inner...}.
        std::string expected = rcvd;
        const size_t dumpEnd = expected.find("), ", expected.find("ICV["));
        ASSERT_NE(std::string::npos, dumpEnd) << rcvd;
        expected.replace(dumpEnd, 3, "){");
        expected += "}";
        EXPECT_EQ(expected, sent);
    }
}
