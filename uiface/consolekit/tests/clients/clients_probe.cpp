// A console program of the tests: one client operation per run against a
// running tunneld, with handlers for the daemon's notifications 1 (the PIN
// asked for with "PIN: " on the terminal), 2, 8 and 9 and, when KT_ADMIN_USER
// is set, the administrator's login on its command sessions.
//   clients_probe [--wait ID,ID..] COMMAND ARGS...
// Every result is one line on standard output; each notification that
// arrives prints "notified ID ...". With --wait the program ends only after
// those notifications arrived (30 s at most); the command itself waits for
// the daemon to know the program's receiver (10 s at most). Exit 0 when the
// command ran, 1 when it failed, 2 on wrong use.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmdlink/client.h"
#include "consolekit/certs_controller.h"
#include "consolekit/cliconv.h"
#include "consolekit/eventlog_client.h"
#include "consolekit/interf_controller.h"
#include "consolekit/tokens_controller.h"
#include "consolekit/vpnnotifslistener.h"
#include "secret_wipe.h"

namespace {

// Guards g_seen and AttachWatch::attached, and keeps the line printed in Arrived together with its
// entry in g_seen.
std::mutex g_lock;
// Shared by two waits in main, for the attached receiver and for the wanted notifications. Each
// wait tests its own condition, so a wake-up meant for the other does no harm.
std::condition_variable g_arrived;
// Ids are added and never removed, so a notification that arrives while the command still runs
// counts when main starts to wait for it later.
std::set<long> g_seen;

// Called by the handlers, outside main's thread. The line is printed before the id is recorded, so
// once main sees the id the text is already out.
void Arrived(long id, const std::string& text) {
    std::lock_guard<std::mutex> hold(g_lock);
    printf("notified %ld%s\n", id, text.c_str());
    // Standard output is fully buffered when it is a pipe, and a test reading it would not see the
    // line until much later.
    fflush(stdout);
    g_seen.insert(id);
    g_arrived.notify_all();
}

// The base class constructor enters the object in the registry under its id and the destructor
// takes it out, so the object has to live as long as notifications may arrive.
class PinRequest : public VpnNotificationHandler {
public:
    PinRequest() : VpnNotificationHandler(NOTIFY_PIN_REQUEST) {}
    bool execute(CommandStreamIn& in, CommandStreamOut& out) override {
        PKCS11::TokenInfo token;
        bool so;
        uint32_t wait;
        in >> token >> so >> wait;
        // The reading thread's id, so that a test types only once it reads.
        Arrived(NOTIFY_PIN_REQUEST,
                " " + token.label + (so ? " so" : " user") + " tid " + std::to_string(syscall(SYS_gettid)));
        fputs("PIN: ", stdout);
        fflush(stdout);
        char pin[64];
        // This blocks until the line is typed. The dispatcher holds the registry's lock while
        // execute runs, so other notifications are not dispatched in the meantime.
        const bool entered = passgets(pin, sizeof pin) != nullptr;  // it echoes the line end
        // The answer is a 1, the text and a 0 when something was entered, or a single 0 when not.
        // It has to be written before the wipe below, which clears the buffer it is taken from.
        if (entered) out << uint8_t(1) << pin << uint8_t(0);
        secret::wipe(pin, sizeof pin);
        if (!entered) out << uint8_t(0);
        // True in both cases: that nothing was entered is told by the answer's bytes, not by
        // refusing the notification.
        return true;
    }
};

// The fields are read in the order they are sent, so the flag before ok must be read although it
// is not printed.
class LoginResult : public VpnNotificationHandler {
public:
    LoginResult() : VpnNotificationHandler(NOTIFY_LOGIN_RESULT) {}
    bool execute(CommandStreamIn& in, CommandStreamOut&) override {
        PKCS11::TokenInfo token;
        bool so, ok;
        in >> token >> so >> ok;
        Arrived(NOTIFY_LOGIN_RESULT, std::string(" ") + token.label + (ok ? " ok=1" : " ok=0"));
        return true;
    }
};

// For notifications where only the arrival matters; the payload is left unread.
class Event : public VpnNotificationHandler {
public:
    explicit Event(NotificationIdType id) : VpnNotificationHandler(id) {}
    bool execute(CommandStreamIn&, CommandStreamOut&) override {
        Arrived(id(), "");
        return true;
    }
};

// The daemon's receiver session is up (its hello answered).
class AttachWatch : public VpnNotificationsDispatcher {
public:
    void handleServerAttachNotification() override {
        // Set under the same lock that main's wait uses, so the change cannot slip in between its
        // test and its sleep.
        std::lock_guard<std::mutex> hold(g_lock);
        attached = true;
        g_arrived.notify_all();
    }
    bool attached = false;  // under g_lock
};

// Logs in with the test administrator's name and password from the environment.
class AdminLogin : public BridgeAdminAuthHandler {
public:
    // Uses the very session that needs the login, since the login belongs to the connection it is
    // sent on. The result tells the caller whether the daemon accepted it.
    bool authBridgeSession(BridgeSession* session, ModuleIdType, long, const void*, unsigned) override {
        const char* user = getenv("KT_ADMIN_USER");
        const char* password = getenv("KT_ADMIN_PASSWORD");
        if (user == nullptr || password == nullptr) return false;
        std::string payload, reply;
        CommandStreamOut out(payload);
        out << user << password;
        const bool sent = session->__SendCommand(bridge::module::AdminAuth, 2, payload.data(),
                                                 static_cast<unsigned>(payload.size()), &reply);
        // The buffer holds the password in clear, so it is wiped at once, whether or not the
        // command succeeded.
        secret::wipe(payload);
        // Stays 0 when the command failed or the reply is shorter than four bytes, and 0 counts as
        // not logged in. Copying the bytes avoids reading a number through a pointer that may not
        // be aligned.
        uint32_t answer = 0;
        if (sent && reply.size() >= 4) memcpy(&answer, reply.data(), 4);
        printf("login %u\n", answer);
        return answer == 1;
    }
};

// The progress hook does nothing here, so a slow command puts no marks between the result lines
// that tests compare.
class Tokens : public VpnTokensController {
public:
    void OnExecuteCommand(const SendCommandProgress&) override {}
};

std::string Flags(const PKCS11::TokenInfo& t) {
    std::ostringstream out;
    out << "logged=" << t.userLoggedIn << " login=" << t.loginRequired << " wp=" << t.writeProtected
        << " saved=" << t.pinSaved;
    return out.str();
}

// The token of the daemon's list with that serial number.
bool FindToken(const std::vector<PKCS11::TokenInfo>& tokens, const std::string& serial, PKCS11::TokenInfo& out,
               size_t* index = nullptr) {
    // The first match wins. Without one, out and index are left unset, so callers may use them
    // only after true.
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].serialNumber == serial) {
            out = tokens[i];
            if (index != nullptr) *index = i;
            return true;
        }
    }
    printf("no token %s\n", serial.c_str());
    return false;
}

