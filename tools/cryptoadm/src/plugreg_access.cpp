// Bridge and direct access to the plug-in registry.
#include "cryptoadm/plugreg_access.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "cmdlink/client.h"
#include "prodinfo.h"

namespace cryptoadm {
namespace {

const char kBridgeLibrary[] = "libcmdlink.so";
const char kBridgeEntry[] = "Bridge_GetFunctions";
const char kSessionName[] = "CP manager";
const char kInstanceLock[] = "tunneld_lock";

// Pairs a flag bit with the words printed for it. Each text brings its own leading comma because
// it is appended to a string that already has the enable word.
struct FlagText {
    uint32_t bit;
    const char* text;
};
// After the level and the enable word, in this order.
const FlagText kExtraFlags[] = {
    {CP_FLAG_NOT_LOADED, ",not running"},
    {CP_FLAG_MULTICORE, ",multicore"},
    {CP_FLAG_RNG_NOT_SEEDED, ",rng not initialized"},
};

}  // namespace

// To take() these statuses are failures like any other, since it accepts CP_OK alone; this
// function lets a caller report them as warnings instead.
bool isWarningStatus(uint32_t status) {
    return status == CP_ALREADY_EXISTS || status == kStatusFileDeleteError || status == CP_TWIN_ALGORITHMS ||
           status == kStatusAlgNotFound;
}

// Kernel wins when both level bits are set: 0x257 contains 0x1 and 0x2 and prints as
// "kernel,enable,not running,multicore,rng not initialized", while 0x2 gives "user,disable". With
// neither level bit the text begins with a comma.
std::string ExpandFlagsToStr(uint32_t flags) {
    std::string text;
    if (flags & CP_FLAG_KERNEL)
        text = "kernel";
    else if (flags & CP_FLAG_USER)
        text = "user";
    text += (flags & CP_FLAG_ENABLED) ? ",enable" : ",disable";
    for (const FlagText& extra : kExtraFlags)
        if (flags & extra.bit) text += extra.text;
    return text;
}

bool tunneldRunning() {
    // The two parts are joined with nothing between them, so systemRunDir() has to end with a
    // slash.
    const std::string path = std::string(systemRunDir()) + kInstanceLock;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;  // no lock file: the daemon removes it when it ends
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    // F_GETLK sets no lock. It asks whether this write lock could be placed, and a write lock
    // conflicts with a read or a write lock of another process. The zeroed start and length cover
    // the whole file.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // When nothing conflicts, the kernel changes l_type to F_UNLCK; otherwise it fills in the
    // holder's lock. A lock file that exists but is not locked therefore counts as not running,
    // and so does a failed query.
    const bool held = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    close(fd);
    return held;
}

// Describes status_ alone. After a failed send or a bad answer status_ is still CP_OK from
// begin(), so a caller has to look at the fault first.
const char* PlugRegBridge_t::lastErrorStr() { return CP_Conf_StatusToStr(status_, text_); }

// Each operation starts here, so the status and the fault describe the latest call and not an
// earlier one.
void PlugRegBridge_t::begin() {
    status_ = CP_OK;
    fault_ = Fault::None;
}

bool PlugRegBridge_t::initBridge() {
    begin();
    library_ = dlopen(kBridgeLibrary, RTLD_NOW);
    // The product's own library directory next: a loader that searches on
    // behalf of an interposed dlopen (the sanitizers') misses our run path.
    if (library_ == nullptr) library_ = dlopen((std::string(agentLibDir()) + kBridgeLibrary).c_str(), RTLD_NOW);
    if (library_ == nullptr) return false;
    typedef const BridgeFunctions* (*GetFunctions)();
    GetFunctions get = reinterpret_cast<GetFunctions>(dlsym(library_, kBridgeEntry));
    // A missing entry point, a null function table and a refused session all end in the one null
    // check on session_ below.
    functions_ = get != nullptr ? get() : nullptr;
    session_ = functions_ != nullptr ? functions_->OpenSession(kSessionName) : nullptr;
    if (session_ == nullptr) {
        // Clearing the pointers before returning keeps send() from calling into an unloaded
        // library; with functions_ null it reports SendFailed.
        functions_ = nullptr;
        dlclose(library_);
        library_ = nullptr;
        return false;
    }
    direct_ = false;
    initialised_ = true;
    return true;
}

bool PlugRegBridge_t::initDirect(cp_log_hooks_t hook, int level) {
    begin();
    // Set before anything can fail, and left set on failure; initBridge puts it back to false when
    // it succeeds.
    direct_ = true;
    // With a hook the log always starts; the registry's own start says the rest.
    if (!take(CP_Conf_InitLog(hook))) return false;
    CP_SetLogLevel(level);
    if (!take(CP_Conf_Init(CP_FLAG_KERNEL | CP_FLAG_USER, 0, nullptr, 0))) {
        // Undoes the log start above. initialised_ is not set on this path, so a later finit()
        // would not do it.
        CP_Conf_Finit();
        return false;
    }
    initialised_ = true;
    return true;
}

void PlugRegBridge_t::finit() {
    if (!initialised_) return;
    // Cleared first, so a second finit() does nothing.
    initialised_ = false;
    if (direct_) {
        CP_Conf_Finit();
        return;
    }
    // The session is closed through a function that lives in the library, so dlclose has to come
    // after it.
    functions_->CloseSession(session_);
    session_ = nullptr;
    functions_ = nullptr;
    dlclose(library_);
    library_ = nullptr;
}

bool PlugRegBridge_t::send(long command, const std::string& payload, std::string& reply) {
    // An old answer must not survive a failed send and be decoded as a new one.
    reply.clear();
    if (functions_ != nullptr && functions_->SendCommand(session_, kCpModule, command, payload.data(),
                                                         static_cast<unsigned>(payload.size()), &reply))
        return true;
    fault_ = Fault::SendFailed;
    return false;
}

bool PlugRegBridge_t::take(const Decoded& decoded) {
    // A malformed reply sets the fault and leaves status_ untouched. A well-formed refusal does
    // the opposite: status_ takes the daemon's number, the fault stays None, and the result is
    // still false.
    if (decoded.kind == ReplyKind::BadAnswer) {
        fault_ = Fault::BadAnswer;
        return false;
    }
    status_ = decoded.status;
    return decoded.kind == ReplyKind::Ok;
}

bool PlugRegBridge_t::take(int status) {
    status_ = static_cast<uint32_t>(status);
    return status == CP_OK;
}

bool PlugRegBridge_t::installPlugin(const std::string& config, const std::string& binary) {
    begin();
    // Direct access passes a null pointer for an empty path, while the bridge sends a text of
    // length zero.
    if (direct_)
        return take(CP_Conf_InstallPlugin(config.empty() ? nullptr : config.c_str(),
                                          binary.empty() ? nullptr : binary.c_str(), nullptr));
    std::string reply;
    // The && keeps an unsent command's empty reply from being decoded, which would replace
    // SendFailed with BadAnswer.
    return send(kInstallPlugin, requestInstall(config, binary), reply) && take(decodeStatusReply(reply));
}

bool PlugRegBridge_t::removePlugin(const std::string& name, uint32_t& inUse) {
    begin();
    // Zeroed up front, because a failed send or a reply of the wrong length never writes it.
    inUse = 0;
    if (direct_) return take(CP_Conf_UninstallPlugin(name.c_str(), &inUse));
    std::string reply;
    return send(kRemovePlugin, requestRemove(name), reply) && take(decodeRemoveReply(reply, inUse));
}

// With direct access anything but kEnablePlugin disables, so only the two plug-in commands may be
// passed in.
bool PlugRegBridge_t::pluginChange(long command, const std::string& name) {
    begin();
    if (direct_)
        return take(command == kEnablePlugin ? CP_Conf_EnablePlugin(name.c_str())
                                             : CP_Conf_DisablePlugin(name.c_str()));
    std::string reply;
    return send(command, requestPluginName(name), reply) && take(decodeStatusReply(reply));
}

bool PlugRegBridge_t::enablePlugin(const std::string& name) { return pluginChange(kEnablePlugin, name); }
bool PlugRegBridge_t::disablePlugin(const std::string& name) { return pluginChange(kDisablePlugin, name); }

// alg.info is both the request and the result: it names the algorithm on the way out and receives
// the descriptor from a full-length reply, even when the change was refused.
bool PlugRegBridge_t::algChange(long command, const std::string& plugin, AlgRecord& alg) {
    begin();
    if (direct_)
        return take(command == kEnableAlg ? CP_Conf_EnableAlg(plugin.c_str(), &alg.info)
                                          : CP_Conf_DisableAlg(plugin.c_str(), &alg.info));
    std::string reply;
    return send(command, requestAlg(plugin, alg.info), reply) && take(decodeAlgReply(reply, alg.info));
}

bool PlugRegBridge_t::enableAlg(const std::string& plugin, AlgRecord& alg) {
    return algChange(kEnableAlg, plugin, alg);
}
bool PlugRegBridge_t::disableAlg(const std::string& plugin, AlgRecord& alg) {
    return algChange(kDisableAlg, plugin, alg);
}

// Callers walk positions from 0 until this returns false. At the end of the list the fault is
// None; any other stop shows in the fault or in the status.
bool PlugRegBridge_t::pluginInfo(uint32_t position, PluginRecord& out) {
    begin();
    if (direct_) {
        PLGCFG plugin;
        const int status = CP_Conf_GetPluginInfo(position, &plugin);
        if (status == CP_OK) out = pluginFromRegistry(plugin);
        // The end of the list is no error of the run.
        return take(status == CP_NOT_FOUND ? CP_OK : status) && status == CP_OK;
    }
    std::string reply;
    return send(kPluginInfo, requestPluginInfo(position), reply) && take(decodePluginInfoReply(reply, out));
}

bool PlugRegBridge_t::algInfo(uint32_t plugin, uint32_t position, AlgRecord& out) {
    begin();
    if (direct_) {
        ALGCFG alg;
        const int status = CP_Conf_GetAlgInfo(plugin, position, &alg);
        if (status == CP_OK) out.info = alg.info;
        // CP_NOT_FOUND is recorded as CP_OK, but the second comparison still returns false, so the
        // walk stops and leaves no error behind.
        return take(status == CP_NOT_FOUND ? CP_OK : status) && status == CP_OK;
    }
    std::string reply;
    return send(kAlgInfo, requestAlgInfo(plugin, position), reply) && take(decodeAlgInfoReply(reply, out));
}

}  // namespace cryptoadm
