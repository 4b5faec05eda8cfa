// One bridge connection, client or server side: raw reads and writes, the
// command and response frames, and the peer's identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <atomic>
#include <string>

#include "cmdlink/appinfo.h"
#include "cmdlink/protocol.h"
#include "hexcodec.h"

class BridgeSession {
public:
    // The socket state of one connection.
    struct BridgeSessionPrivate {
        bool serverSide = false;  // only client-side connections report to the error callbacks
        int fd = -1;
        bool sigpipeSet = false;
        std::atomic<bool> closed{false};
        // Only close and shutdown take it: another thread's Disconnect must
        // never shut down a descriptor number that was closed and reused.
        std::mutex closeLock;
    };

    // Latest failure, never cleared.
    enum ErrorState { ErrNone = 0, ErrRead = 1, ErrWrite = 2, ErrTimeout = 3 };

    // Takes ownership of priv.
    BridgeSession(BridgeSessionPrivate* priv, ReadWriteMode_t mode);
    ~BridgeSession();
    BridgeSession(const BridgeSession&) = delete;
    BridgeSession& operator=(const BridgeSession&) = delete;

    // The time-out of timed reads when a read names none: 60 seconds unless
    // the program sets another; a value of 0 or below puts 60 back.
    static constexpr long kDefaultTimeout = 60;
    static void SetDefaultTimeout(long seconds);
    static long DefaultTimeout();
    // This session's own time-out; 0 (the initial value) follows the
    // process-wide default, as does a negative value.
    void SetTimeout(long seconds) { timeout_ = seconds > 0 ? seconds : 0; }
    // The seconds a timed read with the timeout argument 0 waits.
    long Timeout() const { return timeout_ > 0 ? timeout_ : DefaultTimeout(); }

    // Reads exactly n bytes. With mode 1 and a timeout not negative, gives up
    // when the bytes do not arrive within timeout seconds (0 meaning Timeout()).
    bool ReadData(void* buffer, size_t n, long timeout);
    // Writes exactly n bytes; never raises SIGPIPE.
    bool WriteData(const void* data, size_t n, long timeout);
    void __Close();
    // Shuts the socket down without closing it, waking a thread blocked reading it.
    void Disconnect();
    int GetSysHandle() const { return priv_->fd; }
    // A number the bridge gives each session, unique while the process runs (never 0).
    uint32_t Id() const { return id_; }

    // A command frame; any failed write closes the connection.
    static bool WriteCommand_(BridgeSession& session, ModuleIdType module, long command, const void* data,
                              uint32_t length, long timeout);
    // A response; returns its code, 3 (and the connection closed) when it cannot be read.
    static int ReadResponse_(BridgeSession& session, std::string* reply, long timeout);
    bool __SendResponse(int code, const std::string& payload);
    bool __WaitCommand(ModuleIdType& module, long& command, std::string& payload);

    // Sends one command and reads its response, logging in through the
    // installed authorisation handler and sending again on code 5. True
    // exactly when the final code is 0.
    bool __SendCommand(ModuleIdType module, long command, const void* data, unsigned length, std::string* reply);

    int ErrorStateValue() const { return error_; }
    bool IsClosed() const { return priv_->closed; }
    bool IsServerSide() const { return priv_->serverSide; }
    ReadWriteMode_t Mode() const { return mode_; }
    void SetMode(ReadWriteMode_t mode) { mode_ = mode; }
    int LastResponseCode() const { return lastResponse_; }

    // Server side: what the client's hello said (labels only) and who it really is.
    int HelloKind() const { return helloKind_; }
    const bridge::AppInfo& PeerInfo() const { return peer_; }
    const std::string& SessionName() const { return name_; }
    const bridge::PeerCredentials& Credentials() const { return credentials_; }
    void SetHello(int kind, const std::string& name, const bridge::AppInfo& peer) {
        helloKind_ = kind;
        name_ = name;
        peer_ = peer;
    }
    void SetCredentials(const bridge::PeerCredentials& credentials) { credentials_ = credentials; }
    // Server side: the peer ran as root or in the administrators' group when
    // it connected (bridge::server::server_ops_t), so the server's bounds for
    // other users do not apply to it. False on the client side.
    bool Privileged() const { return privileged_; }
    void SetPrivileged(bool privileged) { privileged_ = privileged; }
    // In mode 1, how long __WaitCommand waits for the first word of the next
    // command: 0 (the initial value) is Timeout(), as for every other read.
    void SetIdleTimeout(long seconds) { idleTimeout_ = seconds > 0 ? seconds : 0; }

    // Writes the session's identity for log messages into a text builder:
    // the hello's session name, program, process and user, then the peer's
    // user and process ids as the kernel gives them (when known).
    template <class Builder>
    static void log(Builder& out, const BridgeSession& session);

private:
    bool ReadPayload(uint32_t length, std::string& payload, long timeout);
    void ReportFailure(int state);

    BridgeSessionPrivate* priv_;
    int error_ = ErrNone;
    ReadWriteMode_t mode_;
    int helloKind_ = 0;
    bridge::AppInfo peer_;
    std::string name_;
    int lastResponse_ = 0;
    bridge::PeerCredentials credentials_;
    uint32_t id_;
    long timeout_ = 0;
    long idleTimeout_ = 0;
    bool privileged_ = false;
};

template <class Builder>
void BridgeSession::log(Builder& out, const BridgeSession& session) {
    // The session's id, which stays unique while the process runs (an address
    // would not fit eight digits on a 64-bit host, and may be reused).
    const uint8_t be[4] = {uint8_t(session.id_ >> 24), uint8_t(session.id_ >> 16), uint8_t(session.id_ >> 8),
                           uint8_t(session.id_)};
    char id[9];
    hexcodec::encodeTo(be, sizeof be, id);
    id[8] = '\0';
    out << id << "[" << session.name_ << "] " << session.peer_.path << " (#" << session.peer_.pid << ")"
        << " user: " << session.peer_.user;
    // The hello's fields are the client's own claim; the kernel's word on who
    // asked follows them.
    if (session.credentials_.known)
        out << " [peer uid " << session.credentials_.uid << ", pid " << session.credentials_.pid << "]";
}
