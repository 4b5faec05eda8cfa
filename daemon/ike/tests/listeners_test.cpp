// The IKE bridge modules 2 and 16 over the real bridge server, spoken to by a
// client written here on the socket, so the bytes on the wire are checked.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>

#include "cmdlink/server.h"
#include "ike/ike_alg.h"
#include "ike/ike_interface.h"
#include "ike/ike_listeners.h"
#include "kt/wait.h"
#include "machinery_fakes.h"
#include "sa_fixture.h"

namespace ikt {
namespace {

// ---- the raw client ----

const int kWaitMs = 30000;

// Numbers travel in the host's memory order, unconverted. On a little-endian host u32(1) is the
// bytes 01 00 00 00.
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
// A text is a 4-byte length followed by its bytes with no terminator, so str("77") is 6 bytes long
// and an empty text is 4 zero bytes.
std::string str(const std::string& s) { return u32((uint32_t)s.size()) + s; }

// One connection to the bridge. The constructor connects and greets; if either fails, fd is -1,
// which is how the suite finds out whether the server is up yet.
struct RawClient {
    RawClient() {
        const char* root = getenv("TOLVANE_ROOT");
        const std::string name = std::string(root != nullptr ? root : "") + "/var/run/tolvane/tunneld_sessions_socket";
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The first byte of sun_path stays zero, which on Linux puts the name in the abstract
        // socket namespace: nothing is created in the file system, whatever the name looks like.
        memcpy(a.sun_path + 1, name.data(), name.size());
        // The length counts 2 bytes of address family, the leading zero byte and the name. An
        // abstract name is compared over its full given length, so passing sizeof a would add
        // trailing zeros and name another socket.
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), (socklen_t)(3 + name.size())) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        const std::string hello =
            str("1.0") + u32(0) + str("ike test") + str("/usr/bin/iketest") + str("77") + str("tester");
        int32_t code = -1;
        std::string reply;
        // The greeting is an ordinary frame to module 0, command 0. A code other than 0 counts as
        // no connection, just like a failed connect.
        if (!call(0, 0, hello, code, reply) || code != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~RawClient() {
        if (fd >= 0) close(fd);
    }
    // Collects exactly n bytes, since a stream socket may deliver a reply in pieces. On a timeout,
    // an error or the end of the stream it returns what it has, so callers compare the size. The
    // time limit is per wait, not for the whole read.
    std::string readN(size_t n) {
        std::string out;
        while (out.size() < n) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, kWaitMs) <= 0) break;
            char buf[8192];
            // Asking for no more than what is left of n keeps bytes of a following answer in the
            // socket for the next read.
            const ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buf, (size_t)got);
        }
        return out;
    }
    bool readU32(uint32_t& v) {
        const std::string b = readN(4);
        if (b.size() != 4) return false;
        memcpy(&v, b.data(), 4);
        return true;
    }
    // Code 0 carries the reply; code 5 (authorisation required) is followed
    // by the listener's own code.
    bool call(uint32_t module, int32_t command, const std::string& payload, int32_t& code, std::string& reply) {
        // A request is module, command and payload length, then the payload: command 11 with a ref
        // is 12 + 8 = 20 bytes.
        const std::string frame = u32(module) + u32((uint32_t)command) + u32((uint32_t)payload.size()) + payload;
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole test program.
        if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != (ssize_t)frame.size()) return false;
        uint32_t c;
        if (!readU32(c)) return false;
        code = (int32_t)c;
        reply.clear();
        // No length and no reply follow a code other than 0. After code 5 one more word is still
        // in the socket, and the caller has to take it with readU32 before the next call, or that
        // call would read it as its own code.
        if (code != 0) return true;
        uint32_t n;
        if (!readU32(n)) return false;
        reply = readN(n);
        return reply.size() == n;
    }
    // The reply of a command that must answer code 0.
    std::string ok(uint32_t module, int32_t command, const std::string& payload = "") {
        // Starting at -1 keeps a broken conversation from passing as code 0.
        int32_t code = -1;
        std::string reply;
        EXPECT_TRUE(call(module, command, payload, code, reply)) << module << "/" << command;
        EXPECT_EQ(0, code) << module << "/" << command;
        return reply;
    }
    // Gives the answer's code alone, or -1 when the conversation itself broke. Code 5 needs call()
    // instead, because of the second word that follows it.
    int32_t code(uint32_t module, int32_t command, const std::string& payload = "") {
        int32_t c = -1;
        std::string reply;
        return call(module, command, payload, c, reply) ? c : -1;
    }
    // The server ended the connection (a command that threw ends it).
    bool closedByPeer() {
        // The end of a stream also makes the socket readable, so poll returns for it. The recv
        // then tells the cases apart: 0 is an orderly close, while 1 means the server answered
        // something.
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) <= 0) return false;
        char c;
        return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }
    int fd = -1;
};

