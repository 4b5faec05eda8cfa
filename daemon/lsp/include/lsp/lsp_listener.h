// Bridge module 5: consoles read the policy status and settings, change the
// settings and start activations. The listener keeps no policy state; every
// activation is handed to the activator, which queues it and returns.
#pragma once

#include <cstdint>
#include <string>

#include "cmdlink/registered_listener.h"
#include "lsp/lsp_records.h"

class LSPCmdListener : public RegisteredListener {
public:
    LSPCmdListener();
    ~LSPCmdListener() override;
    [[nodiscard]] bool ExecCommand(BridgeSession& session, long command, const std::string& in,
                                   std::string& out) override;
};

// Registers the listener; false (nothing kept) when module 5 is taken.
[[nodiscard]] bool LSPCmdListener_init();
void LSPCmdListener_finit();
// The registered listener, null while none is started.
LSPCmdListener* LSPCmdListener_get();

// The settings of the POLICY group, each under its own lock; `ddp` (the
// kernel's) is neither read nor written.
void lsp_settings_read(LSPcmd::LSPsettings_t& settings);
void lsp_settings_store(const LSPcmd::LSPsettings_t& settings);

// How the default-policy mode is set in the kernel (the kernel link's
// mrv_ldef_set); replaceable for tests.
extern bool (*g_lsp_ldef_set)(uint32_t code);
