// Bridge module 9999: which product build a tool talks to and since when the
// daemon runs. Registered while the program loads, so it is there whenever
// the bridge server is open.
#include <stdint.h>
#include <time.h>

#include "cmdlink/stream.h"
#include "listener_base.h"
#include "prodinfo.h"

namespace {

const ModuleIdType kModule = 9999;
enum Command { PRODUCT = 0, START_TIME = 1 };

class InfoBridge : public RegisteredListener {
public:
    InfoBridge() : RegisteredListener(kModule), startTime_(static_cast<uint32_t>(time(nullptr))) { Register(); }
    ~InfoBridge() override { Unregister(); }

    bool ExecCommand(BridgeSession&, long command, const std::string&, std::string& out) override {
        CommandStreamOut reply(out);
        switch (command) {
            case PRODUCT: reply << productName() << productVersion() << productSpecs(); return true;
            case START_TIME: reply << startTime_; return true;
            default: return false;
        }
    }

private:
    const uint32_t startTime_;
};

InfoBridge g_infoBridge;

}  // namespace