// Reads the positional fields of a reply.
struct Reader {
    // Takes fields in wire order, each read moving pos past its field. A read beyond the end sets
    // failed and gives a zero or empty value, so a test can read on and check atEnd() once.
    explicit Reader(std::string b) : bytes(std::move(b)) {}
    template <typename T>
    T get() {
        T v{};
        if (pos + sizeof v > bytes.size()) {
            failed = true;
            return v;
        }
        // Fields are packed without padding, so one may start at an odd offset; memcpy reads it
        // whatever its alignment.
        memcpy(&v, bytes.data() + pos, sizeof v);
        pos += sizeof v;
        return v;
    }
    std::string text() {
        const uint32_t n = get<uint32_t>();
        if (failed || pos + n > bytes.size()) {
            failed = true;
            return std::string();
        }
        std::string s = bytes.substr(pos, n);
        pos += n;
        return s;
    }
    std::vector<uint64_t> refs() {
        // A count that could not be read is 0, so a failed read gives an empty list.
        std::vector<uint64_t> v(get<uint32_t>());
        for (auto& r : v) r = get<uint64_t>();
        return v;
    }
    // Also false when bytes are left over, which catches a reply that carries more fields than the
    // test knows of.
    bool atEnd() const { return !failed && pos == bytes.size(); }
    const std::string bytes;
    size_t pos = 0;
    bool failed = false;
};

// The administrator check of the test: one switch for every session.
struct SwitchAuth : CommandListener {
    SwitchAuth() : CommandListener(21) {}
    bool ExecCommand(BridgeSession&, long command, const std::string&, std::string&) override {
        // Grants command 0 and refuses the rest; with allow off, the privileged commands below
        // answer code 5.
        return command == 0 && allow;
    }
    // Atomic because the test flips it while the server may be asking on another thread.
    std::atomic<bool> allow{true};
};

// An event that holds an SA's run slot until the test lets it go.
struct Blocker : IkeEvent {
    kt::Gate gate;
    kt::Latch running;
    IkeEvent* clone() override { return nullptr; }
    void process(IkeSa*) override {
        // Counted down before the wait, so a test that has seen running knows the SA's run slot is
        // taken and stays taken until it opens the gate.
        running.countDown();
        gate.wait();
    }
    // The event lives on the test's stack, so letting go of it must not free it.
    void delEvent() override {}
};

// The server runs once for the suite, while each test gets its own pair of listeners. Their
// session and pending counts therefore start afresh and can be compared with exact numbers.
struct Listeners : SaCore {
    static void SetUpTestSuite() {
        // The hooks look up the global pointer at each call instead of keeping a listener, so they
        // follow the one of the current test and do nothing between tests.
        infoHooks().created = [](uint64_t ref) {
            if (ikeCommandListener != nullptr) ikeCommandListener->infoNewIkeSa(ref);
        };
        infoHooks().gone = [](uint64_t ref) {
            if (ikeCommandListener != nullptr) ikeCommandListener->infoGoneIkeSa(ref);
        };
        infoHooks().access = [](IkeSaInfoAccess& access) {
            if (ikeCommandListener != nullptr) ikeCommandListener->infoAccessIkeSa(access);
        };
        AddCommandListener(&auth());
        BridgeServerSide_init();
        // The server may not accept connections at once, so the probe connects and greets until it
        // succeeds. Each probe closes its connection again at the end of the expression.
        ASSERT_TRUE(kt::eventually([] { return RawClient().fd >= 0; })) << "bridge server did not start";
    }
    static void TearDownTestSuite() {
        BridgeServerSide_finit();
        DelCommandListener(&auth());
    }
    // A function-local static, so adding and removing the listener concern the same object, which
    // outlives the server.
    static SwitchAuth& auth() {
        static SwitchAuth a;
        return a;
    }

    void SetUp() override {
        SaCore::SetUp();
        ikeSetClock(nullptr);
        // The timer base comes from the wall clock, by which the snapshot test below also measures
        // its five seconds.
        timerService.setBase(time(nullptr) - 1);
        auth().allow = true;
        ikeCommandListener = new IkeCommandListener;
        ASSERT_TRUE(ikeCommandListener->Register());
        // Its snapshot is taken here, before the test adds any SA. A test that walks over its own
        // SAs has to call renewSnapshot() after adding them.
        ikeSnmpListener = new IkeSnmpListener;
        ASSERT_TRUE(ikeSnmpListener->Register());
    }
    void TearDown() override {
        // The listeners go and their pointers are cleared before the base tears down, so a hook
        // called from there finds null and not a deleted listener.
        delete ikeSnmpListener;
        ikeSnmpListener = nullptr;
        delete ikeCommandListener;
        ikeCommandListener = nullptr;
        SaCore::TearDown();
    }
    // A fresh snapshot for the walks (the listener takes one when made).
    void renewSnapshot() {
        delete ikeSnmpListener;
        ikeSnmpListener = new IkeSnmpListener;
        ASSERT_TRUE(ikeSnmpListener->Register());
    }
    // An SA is known outside by its own SPI: this is the ref that listings give and that commands
    // take.
    static uint64_t refOf(FakeSa* sa) { return sa->mySpi; }
};

TEST_F(Listeners, CountersAnswerTheBlockWordByWord) {
    FakeSa* sa = add();
    RawClient c;
    ASSERT_GE(c.fd, 0);
    const std::string reply = c.ok(2, 5);
    // 109 counters of 4 bytes each. Word w starts at byte 4 * w, so byte 16 below is word 4.
    ASSERT_EQ(436u, reply.size());
    IkeInfo info;
    IkeGetInfo(info);
    for (unsigned w = 0; w < 109; ++w) EXPECT_EQ(info.w[w], Reader(reply.substr(4 * w, 4)).get<uint32_t>()) << w;
    EXPECT_EQ(1u, Reader(reply.substr(0, 4)).get<uint32_t>()) << "one SA initiated, in the total";
    EXPECT_EQ(1u, Reader(reply.substr(16, 4)).get<uint32_t>()) << "one IKEv2 SA initiated";
    // A listener's 0 reaches the client as code 4; the tests below rely on the same code for every
    // command that declines.
    EXPECT_EQ(4, c.code(2, 99)) << "an unknown command answers 0";
    ikeSaList.releaseSa(sa);
}

