// Holds the daemon's context between start and stop and does nothing else:
// this installation has no update source.
#include "update/update_service.h"

#include <atomic>

#include "prodinfo.h"

namespace {
std::atomic<UpdateSvcContext*> g_context{nullptr};
std::atomic<update::status_callback_t> g_status{nullptr};
}  // namespace

int update_service_init(UpdateSvcContext* context) {
    g_context = context;
    return 0;
}

void update_service_fini() { g_context = nullptr; }

namespace update {

void on_send_status(status_callback_t callback) { g_status = callback; }

status_callback_t installed_status_callback() { return g_status; }

void fire_send_status(const pmp_params_t& params) {
    const status_callback_t callback = g_status;
    if (callback != nullptr) callback(params);
}

void get_status(bool full, std::string& first, std::string& second) {
    // Nothing is ever fetched here, so the service is always idle.
    first = "update_status=idle";
    second = full ? std::string("update_version=") + productVersion() : std::string();
}

}  // namespace update
