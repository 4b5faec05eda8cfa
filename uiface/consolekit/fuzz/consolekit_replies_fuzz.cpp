// Arbitrary daemon replies to every decoder of the console's controllers,
// and arbitrary notifications to the notification listener. The first byte
// chooses the operation, the rest is the reply (or the notification's
// payload). The stand-in daemon runs in the fuzzer's own product root and
// answers the chosen command with the bytes.
// Whatever the bytes, each call gives a value of its own, or throws
// CommandStreamError (which the controllers leave to their callers); lists
// filled in pairs stay of one length, a chain that failed is empty, a parse
// that failed leaves its lists; a notification is answered true or false.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "consolekit/certs_controller.h"
#include "consolekit/interf_controller.h"
#include "consolekit/tokens_controller.h"
#include "consolekit/upsvc_controller.h"
#include "consolekit/vpnnotifslistener.h"
#include "kt/fake_daemon.h"
#include "kt/own_root.h"

namespace {

class Tokens : public VpnTokensController {
public:
    void OnExecuteCommand(const SendCommandProgress&) override {}
};

// The notification handlers of a console: the PIN request reads the token
// and answers; the others read their records or nothing.
class PinHandler : public VpnNotificationHandler {
public:
    PinHandler() : VpnNotificationHandler(NOTIFY_PIN_REQUEST) {}
    bool execute(CommandStreamIn& in, CommandStreamOut& out) override {
        PKCS11::TokenInfo token;
        bool so;
        uint32_t wait;
        in >> token >> so >> wait;
        out << uint8_t(1) << std::string("0000") << uint8_t(0);
        return true;
    }
};

class ResultHandler : public VpnNotificationHandler {
public:
    ResultHandler() : VpnNotificationHandler(NOTIFY_LOGIN_RESULT) {}
    bool execute(CommandStreamIn& in, CommandStreamOut&) override {
        PKCS11::TokenInfo token;
        bool so, ok;
        in >> token >> so >> ok;
        return ok;
    }
};

class EventHandler : public VpnNotificationHandler {
public:
    explicit EventHandler(NotificationIdType id) : VpnNotificationHandler(id) {}
    bool execute(CommandStreamIn& in, CommandStreamOut&) override { return in.remaining() == 0; }
};

struct World {
    kt::FakeDaemon daemon;
    std::string file;
    PinHandler pin;
    ResultHandler result;
    EventHandler cleanup{NOTIFY_LOG_CLEANUP};
    EventHandler certs{NOTIFY_CERTS_CHANGED};
    VpnNotificationsCommandListener listener{VpnNotificationsDispatcher::Default()};
};

World* world = nullptr;

// A list of `n` blank entries: what the caller held before.
template <class T>
std::vector<T> Held(size_t n) {
    return std::vector<T>(n);
}

void Check(bool holds) {
    if (!holds) abort();
}

struct Operation {
    ModuleIdType module;
    long command;
    std::function<void(VpnCertsController& certs, Tokens& tokens)> call;
};

const PKCS11::TokenInfo kToken;
const CertInfo kCert;

std::vector<Operation> Operations() {
    const ModuleIdType T = bridge::module::Tokens, C = bridge::module::Certificates;
    return {
        {T, 0,
         [](VpnCertsController&, Tokens& t) {
             auto l = Held<PKCS11::ProviderInfo>(2);
             (void)t.EnumProviders(l);
         }},
        {T, 1,
         [](VpnCertsController&, Tokens& t) {
             auto l = Held<PKCS11::TokenInfo>(2);
             (void)t.EnumProviderTokens(nullptr, l);
         }},
        {T, 2, [](VpnCertsController&, Tokens& t) { (void)t.TokenLogin(kToken, "1", false); }},
        {T, 4, [](VpnCertsController&, Tokens& t) { (void)t.TokenInitialize(kToken, "l", "s", "u", false); }},
        {T, 5, [](VpnCertsController&, Tokens& t) { (void)t.TokenChangePassword(kToken, "o", "n", false, false); }},
        {T, 6,
         [](VpnCertsController&, Tokens& t) {
             PKCS11::ProviderInfo p;
             (void)t.ProviderLoad(p);
         }},
        {T, 15, [](VpnCertsController&, Tokens& t) { (void)t.InitTokenRNG(kToken, "seed"); }},
        {C, 0,
         [](VpnCertsController& c, Tokens&) {
             auto certs = Held<CertInfo>(3);
             auto tokens = Held<PKCS11::TokenInfo>(1);
             if (c.EnumCertificates(0, certs, tokens))
                 Check(certs.size() == tokens.size());
             else
                 Check(certs.size() == 3 && tokens.size() == 1);
         }},
        {C, 2,
         [](VpnCertsController& c, Tokens&) {
             auto tokens = Held<PKCS11::TokenInfo>(1);
             auto options = Held<CertImportOption>(2);
             auto crls = Held<CRLInfo>(3);
             if (c.ParseCertFile(world->file.c_str(), "pw", tokens, options, crls) != 0)
                 Check(tokens.size() == 1 && options.size() == 2 && crls.size() == 3);
         }},
        {C, 3, [](VpnCertsController& c, Tokens&) { (void)c.ImportCertificate(kToken, 0, 2, false, nullptr); }},
        {C, 4, [](VpnCertsController& c, Tokens&) { (void)c.ImportCRL(kToken, 0); }},
        {C, 5,
         [](VpnCertsController& c, Tokens&) {
             std::string out;
             (void)c.ExportCertificate(kToken, kCert, 1, "", false, false, out);
         }},
        {C, 6,
         [](VpnCertsController& c, Tokens&) {
             std::vector<CertRequestKeyInfo> kinds;
             (void)c.GetCertRequestKeyInfo(kToken, kinds);
         }},
        {C, 7,
         [](VpnCertsController& c, Tokens&) {
             std::string out;
             const ReadWriteMode_t mode = c.Session()->Mode();
             try {
                 (void)c.MakeCertRequest(kToken, CertRequestInfo(), out);
             } catch (const CommandStreamError&) {
                 Check(c.Session()->Mode() == mode);
                 throw;
             }
             Check(c.Session()->Mode() == mode);
         }},
        {C, 8,
         [](VpnCertsController& c, Tokens&) {
             std::vector<CM::PresharedKeyInfo> keys;
             std::vector<PKCS11::TokenInfo> tokens;
             if (c.EnumPresharedKeys(keys, tokens)) Check(keys.size() == tokens.size());
         }},
        {C, 9, [](VpnCertsController& c, Tokens&) { (void)c.CreatePresharedKey(kToken, "k", "v"); }},
        {C, 11,
         [](VpnCertsController& c, Tokens&) {
             std::vector<CRLInfo> crls;
             std::vector<PKCS11::TokenInfo> tokens;
             if (c.EnumCRLs(crls, tokens)) Check(crls.size() == tokens.size());
         }},
        {C, 13,
         [](VpnCertsController& c, Tokens&) {
             auto tokens = Held<PKCS11::TokenInfo>(2);
             auto certs = Held<CertInfo>(2);
             if (c.GetCertChain(kToken, kCert, tokens, certs))
                 Check(certs.size() == tokens.size());
             else
                 Check(certs.empty() && tokens.empty());
         }},
        {C, 14,
         [](VpnCertsController& c, Tokens&) {
             CertInfo cert;
             CertExtentions extensions;
             std::string text;
             (void)c.GetCertDetails(kToken, cert, extensions, text);
         }},
        {C, 15,
         [](VpnCertsController& c, Tokens&) {
             std::string text;
             (void)c.VerifyCert(kToken, kCert, 0, text);
         }},
        {T, 1,
         [](VpnCertsController& c, Tokens&) {
             std::vector<PKCS11::TokenInfo> tokens;
             (void)c.GetTokensList(tokens);
         }},
        {bridge::module::NetInterfaces, 0,
         [](VpnCertsController&, Tokens&) {
             auto table = Held<NetInterfaceInfo>(2);
             if (!InterfController::getInterfaces(table)) Check(table.size() == 2);
             for (const NetInterfaceInfo& info : table) Check(info.index == 0);
         }},
        {bridge::module::UpdateEvents, 0,
         [](VpnCertsController&, Tokens&) {
             upd_status_t status;
             (void)VpnUpsvcController::cmdGetStatus(status);
         }},
        {bridge::module::UpdateEvents, 2,
         [](VpnCertsController&, Tokens&) {
             Update_LParam_Struct params;
             params.texts[0] = "kept";
             try {
                 (void)VpnUpsvcController::cmdGetParams(params);
             } catch (const CommandStreamError&) {
                 Check(params.texts[0] == "kept");
                 throw;
             }
         }},
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    const std::string root = kt::own_product_root(*argv, "CONSOLEKIT_REPLIES_FUZZ_ROOT", {"/var", "/var/run"});
    world = new World;  // lives to the end: the bridge threads may still run at exit
    world->file = root + "/file.p12";
    std::ofstream(world->file, std::ios::binary) << "0123456789";
    if (!world->daemon.start()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<Operation> operations = Operations();
    static VpnCertsController* certs = new VpnCertsController;
    static Tokens tokens;
    if (size == 0 || certs->Session() == nullptr) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t pick = data[0] % (operations.size() + 4);
    if (pick >= operations.size()) {
        // A notification straight to the listener, as the receiver's thread hands it on.
        const long ids[] = {NOTIFY_PIN_REQUEST, NOTIFY_LOGIN_RESULT, NOTIFY_LOG_CLEANUP, NOTIFY_CERTS_CHANGED};
        std::string out;
        (void)world->listener.ExecServerCommand(nullptr, ids[pick - operations.size()], bytes, out);
        return 0;
    }
    const Operation& operation = operations[pick];
    world->daemon.script(operation.module, operation.command, {kt::FakeAnswer::reply(bytes)});
    try {
        operation.call(*certs, tokens);
    } catch (const CommandStreamError&) {
        // A reply shorter than its layout: the controllers leave it to their callers.
    }
    world->daemon.clearRecords();
    return 0;
}