TEST_F(Listeners, PrivilegedCommandsAskFirstAndThenReadTheirPayload) {
    FakeSa* sa = add();
    const uint64_t ref = refOf(sa);
    // Only the test's own reference is given back. The table still holds the SA, as the size of 1
    // below checks.
    ikeSaList.releaseSa(sa);
    {
        // Refused: code 5, then the command's 0; nothing happens, the short
        // payload is never read.
        auth().allow = false;
        RawClient c;
        for (int32_t command : {7, 8, 16}) {
            int32_t code = -1;
            std::string reply;
            ASSERT_TRUE(c.call(2, command, u32(1), code, reply));
            EXPECT_EQ(5, code) << command;
            uint32_t second = 0;
            // Read for its own sake too: left in the socket, this word would be taken for the code
            // of the next command in the loop.
            ASSERT_TRUE(c.readU32(second));
            EXPECT_EQ(4u, second) << command;
        }
        EXPECT_EQ(1u, ikeSaList.size());
    }
    auth().allow = true;
    struct Case {
        int32_t command;
        std::string payload;
    } shortOnes[] = {{7, u32(1)}, {8, ""}, {16, u32(7)}};
    // Commands 7 and 16 need an 8-byte ref and get 4 bytes; command 8 needs one byte and gets
    // none. The frames are sent by hand because no code comes back, and each case needs a new
    // client because the connection ends with it.
    for (const Case& k : shortOnes) {
        RawClient c;
        const std::string frame = u32(2) + u32((uint32_t)k.command) + u32((uint32_t)k.payload.size()) + k.payload;
        ASSERT_EQ((ssize_t)frame.size(), send(c.fd, frame.data(), frame.size(), MSG_NOSIGNAL));
        EXPECT_TRUE(c.closedByPeer()) << "command " << k.command << " threw";
    }
    EXPECT_EQ(1u, ikeSaList.size());

    RawClient c;
    FakeSa* v1 = add(IKE_VERSION_1);
    EXPECT_EQ(4, c.code(2, 16, u64(refOf(v1)))) << "an IKEv1 SA is not rekeyed";
    // The IKEv1 SA has to go before the deletion below, which waits for the table to become empty.
    v1->destroy(ikeReason(IKE_DEL_SYSTEM));
    ikeSaList.releaseSa(v1);
    EXPECT_EQ(0, c.code(2, 16, u64(ref))) << "the IKEv2 SA is";
    EXPECT_EQ(4, c.code(2, 7, u64(ref + 1))) << "no such SA";
    EXPECT_EQ(0, c.code(2, 7, u64(ref)));
    // Code 0 says the deletion was accepted; the SA may leave the table a little later, hence the
    // wait.
    EXPECT_TRUE(kt::eventually([] { return ikeSaList.size() == 0; }));

    sa = add();
    ikeSaList.releaseSa(sa);
    // One zero byte is the shortest payload command 8 accepts. Unlike after command 7, the table
    // is checked without waiting, so the SAs must be gone by the time the answer arrives.
    EXPECT_EQ(0, c.code(2, 8, std::string(1, '\0')));
    EXPECT_EQ(0u, ikeSaList.size()) << "cleared";
}

// Command 9 answers two lists, the refs created and then the refs gone since the session last
// asked. Session a sees {first} and {}, then {second} and {first}, then {} and {}; its reads take
// nothing from what session b gets.
TEST_F(Listeners, ChangeListsPerSession) {
    FakeSa* first = add();
    RawClient a, b;
    Reader ra(a.ok(2, 9));
    EXPECT_EQ(std::vector<uint64_t>{refOf(first)}, ra.refs()) << "the first listing has every SA as created";
    EXPECT_TRUE(ra.refs().empty());
    EXPECT_TRUE(ra.atEnd());

    FakeSa* second = add();
    const uint64_t firstRef = refOf(first);
    first->destroy(ikeReason(IKE_DEL_SYSTEM));
    ikeSaList.releaseSa(first);

    Reader again(a.ok(2, 9));
    EXPECT_EQ(std::vector<uint64_t>{refOf(second)}, again.refs());
    EXPECT_EQ(std::vector<uint64_t>{firstRef}, again.refs());
    Reader quiet(a.ok(2, 9));
    EXPECT_TRUE(quiet.refs().empty());
    EXPECT_TRUE(quiet.refs().empty());

    // The other session's first listing is the table as it is now.
    Reader rb(b.ok(2, 9));
    EXPECT_EQ(std::vector<uint64_t>{refOf(second)}, rb.refs());
    EXPECT_TRUE(rb.refs().empty());
    EXPECT_EQ(2u, ikeCommandListener->sessions());
    ikeSaList.releaseSa(second);
}

