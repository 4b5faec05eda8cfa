// Holds the daemon's context between start and stop and does nothing else:
// this installation has no update source.
#include "update/update_service.h"

#include <atomic>

namespace {
std::atomic<UpdateSvcContext*> g_context{nullptr};
}

int update_service_init(UpdateSvcContext* context) {
    g_context = context;
    return 0;
}

void update_service_fini() { g_context = nullptr; }
