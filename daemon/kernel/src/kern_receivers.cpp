// The kernel link's receiver table: empty until tunneld or a test fills it.
#include "kernel/kern_receivers.h"

#include <string>

#include "journal/log_ids.h"
#include "journal/log_queue.h"

namespace {
// Constant-initialised, so that a test's entries set at static start-up
// find it in place whatever the order of initialisation.
KernReceiverOps g_receivers{};
}  // namespace

KernReceiverOps& kernReceiverTable() { return g_receivers; }

const KernReceiverOps& kernReceivers() { return g_receivers; }

void kern_receiver_missing(const char* event) {
    const std::string text = std::string("kernel event ") + event + " dropped: no receiver in place";
    add_log_message(nullptr, LOG_MSG_TODO_WARN, text.c_str());
}