TEST_F(Listeners, ChangesDuringTheFirstListingAreNeitherLostNorRepeated) {
    // Many SAs come and go while sessions take their first listings; each
    // session's later listings must bring its view to the table's.
    std::atomic<bool> stop{false};
    // Each turn makes one SA that is destroyed again and one that stays, so both lists have
    // traffic and the final table is not empty.
    std::thread churn([&] {
        while (!stop) {
            FakeSa* made = add();
            const uint64_t ref = refOf(made);
            ikeSaList.releaseSa(made);
            // The test's reference was already given back, so the SA is looked up again by its
            // ref, which may find none; destroy() needs a reference held.
            if (IkeSa* sa = ikeSaList.getSa(ref)) {
                sa->destroy(ikeReason(IKE_DEL_SYSTEM));
                ikeSaList.releaseSa(sa);
            }
            FakeSa* kept = add();
            ikeSaList.releaseSa(kept);
        }
    });
    std::vector<std::set<uint64_t>> views(4);
    {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (size_t i = 0; i < views.size(); ++i) clients.emplace_back(new RawClient);
        for (int round = 0; round < 3; ++round)
            for (size_t i = 0; i < views.size(); ++i) {
                Reader r(clients[i]->ok(2, 9));
                // The created list comes first in the reply and must be applied first: an SA that
                // came and went between two listings is inserted here and erased below. The range
                // loop evaluates refs() once, so each loop consumes one list.
                for (uint64_t ref : r.refs()) EXPECT_TRUE(views[i].insert(ref).second) << "sent twice: " << ref;
                // The result is not checked, since a ref reported as gone need not be one this
                // session was told of as created.
                for (uint64_t ref : r.refs()) views[i].erase(ref);
            }
        // The churn has to be over before the table is read; otherwise the table and the sessions'
        // last listings would describe different moments.
        stop = true;
        churn.join();
        std::vector<uint64_t> table;
        IkeGetSaList(table);
        for (size_t i = 0; i < views.size(); ++i) {
            Reader r(clients[i]->ok(2, 9));
            for (uint64_t ref : r.refs()) EXPECT_TRUE(views[i].insert(ref).second) << "sent twice: " << ref;
            for (uint64_t ref : r.refs()) views[i].erase(ref);
            EXPECT_EQ(std::set<uint64_t>(table.begin(), table.end()), views[i]) << "session " << i;
        }
    }
    // The clients closed at the end of the block above, but the server notices this in its own
    // time, so the session count is waited for.
    EXPECT_TRUE(kt::eventually([] { return ikeCommandListener->sessions() == 0; }));
    EXPECT_EQ(0u, ikeCommandListener->pendingRecords());
}

// The SA record as command 11 answers it.
struct Record {
    // The reply is 160 bytes of SA information, 96 bytes of statistics, five texts, the key length
    // and ten texts of algorithm and provider names in pairs. The order of the loops below is the
    // wire order.
    explicit Record(const std::string& bytes) {
        Reader r(bytes);
        const std::string head = bytes.substr(0, std::min<size_t>(bytes.size(), 256));
        r.pos = 256;
        // A short reply, such as the empty one for a busy SA, leaves info and stats unset, so a
        // test checks complete before it reads words.
        if (bytes.size() < 256) {
            complete = false;
            return;
        }
        memcpy(info, head.data(), 160);
        memcpy(stats, head.data() + 160, 96);
        for (auto* s : {&myEap, &myId, &peerEap, &peerId, &rule}) *s = r.text();
        keyLength = r.get<uint32_t>();
        for (auto* s : {&cipher, &cipherProvider, &hash, &hashProvider, &dh, &dhProvider, &integrity,
                        &integrityProvider, &prf, &prfProvider})
            *s = r.text();
        complete = r.atEnd();
    }
    // The offset is in bytes, unlike the word indices of IkeInfo: word(4) is the second word.
    uint32_t word(size_t offset) const {
        uint32_t v;
        memcpy(&v, info + offset, 4);
        return v;
    }
    uint64_t dword(size_t offset) const {
        uint64_t v;
        memcpy(&v, info + offset, 8);
        return v;
    }
    bool complete = true;
    uint8_t info[160];
    uint8_t stats[96];
    std::string myEap, myId, peerEap, peerId, rule;
    uint32_t keyLength = 0;
    std::string cipher, cipherProvider, hash, hashProvider, dh, dhProvider, integrity, integrityProvider, prf,
        prfProvider;
};

