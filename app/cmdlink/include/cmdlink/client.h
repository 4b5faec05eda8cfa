// The client half: opening sessions, the process-wide failure callbacks and
// login hook, sending on a worker thread, and the plain-function table for
// programs that load the library by name.
#pragma once

#include <atomic>
#include <string>

#include "basekit/locks.h"
#include "cmdlink/session.h"

// Installed by a program that can log in as administrator.
class BridgeAdminAuthHandler {
public:
    virtual ~BridgeAdminAuthHandler() {}
    // Called after the daemon refused a command for lack of authorisation.
    // True: the session is now logged in and the command is sent again.
    virtual bool authBridgeSession(BridgeSession* session, ModuleIdType module, long command, const void* data,
                                   unsigned length) = 0;
};

class ClientTransport {
public:
    // Connects to the bridge socket. Null, after the read-error callback,
    // when there is no server or it does not run as root or as our own user.
    BridgeSession* ConnectToServer(ReadWriteMode_t mode);
};

class CommandSender {
public:
    typedef void (*Callback)();

    static CommandSender& Instance();

    // An ordinary session: connects and sends the hello. Null only when no
    // connection could be made; a session whose hello failed is returned closed.
    BridgeSession* OpenNewSession(const std::string& name, ReadWriteMode_t mode);
    // A bare connection in mode 0 for a receive session; the caller sends the hello.
    BridgeSession* OpenRecvSession(ReadWriteMode_t mode);
    void CloseSession(BridgeSession* session);

    void SetAuthHandler(BridgeAdminAuthHandler* handler) { authHandler_ = handler; }
    BridgeAdminAuthHandler* AuthHandler() const { return authHandler_; }
    bool LastAuthAnswer() const { return lastAuth_; }
    void SetLastAuthAnswer(bool answer) { lastAuth_ = answer; }

    // Installed as a set; none is called unless the read-error callback is set.
    void SetCallbacks(Callback readError, Callback writeError, Callback timeout, Callback other);
    void OnReadError() const;
    void OnWriteError() const;
    void OnTimeout() const;

private:
    CommandSender() = default;

    std::atomic<BridgeAdminAuthHandler*> authHandler_{nullptr};
    std::atomic<bool> lastAuth_{false};
    ClientTransport transport_;
    std::atomic<Callback> readError_{nullptr};
    std::atomic<Callback> writeError_{nullptr};
    std::atomic<Callback> timeout_{nullptr};
    std::atomic<Callback> other_{nullptr};  // never called
    basekit::ObjectLevelLockable lock_;
};

// One command sent on its own thread while the caller's thread idles.
class SendCommandProgress {
public:
    class IdleLoop {
    public:
        virtual ~IdleLoop() {}
        // Runs on the caller's thread while the command is in flight.
        virtual void OnExecuteCommand(const SendCommandProgress& progress) = 0;
    };

    SendCommandProgress(BridgeSession* session, ModuleIdType module, long command, IdleLoop* idle = nullptr)
        : session_(session), module_(module), command_(command), idle_(idle) {}
    virtual ~SendCommandProgress() {}

    bool Execute();
    virtual bool DoWork();

    bool InFlight() const { return inFlight_.load(); }
    bool Result() const { return result_; }
    std::string& Payload() { return payload_; }
    const std::string& Reply() const { return reply_; }

private:
    static void* Progress_ThreadProc(void* self);

    std::atomic<bool> inFlight_{false};
    bool result_ = false;
    BridgeSession* session_;
    ModuleIdType module_;
    long command_;
    std::string payload_;
    std::string reply_;
    IdleLoop* idle_;
};

// The table Bridge_GetFunctions returns.
struct BridgeFunctions {
    void* (*OpenSession)(const std::string& name);
    void (*CloseSession)(void* session);
    bool (*SendCommand)(void* session, ModuleIdType module, long command, const void* data, unsigned length,
                        std::string* reply);
};

extern "C" const BridgeFunctions* Bridge_GetFunctions();
