// Bridge module 7: the crypto plug-in tool manages the plug-in registry of
// the running daemon. Every accepted change makes the policy reload its
// algorithm tables two seconds later; a newly installed plug-in is seeded
// from the PKCS#11 tokens.
#pragma once

#include <stdint.h>

#include "cp/cp_plugin.h"

// Creates and registers the listener (the "crypto plugins" stage, once the
// provider runs); CPListenerFinit deletes it before the provider stops.
void CPListenerInit();
void CPListenerFinit();

// Hands the cluster key, read under its parameter's lock, to every plug-in
// (at the provider's start and after each plug-in installed); wiped after.
void CPListener_SetPluginsKey();

// Arms the one reload timer: 2 seconds from now, moved again by every later change.
void cp_put_reload_event_();
// What the reload runs: the policy installs the reload of its algorithm storage.
typedef void (*cp_reload_handler_t)();
void CPListener_SetReloadHandler(cp_reload_handler_t handler);

// The registry's callback while it installs a plug-in: seeds its random
// generator from the first token that gives 64 random bytes.
void CPListener_OnPluginInsert_(const PLGCFG* plugin);

// The bridge forms of the registry's records: the plug-in record in 1156
// bytes and the algorithm record in 172, host byte order. Library handles and
// entry points travel only as 1 (present) or 0, function slots as 0.
const uint32_t kPlgcfgWireSize = 1156;
const uint32_t kAlgcfgWireSize = 172;
void cp_plgcfg_wire_encode(uint8_t* out, const PLGCFG& plugin);
void cp_algcfg_wire_encode(uint8_t* out, const ALGCFG& alg);