TEST_F(Listeners, SaRecordOfAnIdleSaAtOnceOfABusySaOnTheNextCall) {
    FakeSa* sa = add(IKE_VERSION_2, true, IkeIpPort(0x0A000002, 4500));
    const uint64_t ref = refOf(sa);
    const uint8_t peer[] = {'g', 'w'};
    sa->peerIdent.set((IkeIdentityType)2, peer, sizeof peer);
    // The top byte holds the method, so this value reads as 1 at offset 80.
    sa->myAuth = 1u << 24 | 1;  // EAP
    sa->myEapIdent.set((IkeIdentityType)3, "u@x", 3);
    sa->stats.bytesReceived = 0x1122334455ull;
    sa->stats.addressChanges = 9;
    sa->cryptoObj.cipher = 0x0C000110;  // an id the engine has no name for
    sa->cryptoObj.prf = 0;
    RawClient c;
    // A listing session keeps the pending records: a close of a connection
    // with no listing session left drops them, and the suite's probe
    // connection may close while this case runs.
    c.ok(2, 9);
    Record r(c.ok(2, 11, u64(ref)));
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(1u, r.word(0)) << "responder";
    EXPECT_EQ(2u, r.word(4));
    EXPECT_EQ(ref, r.dword(48)) << "a responder's own SPI is the responder SPI";
    EXPECT_EQ(0x0A000002u, r.word(64));
    EXPECT_EQ(4500u, r.word(68));
    EXPECT_EQ(1u, r.word(80)) << "own method EAP";
    uint64_t received;
    memcpy(&received, r.stats + 8, 8);
    EXPECT_EQ(0x1122334455ull, received);
    uint32_t changes;
    memcpy(&changes, r.stats + 92, 4);
    EXPECT_EQ(9u, changes);
    IkeLogBuffer eap(3), peerText(3);
    sa->myEapIdent.print(eap);
    sa->peerIdent.print(peerText);
    EXPECT_EQ(eap.text(), r.myEap);
    // Without this check, two empty texts would pass as equal above.
    EXPECT_FALSE(r.myEap.empty());
    EXPECT_EQ("", r.peerEap) << "the peer's method is not EAP";
    EXPECT_EQ(peerText.text(), r.peerId);
    EXPECT_EQ(ruleName(7), r.rule);
    EXPECT_EQ(algKeyLen(r.word(112)), r.keyLength);
    // The name is checked against the id the record itself reports. For 0x0C000110 the expected
    // text is "Unknown(0C000110)".
    if (r.word(112) != 0 && algnameCipher(r.word(112), nullptr) == nullptr) {
        char unknown[24];
        snprintf(unknown, sizeof unknown, "Unknown(%08X)", r.word(112));
        EXPECT_EQ(unknown, r.cipher);
    }
    EXPECT_EQ(providerName(r.word(112), 0), r.cipherProvider);
    if (r.word(116) == 0) {
        EXPECT_EQ("", r.hash);
        EXPECT_EQ("", r.hashProvider);
    }
    if (r.word(124) == 0) {
        EXPECT_EQ("", r.prf) << "id 0 has no name";
    }
    EXPECT_EQ(providerName(r.word(128), 3), r.dhProvider);
    EXPECT_EQ(0u, ikeCommandListener->pendingRecords());

    // Busy: an empty answer first, the record on a later call.
    Blocker busy;
    // The event runs on another thread and holds the SA's run slot there. Waiting for running
    // comes before the query, which might otherwise still find the SA idle.
    kt::BackgroundCall holder([&] { sa->processEventNR(&busy, false); });
    ASSERT_TRUE(busy.running.wait());
    // An empty reply with code 0 means not yet, as opposed to code 4 for no such SA. The request
    // stays pending until a later call collects the record.
    EXPECT_EQ("", c.ok(2, 11, u64(ref)));
    EXPECT_EQ(1u, ikeCommandListener->pendingRecords());
    busy.gate.open();
    holder.join();
    Record later(c.ok(2, 11, u64(ref)));
    EXPECT_TRUE(later.complete);
    EXPECT_EQ(ref, later.dword(48));
    EXPECT_EQ(0u, ikeCommandListener->pendingRecords());

    EXPECT_EQ(4, c.code(2, 11, u64(ref + 1))) << "no such SA";
    EXPECT_EQ(0u, ikeCommandListener->pendingRecords());
    ikeSaList.releaseSa(sa);
}

// The record holds the initiator's SPI (the IKEv1 cookie) first and the
// responder's second whichever side this host is, so both gateways of one SA
// show the same pair.
TEST_F(Listeners, SaRecordHoldsTheInitiatorSpiFirstOnEitherSide) {
    // Both roles in both versions, each with its own peer SPI. For a responder offset 40 must hold
    // the peer's SPI and offset 48 its own; for an initiator it is the other way round.
    const struct {
        bool responder;
        uint8_t version;
        uint64_t peer;
    } cases[] = {{false, IKE_VERSION_1, 0x5150515051505150ull},
                 {true, IKE_VERSION_1, 0x5150515051505151ull},
                 {false, IKE_VERSION_2, 0x5150515051505152ull},
                 {true, IKE_VERSION_2, 0x5150515051505153ull}};
    RawClient c;
    c.ok(2, 9);
    for (const auto& k : cases) {
        FakeSa* sa = add(k.version, k.responder, IkeIpPort(0x0A000002, 500), k.peer);
        const uint64_t own = refOf(sa);
        Record r(c.ok(2, 11, u64(own)));
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(k.responder ? 1u : 0u, r.word(0));
        EXPECT_EQ(k.responder ? k.peer : own, r.dword(40)) << "initiator SPI, responder " << k.responder;
        EXPECT_EQ(k.responder ? own : k.peer, r.dword(48)) << "responder SPI, responder " << k.responder;
        ikeSaList.releaseSa(sa);
    }
}

