// The access object of one cryptoadm run: the running daemon's crypto plug-in
// listener through libcmdlink, loaded by name, or the plug-in registry in this
// process (direct access) when the daemon verifiably does not run.
#pragma once

#include <cstdint>
#include <string>

#include "cp/cp_conf.h"
#include "cryptoadm/payloads.h"

struct BridgeFunctions;

namespace cryptoadm {

// Registry statuses that the registry's own header leaves unnamed.
constexpr uint32_t kStatusFileDeleteError = 49;
constexpr uint32_t kStatusAlgNotFound = 51;

// Statuses the tool shows as warnings, not failures: 18 and 49 to 51.
bool isWarningStatus(uint32_t status);

// "kernel"/"user", ",enable"/",disable", then ",not running", ",multicore"
// and ",rng not initialized" for the bits that are set.
std::string ExpandFlagsToStr(uint32_t flags);

// True while tunneld holds its instance lock (a write lock on
// tunneld_lock in the run directory), tested without taking it.
bool tunneldRunning();

class PlugRegBridge_t {
public:
    // Why an operation failed when the registry's status does not say it.
    enum class Fault { None, SendFailed, BadAnswer };

    PlugRegBridge_t() = default;
    ~PlugRegBridge_t() { finit(); }
    PlugRegBridge_t(const PlugRegBridge_t&) = delete;
    PlugRegBridge_t& operator=(const PlugRegBridge_t&) = delete;

    bool direct() const { return direct_; }
    // The registry's status of the last operation (1 success).
    uint32_t lastError() const { return status_; }
    Fault lastFault() const { return fault_; }
    // The text of lastError(), as the registry words it.
    const char* lastErrorStr();

    // Loads "libcmdlink.so", takes Bridge_GetFunctions and opens the session
    // "CP manager"; false (library unloaded again) when any step fails.
    [[nodiscard]] bool initBridge();
    // Starts the registry here: the log hook at the level, then the registry
    // without the packet module's device. False with lastError() when it fails.
    [[nodiscard]] bool initDirect(cp_log_hooks_t hook, int level);
    // Ends the access: the session and the library, or the registry.
    void finit();

    // Each true on success, false with lastError() or lastFault() saying why.
    [[nodiscard]] bool installPlugin(const std::string& config, const std::string& binary);
    [[nodiscard]] bool removePlugin(const std::string& name, uint32_t& inUse);
    [[nodiscard]] bool enablePlugin(const std::string& name);
    [[nodiscard]] bool disablePlugin(const std::string& name);
    [[nodiscard]] bool enableAlg(const std::string& plugin, AlgRecord& alg);
    [[nodiscard]] bool disableAlg(const std::string& plugin, AlgRecord& alg);
    [[nodiscard]] bool pluginInfo(uint32_t position, PluginRecord& out);
    [[nodiscard]] bool algInfo(uint32_t plugin, uint32_t position, AlgRecord& out);

private:
    // Sends one command; false (fault SendFailed) when the bridge fails.
    bool send(long command, const std::string& payload, std::string& reply);
    // Takes a decoded reply's outcome into the last status and fault.
    bool take(const Decoded& decoded);
    // Takes a registry status (direct access).
    bool take(int status);
    void begin();
    bool pluginChange(long command, const std::string& name);
    bool algChange(long command, const std::string& plugin, AlgRecord& alg);

    bool direct_ = false;
    bool initialised_ = false;
    uint32_t status_ = CP_OK;
    Fault fault_ = Fault::None;
    void* library_ = nullptr;
    const BridgeFunctions* functions_ = nullptr;
    void* session_ = nullptr;
    char text_[128] = {};
};

}  // namespace cryptoadm
