// A host of the module in a process of its own, for what a process does once:
// loading the CSP library, choosing providers, opening the log file. It loads
// the module given first and runs the commands that follow, printing one line
// "<command> <result>" each:
//   init | inituser | fin      C_Initialize, C_InitializeUser, C_Finalize: the code
//   capi                       1 when libcapi10.so is in the process, else 0
//   description                C_GetInfo's library description
//   labels                     the labels of the present tokens, joined by "|"
//   keygen256                  a key pair with the 2012 256-bit hash parameters
//                              on the first key-generation token: the code
//   open:<label part>          C_OpenSession on that token: the code
//   login:<label part>:<pin>   a session on that token and C_Login: the code
//   inittoken                  C_InitToken, which the module does not implement
//   userdir                    the user's data directory, where user key sets
//                              keep pkcs11.cfg and keyslot.log
//   watchexit                  counts the process's threads (its result) and
//                              has exit print "exit <threads then>", from an
//                              exit handler that runs after those the
//                              commands after it registered
//   exit                       exit without C_Finalize (the line comes from watchexit)
#include <dirent.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "kt/wait.h"
#include "prodinfo.h"

namespace {

CK_FUNCTION_LIST* f = nullptr;

std::string Trim(const unsigned char* p, size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::vector<CK_SLOT_ID> Present() {
    CK_ULONG n = 0;
    if (f->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK) return {};
    std::vector<CK_SLOT_ID> ids(n);
    if (n != 0 && f->C_GetSlotList(CK_TRUE, ids.data(), &n) != CKR_OK) return {};
    ids.resize(n);
    return ids;
}

std::string Label(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info;
    return f->C_GetTokenInfo(slot, &info) == CKR_OK ? Trim(info.label, sizeof info.label) : std::string();
}

// The session on the first token whose label contains the text; 0 when none opens.
CK_SESSION_HANDLE OpenOn(const std::string& part, CK_RV* rv) {
    *rv = CKR_SLOT_ID_INVALID;
    for (CK_SLOT_ID s : Present()) {
        if (Label(s).find(part) == std::string::npos) continue;
        CK_SESSION_HANDLE h = 0;
        *rv = f->C_OpenSession(s, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
        return *rv == CKR_OK ? h : 0;
    }
    return 0;
}

size_t Threads() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

size_t threads_at_watch = 0;

// A thread the module joined can stay listed in /proc/self/task for a moment
// after the join returns (the kernel wakes the joiner before it reaps the
// thread), so the count is awaited down to the count at watchexit; a poller
// left running still shows, once the wait's deadline has passed.
void PrintThreadsAtExit() {
    (void)kt::eventually([] { return Threads() <= threads_at_watch; });
    const size_t n = Threads();
    printf("exit %zu\n", n);
    fflush(stdout);
}

std::string Code(CK_RV rv) {
    char text[32];
    snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(rv));
    return text;
}

std::string Run(const std::string& cmd, void* module) {
    if (cmd == "init") return Code(f->C_Initialize(nullptr));
    if (cmd == "inituser") {
        auto fn = reinterpret_cast<CK_RV (*)(void*)>(dlsym(module, "C_InitializeUser"));
        return fn != nullptr ? Code(fn(nullptr)) : "missing";
    }
    if (cmd == "fin") return Code(f->C_Finalize(nullptr));
    if (cmd == "capi") return dlopen("libcapi10.so", RTLD_NOW | RTLD_NOLOAD) != nullptr ? "1" : "0";
    if (cmd == "description") {
        CK_INFO info;
        const CK_RV rv = f->C_GetInfo(&info);
        return rv == CKR_OK ? Trim(info.libraryDescription, sizeof info.libraryDescription) : Code(rv);
    }
    if (cmd == "labels") {
        std::string out;
        for (CK_SLOT_ID s : Present()) out += (out.empty() ? "" : "|") + Label(s);
        return out;
    }
    if (cmd == "keygen256") {
        CK_RV rv;
        const CK_SESSION_HANDLE s = OpenOn("keygen", &rv);
        if (s == 0) return Code(rv);
        static const uint8_t hash256[] = {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
        char id[] = "probe";
        CK_MECHANISM mech{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
        CK_ATTRIBUTE pub[] = {{CKA_ID, id, 5}};
        CK_ATTRIBUTE priv[] = {{CKA_ID, id, 5}, {CKA_GOSTR3411_PARAMS, const_cast<uint8_t*>(hash256), sizeof hash256}};
        CK_OBJECT_HANDLE hp = 0, hk = 0;
        return Code(f->C_GenerateKeyPair(s, &mech, pub, 1, priv, 2, &hp, &hk));
    }
    if (cmd.compare(0, 5, "open:") == 0) {
        CK_RV rv;
        OpenOn(cmd.substr(5), &rv);
        return Code(rv);
    }
    if (cmd.compare(0, 6, "login:") == 0) {
        const size_t colon = cmd.find(':', 6);
        if (colon == std::string::npos) return "usage";
        CK_RV rv;
        const CK_SESSION_HANDLE s = OpenOn(cmd.substr(6, colon - 6), &rv);
        if (s == 0) return Code(rv);
        std::string pin = cmd.substr(colon + 1);
        return Code(f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()));
    }
    if (cmd == "inittoken") {
        CK_UTF8CHAR label[32] = {' '};
        return Code(f->C_InitToken(0, nullptr, 0, label));
    }
    if (cmd == "userdir") return userDataDir_utf8();
    if (cmd == "watchexit") {
        threads_at_watch = Threads();
        return atexit(PrintThreadsAtExit) == 0 ? std::to_string(threads_at_watch) : "atexit failed";
    }
    if (cmd == "exit") {
        fflush(stdout);
        exit(0);
    }
    return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: keyslot_probe <module> <command>...\n");
        return 2;
    }
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    if (getList == nullptr || getList(&f) != CKR_OK || f == nullptr) return 1;
    for (int i = 2; i < argc; ++i) printf("%s %s\n", argv[i], Run(argv[i], module).c_str());
    return 0;
}
