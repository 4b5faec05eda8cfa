// The client half: sessions to the daemon, sending commands with login and
// resend on code 5, and the failure callbacks.
#include <unistd.h>

#include "cmdlink/client.h"
#include "cmdlink/stream.h"

namespace {

// Credentials go only to a server run by root or by our own user: anyone can
// bind an abstract name before the daemon does.
bool trustedServer(int fd) {
    bridge::PeerCredentials server = bridge::PeerCredentials::OfSocket(fd);
    return server.known && (server.uid == 0 || server.uid == getuid() || server.uid == geteuid());
}

}  // namespace

CommandSender& CommandSender::Instance() {
    static CommandSender* instance = new CommandSender();  // lives until process exit, used by late destructors
    return *instance;
}

void CommandSender::SetCallbacks(Callback readError, Callback writeError, Callback timeout, Callback other) {
    readError_ = readError;
    writeError_ = writeError;
    timeout_ = timeout;
    other_ = other;
}

void CommandSender::OnReadError() const {
    if (Callback cb = readError_.load()) cb();
}
void CommandSender::OnWriteError() const {
    if (readError_.load() == nullptr) return;
    if (Callback cb = writeError_.load()) cb();
}
void CommandSender::OnTimeout() const {
    if (readError_.load() == nullptr) return;
    if (Callback cb = timeout_.load()) cb();
}

BridgeSession* ClientTransport::ConnectToServer(ReadWriteMode_t mode) {
    int fd = create_unix_socket(bridge::SocketName(), SOCKET_SIDE_CLIENT);
    if (fd >= 0 && !trustedServer(fd)) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        CommandSender::Instance().OnReadError();
        return nullptr;
    }
    BridgeSession::BridgeSessionPrivate* priv = new BridgeSession::BridgeSessionPrivate();
    priv->fd = fd;
    return new BridgeSession(priv, mode);
}

BridgeSession* CommandSender::OpenNewSession(const std::string& name, ReadWriteMode_t mode) {
    BridgeSession* session;
    {
        basekit::ObjectLevelLockable::Lock guard(lock_);
        session = transport_.ConnectToServer(mode);
    }
    if (session == nullptr) return nullptr;
    const bridge::AppInfo& self = bridge::AppInfo::get();
    std::string hello;
    CommandStreamOut out(hello);
    out << bridge::kHelloVersion << int32_t(0) << name << self.path << self.pid << self.user;
    session->__SendCommand(bridge::module::Hello, 0, hello.data(), static_cast<unsigned>(hello.size()), nullptr);
    return session;
}

BridgeSession* CommandSender::OpenRecvSession(ReadWriteMode_t) {
    basekit::ObjectLevelLockable::Lock guard(lock_);
    return transport_.ConnectToServer(RW_MODE_WAIT);
}

void CommandSender::CloseSession(BridgeSession* session) { delete session; }

bool BridgeSession::__SendCommand(ModuleIdType module, long command, const void* data, unsigned length,
                                  std::string* reply) {
    CommandSender& sender = CommandSender::Instance();
    for (;;) {
        if (!WriteCommand_(*this, module, command, data, length, 0)) return false;
        lastResponse_ = ReadResponse_(*this, reply, 0);
        if (lastResponse_ != CommandResponse::AuthRequired) return lastResponse_ == CommandResponse::Success;
        // The refusal is two words, 5 then the listener's own 4.
        int32_t second;
        if (!ReadData(&second, 4, 0)) {
            __Close();
            return false;
        }
        BridgeAdminAuthHandler* handler = sender.AuthHandler();
        if (handler == nullptr) return false;
        bool loggedIn = handler->authBridgeSession(this, module, command, data, length);
        sender.SetLastAuthAnswer(loggedIn);
        if (!loggedIn) return false;
    }
}