TEST_F(Listeners, SnmpCountersReadTheirWords) {
    // Each word its own value: word w holds 1000 + w.
    IkeInfo base;
    IkeGetInfo(base);
    for (unsigned w = 0; w < 109; ++w) ikeSaList.count(w, (int)(1000 + w));
    IkeInfo info;
    IkeGetInfo(info);
    // The counter's offset in the block for every command.
    std::map<int, unsigned> offsets = {{19, 8},   {20, 12},  {31, 116}, {32, 132}, {33, 136}, {34, 156},
                                       {35, 160}, {56, 352}, {57, 364}, {58, 16},  {59, 20},  {70, 120},
                                       {71, 140}, {72, 144}, {73, 164}, {74, 168}, {95, 356}};
    // Every exchange kind has 8 bytes per group, the initiator's word and then the responder's.
    // For e = 1, command 21 reads byte 32 and command 26 byte 36, while commands 36 and 46 read
    // bytes 180 and 184.
    for (int e = 1; e <= 5; ++e) {
        offsets[20 + e] = 24 + 8 * e;
        offsets[25 + e] = 24 + 8 * e + 4;
        offsets[35 + e] = 172 + 8 * e;
        offsets[40 + e] = 260 + 8 * e;
        offsets[45 + e] = 172 + 8 * e + 4;
        offsets[50 + e] = 260 + 8 * e + 4;
    }
    // The same offsets continue for kinds 6 to 10, but the command numbers start elsewhere: e = 6
    // gives command 60 byte 72 and command 65 byte 76.
    for (int e = 6; e <= 10; ++e) {
        offsets[54 + e] = 24 + 8 * e;
        offsets[59 + e] = 24 + 8 * e + 4;
        offsets[69 + e] = 172 + 8 * e;
        offsets[74 + e] = 260 + 8 * e;
        offsets[79 + e] = 172 + 8 * e + 4;
        offsets[84 + e] = 260 + 8 * e + 4;
    }
    // Seventeen commands read the last seventeen words; command 112 reads byte 432, the final word
    // of the 436-byte block.
    for (int c = 96; c <= 112; ++c) offsets[c] = 368 + 4 * (c - 96);
    // 17 listed, 30 from each loop over exchange kinds and 17 from the last loop make 94, one for
    // each command from 19 to 112. A command assigned twice would make the map smaller.
    ASSERT_EQ(94u, offsets.size());
    RawClient c;
    for (const auto& entry : offsets) {
        const std::string reply = c.ok(16, entry.first);
        ASSERT_EQ(4u, reply.size()) << entry.first;
        EXPECT_EQ(info.w[entry.second / 4], Reader(reply).get<uint32_t>()) << "command " << entry.first;
    }
    EXPECT_EQ(4, c.code(16, 18));
    EXPECT_EQ(4, c.code(16, 171));
    // The counters outlive the test, and others compare them with exact values, so the added
    // amounts are taken off again.
    for (unsigned w = 0; w < 109; ++w) ikeSaList.count(w, -(int)(1000 + w));
}

