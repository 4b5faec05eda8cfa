// Module 22's commands on arbitrary request payloads, over a store of a few
// leases. Input: one byte choosing the command (0 to 3), the rest the
// request. Nothing may escape a command: an exception would end the
// bridge connection that sent it.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "cmdlink/session.h"
#include "ikecfg/lp_cfg_ikecfg_server_mon.h"

namespace {

bool fill() {
    ikecfg_params_write_lock_t lock;
    for (uint64_t idref : {1ull, 0x100ull, 0xFFFFFFFFFFFFFFFFull}) {
        std::unique_ptr<ikecfg_params_t> lease(new ikecfg_params_t);
        lease->idref = idref;
        lease->ip = 0x0A000000u | static_cast<uint32_t>(idref & 0xFF);
        lease->is_fetched = true;
        lease->ike_id_remote = "peer.example";
        lock.pickout_addrs()[lease->ip] = lease.get();
        lock.preffered_params()[idref] = std::move(lease);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool filled = fill();
    static BridgeSession session(new BridgeSession::BridgeSessionPrivate(), RW_MODE_WAIT);
    if (!filled || size < 1) return 0;
    const std::string request(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string reply;
    (void)g_ikecfg_listener.ExecCommand(session, data[0] % 4, request, reply);  // only a crash or a throw counts
    return 0;
}