// The token commands need the daemon's full record, while the command line gives only a serial
// number. A failed listing ends here silently; an unknown serial prints the "no token" line.
bool DaemonToken(const std::string& serial, PKCS11::TokenInfo& out) {
    Tokens tokens;
    std::vector<PKCS11::TokenInfo> all;
    return tokens.EnumProviderTokens(nullptr, all) && FindToken(all, serial, out);
}

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    // A file that could not be opened leaves the stream in a failed state, so that case gives
    // false as well.
    return bool(file);
}

// Returns the exit status. The count n includes the command's own name, so n == 5 means four
// arguments. For most commands the operation's own result is printed and the status is still 0,
// because 0 says that the command ran; tests read the printed value.
int Run(const std::vector<std::string>& a) {
    const std::string& command = a[0];
    const size_t n = a.size();
    if (command == "providers") {
        Tokens tokens;
        std::vector<PKCS11::ProviderInfo> list;
        if (!tokens.EnumProviders(list)) return 1;
        for (const PKCS11::ProviderInfo& p : list)
            printf("provider %s|%s|%s|%s|%s|%s|loaded=%d\n", p.name.c_str(), p.path.c_str(), p.cryptokiVersion.c_str(),
                   p.libraryVersion.c_str(), p.manufacturerID.c_str(), p.libraryDescription.c_str(), p.loaded);
        return 0;
    }
    if (command == "tokens") {
        Tokens tokens;
        std::vector<PKCS11::TokenInfo> list;
        if (!tokens.EnumProviderTokens(nullptr, list)) return 1;
        for (const PKCS11::TokenInfo& t : list)
            printf("token %s|%s|%s|%s|%s|%s|%s\n", t.label.c_str(), t.model.c_str(), t.manufacturerID.c_str(),
                   t.serialNumber.c_str(), t.hardwareVersion.c_str(), t.firmwareVersion.c_str(), Flags(t).c_str());
        return 0;
    }
    PKCS11::TokenInfo token;
    if (command == "init-token" && n == 5) {
        if (!DaemonToken(a[1], token)) return 1;
        Tokens tokens;
        // The result goes to the output and not into the exit status.
        printf("init %d\n", tokens.TokenInitialize(token, a[2].c_str(), a[3].c_str(), a[4].c_str(), false));
        return 0;
    }
    if (command == "change-pin" && n == 4) {
        if (!DaemonToken(a[1], token)) return 1;
        Tokens tokens;
        printf("change %d\n", tokens.TokenChangePassword(token, a[2].c_str(), a[3].c_str(), false, false));
        return 0;
    }
    if (command == "logout" && n == 2) {
        if (!DaemonToken(a[1], token)) return 1;
        Tokens tokens;
        printf("logout %d\n", tokens.TokenLogout(token));
        return 0;
    }
    // Made only after the provider and token commands have had their turn, so those open no
    // certificate session. All that follows, including the interface and log commands, needs this
    // session to exist.
    VpnCertsController certs;
    if (certs.Session() == nullptr) {
        printf("no session\n");
        return 1;
    }
    // An import starts as a parse of the same file, so both print the parse line.
    // ImportCertificate then names an entry by its position, which means something only after this
    // parse on the same controller.
    if ((command == "parse" && n == 3) || (command == "import" && (n == 4 || n == 5))) {
        std::vector<PKCS11::TokenInfo> tokens;
        std::vector<CertImportOption> options;
        std::vector<CRLInfo> crls;
        const uint32_t status = certs.ParseCertFile(a[1].c_str(), a[2].c_str(), tokens, options, crls);
        printf("parse %u options=%zu tokens=%zu crls=%zu\n", status, options.size(), tokens.size(), crls.size());
        // A parse alone counts as run whatever status was printed.
        if (command == "parse") return 0;
        size_t index;
        // The conditions are tested in this order so that options[0] is used only when there is
        // one. The serial is looked up in the list that came with the file, not in a new one from
        // the daemon.
        if (status != 0 || options.empty() || !FindToken(tokens, a[3], token, &index)) return 1;
        // Imports the first option with the mode the parse gave it; the last argument is null when
        // the command line has none.
        const uint32_t result =
            certs.ImportCertificate(token, 0, options[0].mode, true, n == 5 ? a[4].c_str() : nullptr);
        printf("import %u\n", result);
        return 0;
    }
    if (command == "certs" || (command == "export-pem" && n == 3)) {
        std::vector<CertInfo> list;
        std::vector<PKCS11::TokenInfo> tokens;
        // The two lists run in parallel: tokens[i] is the token that holds list[i].
        if (!certs.EnumCertificates(VpnCertsController::ListPersonal, list, tokens)) return 1;
        for (size_t i = 0; i < list.size(); ++i) {
            if (command == "certs") {
                printf("cert %s|%s|%s|%s|kind=%u\n", list[i].subject.c_str(), list[i].serial.c_str(),
                       list[i].id.c_str(), tokens[i].label.c_str(), list[i].kind);
                continue;
            }
            // A part of the subject is enough, so "gate" finds "CN=gateway". Entries without a
            // certificate are skipped, and the first remaining match is exported and ends the
            // loop.
            if (list[i].subject.find(a[1]) == std::string::npos || list[i].kind == CertKindNoCertificate) continue;
            std::string pem;
            const uint32_t status = certs.ExportCertificate(tokens[i], list[i], CM::ExportPEM, "", false, false, pem);
            printf("export %u\n", status);  // the certificate engine's own status values
            // Success is judged by whether there is text and it could be written, not by the
            // status printed above.
            return !pem.empty() && WriteFile(a[2], pem) ? 0 : 1;
        }
        // The listing ends here after its last line; for an export, coming this far means nothing
        // matched.
        if (command == "certs") return 0;
        printf("no certificate %s\n", a[1].c_str());
        return 1;
    }
    if (command == "request" && n == 4) {
        std::vector<PKCS11::TokenInfo> tokens;
        if (!certs.GetTokensList(tokens) || !FindToken(tokens, a[1], token)) return 1;
        CertRequestInfo request;
        request.key_alg = PKI_ALG_RSA;
        request.key_length = 2048;
        request.hash_alg = PKI_HASH_SHA256;
        request.subject = a[2];
        std::string text;
        const uint32_t status = certs.MakeCertRequest(token, request, text);
        // For a failure the returned text is added to the line.
        printf("request %u%s\n", status, status == 0 ? "" : (" " + text).c_str());
        // The file is written only for status 0, so a failed request does not leave its message
        // there.
        return status == 0 && WriteFile(a[3], text) ? 0 : 1;
    }
    if (command == "psk-create" && n == 4) {
        std::vector<PKCS11::TokenInfo> tokens;
        if (!certs.GetTokensList(tokens) || !FindToken(tokens, a[1], token)) return 1;
        printf("psk-create %d\n", certs.CreatePresharedKey(token, a[2].c_str(), a[3].c_str()));
        return 0;
    }
    // Deleting goes through the same listing, because the operation needs both the key and the
    // token it lies on. The name must match exactly, and only the first match is deleted.
    if (command == "psk-list" || (command == "psk-delete" && n == 2)) {
        std::vector<CM::PresharedKeyInfo> keys;
        std::vector<PKCS11::TokenInfo> tokens;
        if (!certs.EnumPresharedKeys(keys, tokens)) return 1;
        for (size_t i = 0; i < keys.size(); ++i) {
            if (command == "psk-list") {
                printf("psk %s|%s\n", keys[i].name.c_str(), tokens[i].serialNumber.c_str());
            } else if (keys[i].name == a[1]) {
                printf("psk-delete %d\n", certs.DeletePresharedKey(tokens[i], keys[i]));
                return 0;
            }
        }
        // For a deletion this is reached only when no key had the name.
        return command == "psk-list" ? 0 : 1;
    }
    if (command == "interfaces" || (command == "set-alias" && n == 3)) {
        std::vector<NetInterfaceInfo> table;
        if (!InterfController::getInterfaces(table)) return 1;
        for (size_t i = 0; i < table.size(); ++i) {
            if (command == "set-alias") {
                if (table[i].name != a[1]) continue;
                // The alias is first changed in the local table, then the whole table is sent. A
                // refused alias stops before the sending.
                const bool set = InterfController::setInterfaceAlias(table, i, a[2].c_str()) &&
                                 InterfController::setInterfaces(table);
                printf("set-alias %d\n", set);
                return 0;
            }
            std::string addresses;
            InterfController::getLocalAddresses(table[i], addresses);
            printf("iface %s|%s|%s\n", table[i].name.c_str(), table[i].alias.c_str(), addresses.c_str());
        }
        return command == "interfaces" ? 0 : 1;
    }
    if (command == "clean-log") {
        printf("clean-log %d\n", cleanLogFile());
        return 0;
    }
    // No command matched, or a known one came with the wrong number of arguments.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::set<long> wanted;
    if (args.size() >= 2 && args[0] == "--wait") {
        std::istringstream ids(args[1]);
        // For "1,8" this collects 1 and 8.
        for (std::string id; std::getline(ids, id, ',');) wanted.insert(std::stol(id));
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return 2;
    AdminLogin login;
    // Set before the first command, as the sessions ask this handler for the login when they need
    // it. The object lives in main and so outlasts Run.
    if (getenv("KT_ADMIN_USER") != nullptr) CommandSender::Instance().SetAuthHandler(&login);
    // The handlers must be made before init: the listener copies the list of registered ids when
    // it is built, and it refuses a notification whose id was not in the registry then.
    PinRequest pin;
    LoginResult result;
    Event cleanup(NOTIFY_LOG_CLEANUP);
    Event changed(NOTIFY_CERTS_CHANGED);
    // The command goes once the daemon knows this program's receiver (10 s
    // at most, then as before): a notification the command causes at once
    // would otherwise find no receiver to go to.
    AttachWatch watch;
    if (!VpnNotificationsListener::init(&watch)) return 1;
    {
        std::unique_lock<std::mutex> hold(g_lock);
        // The condition is tested before sleeping, so an attach that came earlier is not missed.
        // The result is ignored, and after ten seconds the command goes ahead anyway.
        g_arrived.wait_for(hold, std::chrono::seconds(10), [&] { return watch.attached; });
    }
    int status;
    // An exception here becomes status 1 and does not leave main, so the waiting and the fini
    // below still take place.
    try {
        status = Run(args);
    } catch (const CommandStreamError& error) {
        printf("stream error %s\n", error.what());
        status = 1;
    }
    // The result line goes out before a wait that may last 30 s.
    fflush(stdout);
    {
        std::unique_lock<std::mutex> hold(g_lock);
        // With no --wait the set is empty and the condition holds at once. Running out of time
        // does not change the exit status; a test sees it by the missing "notified" line.
        g_arrived.wait_for(hold, std::chrono::seconds(30), [&] {
            for (long id : wanted)
                if (g_seen.count(id) == 0) return false;
            return true;
        });
    }
    // Must come before the handlers and watch are destroyed, since the listener still refers to
    // them. It also runs after the block above has released g_lock, which a handler still at work
    // needs in order to finish.
    VpnNotificationsListener::fini();
    return status;
}