TEST_F(Listeners, SnmpWalkOverTheSnapshot) {
    RawClient c;
    // A walk asks for the row after the given one. All bits set starts it, since adding 1 wraps
    // round to row 0.
    const std::string first = u32(0xFFFFFFFFu);
    {
        // An answer is the row number, a flag byte and the cell's text. At the end the row is 0,
        // the flag is 1 and no text follows.
        Reader r(c.ok(16, 113, first));
        EXPECT_EQ(0u, r.get<uint32_t>());
        EXPECT_EQ(1u, r.get<uint8_t>()) << "no SA: the end at once";
        EXPECT_TRUE(r.atEnd());
    }
    // The previous row must be exactly 4 bytes; 0, 3 and 5 bytes are declined.
    for (const std::string& bad : {std::string(), std::string(3, '\xff'), std::string(5, '\xff')})
        EXPECT_EQ(4, c.code(16, 113, bad)) << bad.size() << " bytes";

    FakeSa* a = add();
    FakeSa* b = add(IKE_VERSION_1, true, IkeIpPort(0x0A000003, 500));
    b->stats.messagesSent = 17;
    b->stats.addressChanges = 4;
    b->stats.encBytesReceived = 0x0102030405060708ull;
    b->stats.bytesSent = 0x1112131415161718ull;
    b->stats.failedInitiated = 23;
    // Fields of every kind of column, so that a column that reads another
    // field, or none, shows.
    b->exchangeType = IKE_XCHG_SA_INIT;
    b->creationTime = 5000;
    b->expireTime = 600;
    b->expireTraffic = 0x0A0B0C0D0E0F1011ull;
    b->expireChildren = 5;
    b->expireEncMessages = 6;
    b->local = IkeIpPort(0x0A000001, 4500);
    b->peerSpi = 0x2122232425262728ull;
    b->myAuth = 2u << 24 | 5u << 8;
    b->peerAuth = 3u << 24 | 6u << 8;
    b->redirectIp = 0x0A000009;
    b->cryptoObj.cipher = 0x2002F20;
    b->cryptoObj.dhGroup = 0x1007400;
    const uint8_t peerName[] = {'p', 'e', 'e', 'r'};
    b->peerIdent.set(IKE_ID_NAME, peerName, sizeof peerName);
    // The snapshot fixes which SAs make up the rows and in what order. The cells come from the SAs
    // as they are when asked, as the state change further down depends on.
    renewSnapshot();
    std::vector<uint64_t> refs;
    IkeGetSaList(refs);
    ASSERT_EQ(2u, refs.size());

    // The walk: rows in ascending ref order, then the end.
    std::string previous = first;
    // Previous index all ones gives row 0 and previous index 0 gives row 1. The request after the
    // loop passes 1 and gets the end.
    for (uint32_t row = 0; row < 2; ++row) {
        Reader r(c.ok(16, 114, previous));
        EXPECT_EQ(row, r.get<uint32_t>());
        EXPECT_EQ(0u, r.get<uint8_t>());
        std::string hex;
        Uint64ToStr(refs[row], hex);
        EXPECT_EQ(hex, r.text());
        EXPECT_TRUE(r.atEnd());
        previous = u32(row);
    }
    {
        Reader r(c.ok(16, 114, previous));
        EXPECT_EQ(0u, r.get<uint32_t>());
        EXPECT_EQ(1u, r.get<uint8_t>());
    }

    // Cells of the second SA (row 1, asked for with previous index 0).
    IkeSaLimitedInfo info;
    ASSERT_TRUE(IkeAccessSaInfo(refs[1], info));
    auto cell = [&](int command) {
        Reader r(c.ok(16, command, u32(0)));
        EXPECT_EQ(1u, r.get<uint32_t>());
        EXPECT_EQ(0u, r.get<uint8_t>());
        return r.text();
    };
    auto w4 = [](uint32_t v) { return u32(v); };
    // Rows are ordered by ref, so either of the two SAs may be row 1, and the expected role and
    // version depend on which one it is.
    FakeSa* second = refs[1] == refOf(b) ? b : a;
    EXPECT_EQ(w4(1), cell(113));
    EXPECT_EQ(w4(second == b ? 1 : 0), cell(115)) << "role";
    EXPECT_EQ(w4(second == b ? 1 : 2), cell(116)) << "major version";
    std::string hex;
    Uint64ToStr(refs[1], hex);
    EXPECT_EQ(hex, cell(124));
    EXPECT_EQ(w4(htonl(info.info.remoteAddress)), cell(127)) << "network byte order";
    EXPECT_EQ(w4(info.info.remotePort), cell(129));
    EXPECT_EQ("", cell(141)) << "no hash algorithm";
    EXPECT_EQ(ruleName(7), cell(145));
    EXPECT_EQ(u64(info.stats.encBytesReceived), cell(154));
    EXPECT_EQ(w4(info.stats.messagesSent), cell(155));
    EXPECT_EQ(w4(info.stats.addressChanges), cell(170));
    {
        // Each column reads its own field of b.
        const uint32_t rowB = refs[0] == refOf(b) ? 0 : 1;
        auto cellOfB = [&](int command) {
            Reader r(c.ok(16, command, u32(rowB - 1)));  // row 0: all bits set
            EXPECT_EQ(rowB, r.get<uint32_t>());
            EXPECT_EQ(0u, r.get<uint8_t>());
            return r.text();
        };
        auto hexOf = [](uint64_t v) {
            std::string text;
            Uint64ToStr(v, text);
            return text;
        };
        auto name = [](const char* (*of)(uint32_t, const char*), uint32_t id) {
            std::string text;
            algnameWrap(text, of, id);
            return text;
        };
        // Some columns are derived: 147 is creation plus lifetime, 5000 + 600 = 5600; 132 and 133
        // are the top bytes of the two auth words, 2 and 3, and 130 and 131 the 5 and 6 stored
        // from bit 8 up. The local address is in network byte order, the redirect address is not.
        const std::pair<int, std::string> cells[] = {
            {121, w4(IKE_XCHG_SA_INIT)},
            {122, w4(5000)},
            {123, hexOf(b->peerIdent.idref())},
            {125, hexOf(0x2122232425262728ull)},
            {126, w4(htonl(0x0A000001))},
            {128, w4(4500)},
            {130, w4(5)},
            {131, w4(6)},
            {132, w4(2)},
            {133, w4(3)},
            {137, w4(0x0A000009)},
            {140, name(algnameCipher, 0x2002F20)},
            {144, name(algnameDh, 0x1007400)},
            {147, w4(5600)},
            {148, u64(0x0A0B0C0D0E0F1011ull)},
            {149, w4(5)},
            {150, w4(6)},
            {151, u64(0x1112131415161718ull)},
            {163, w4(23)},
        };
        for (const auto& expected : cells) EXPECT_EQ(expected.second, cellOfB(expected.first)) << expected.first;
        // A live state without a state code: the SA reports nothing but its head.
        const uint8_t state = b->state;
        // Changed without renewing the snapshot, so the next answers must come from the SA itself.
        // The saved state is put back before the SA is released.
        b->state = 0xFF;
        EXPECT_EQ(hexOf(0), cellOfB(125));
        EXPECT_EQ(w4(0), cellOfB(126));
        EXPECT_EQ(u64(0), cellOfB(148));
        b->state = state;
    }
    EXPECT_EQ(4, c.code(16, 171, u32(0)));
    ikeSaList.releaseSa(a);
    ikeSaList.releaseSa(b);
}

// A walk of more rows than the next-row hints reach ahead: each row answers
// its own SA's cell, and a row whose SA went after the snapshot (freed, or
// dead but still referenced) answers 0, whether a hint named it or not.
TEST_F(Listeners, SnmpWalkOfManyRowsWithSasGoneSinceTheSnapshot) {
    std::vector<FakeSa*> sas;
    for (uint32_t i = 0; i < 12; ++i) {
        FakeSa* sa = add(IKE_VERSION_2, false, IkeIpPort(0x0A000010 + i, 500));
        sa->stats.messagesSent = 100 + i;
        sas.push_back(sa);
    }
    renewSnapshot();
    std::vector<uint64_t> refs;
    IkeGetSaList(refs);
    ASSERT_EQ(sas.size(), refs.size());
    // Row 3 is freed in the middle of the walk and row 11 at its very end; row 6 is dead but still
    // held by the test.
    const std::set<uint64_t> freed = {refs[3], refs[11]}, dead = {refs[6]};
    std::map<uint64_t, uint32_t> sent;
    std::vector<FakeSa*> held;
    for (FakeSa* sa : sas) {
        sent[refOf(sa)] = sa->stats.messagesSent;
        if (freed.count(refOf(sa)) || dead.count(refOf(sa))) sa->destroy(ikeReason(IKE_DEL_SYSTEM));
        if (freed.count(refOf(sa)))
            ikeSaList.releaseSa(sa);  // the last reference: the SA goes
        else
            held.push_back(sa);
    }
    RawClient c;
    for (uint32_t row = 0; row < refs.size(); ++row) {
        const std::string previous = u32(row - 1);  // row 0: all bits set
        if (freed.count(refs[row]) || dead.count(refs[row])) {
            // A vanished SA's row is declined and not skipped, so the numbers of the rows after it
            // stay the same and the walk goes on with the next index.
            EXPECT_EQ(4, c.code(16, 155, previous)) << "row " << row;
            continue;
        }
        Reader r(c.ok(16, 155, previous));
        EXPECT_EQ(row, r.get<uint32_t>());
        EXPECT_EQ(0u, r.get<uint8_t>());
        EXPECT_EQ(u32(sent[refs[row]]), r.text()) << "row " << row;
    }
    // The end depends on the number of rows in the snapshot: previous index 11 gives the end
    // although row 11 itself has no SA left.
    Reader end(c.ok(16, 155, u32((uint32_t)refs.size() - 1)));
    EXPECT_EQ(0u, end.get<uint32_t>());
    EXPECT_EQ(1u, end.get<uint8_t>());
    for (FakeSa* sa : held) ikeSaList.releaseSa(sa);
}

TEST_F(Listeners, SnmpSnapshotIsRenewedWhenOlderThanFiveSeconds) {
    FakeSa* sa = add();
    RawClient c;
    const time_t start = time(nullptr);
    // The snapshot was taken before the SA came: the walk ends at once,
    // until the snapshot is older than five seconds.
    bool seen = false;
    // Polls from the start of the walk. Flag 1 means the old, empty snapshot still answers; flag 0
    // means row 0 exists, so the snapshot was renewed and holds the SA.
    kt::eventually(
        [&] {
            Reader r(c.ok(16, 113, u32(0xFFFFFFFFu)));
            r.get<uint32_t>();
            seen = r.get<uint8_t>() == 0;
            if (seen) return true;
            EXPECT_LE(time(nullptr) - start, 7) << "still the old snapshot";
            return false;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(seen);
    // The lower bound matters as much as the upper one: a listener that took a new snapshot for
    // each request would show the SA at once.
    EXPECT_GE(time(nullptr) - start, 5);
    ikeSaList.releaseSa(sa);
}

}  // namespace
}  // namespace ikt

namespace ikt {
namespace {

TEST(ListenerHelpers, CounterTextsAndNames) {
    // The ref's bytes in memory order, two digits each.
    uint64_t v;
    // Filling the value through memory makes the expected text the same for either byte order. The
    // next value is written as a number, so on a little-endian host its low byte AB comes first
    // and its high byte FF last.
    memcpy(&v, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    std::string text;
    Uint64ToStr(v, text);
    EXPECT_EQ("0102030405060708", text);
    Uint64ToStr(0xFFull << 56 | 0xAB, text);
    EXPECT_EQ("AB000000000000FF", text);

    std::string name = "old";
    algnameWrap(name, algnameCipher, 0);
    EXPECT_EQ("", name) << "id 0 has no name";
    algnameWrap(name, algnameCipher, 0x0C000110);
    EXPECT_EQ("Unknown(0C000110)", name);
    algnameWrap(name, algnameCipher, 0x2002F20);
    EXPECT_EQ(algnameCipher(0x2002F20, nullptr), name);
    std::string stream;
    CommandStreamOut out(stream);
    // This form writes to a reply stream, so the name arrives with its 4-byte length in front.
    algnameWrap(out, algnameDh, 0x7777);
    EXPECT_EQ(str("Unknown(00007777)"), stream);

    // One exchange counter as 4 bytes: running, failed, completed.
    IkeInfo info;
    IkeGetInfo(info);
    // Each index is a group's first word plus twice the exchange's position plus the role, 0 for
    // the initiator and 1 for the responder: 8 * 2 + 1 is the responder's word of the exchange at
    // position 8.
    const unsigned running = IKE_STAT_RUNNING + 8 * 2 + 1, failed = IKE_STAT_FAILED_EXCHANGES + 3 * 2,
                   completed = IKE_STAT_STARTED + 10 * 2 + 1;
    // Three different amounts, so a cell that came from another of these counters would not match.
    // info was read before them, hence the + 5, + 6 and + 7 below.
    ikeSaList.count(running, 5);
    ikeSaList.count(failed, 6);
    ikeSaList.count(completed, 7);
    std::string cell = "unchanged";
    GetIke(IKE_XCHG_AUTH, IKE_ROLE_RESPONDER, 0, cell);
    EXPECT_EQ(u32(info.w[running] + 5), cell);
    GetIke(IKE_XCHG_QUICK, IKE_ROLE_INITIATOR, 1, cell);
    EXPECT_EQ(u32(info.w[failed] + 6), cell);
    GetIke(IKE_XCHG_INFO2, IKE_ROLE_RESPONDER, 2, cell);
    EXPECT_EQ(u32(info.w[completed] + 7), cell);
    GetIke(IKE_XCHG_MAIN, IKE_ROLE_INITIATOR, 3, cell);
    EXPECT_EQ(u32(info.w[completed] + 7), cell) << "another kind leaves the text";
    // These counters are shared with the other tests of the program, so the amounts are taken
    // back.
    ikeSaList.count(running, -5);
    ikeSaList.count(failed, -6);
    ikeSaList.count(completed, -7);
}

}  // namespace
}  // namespace ikt
