// The engine-wide switches over the SA table, and the engine's tick.
#include "ike/ike_init.h"
#include "ike/ike_timer.h"

void IkeTimerFunc_(const _em_dest_t*) { IkeTickTimer(); }

void IkeTickTimer() { timerService.tickTimer(); }

void IkeSetMode(IkeMode mode) {
    if (mode == IKE_MODE_OFF) return;  // only the engine's stop turns it off
    ikeSaList.setMode(mode);
}

void IkeSetHaMode(IkeHaMode mode) { ikeSaList.setHaMode(mode); }

bool IkeClusterMode() { return ikeSaList.haMode() != IKE_HA_SINGLE; }

bool IkeClear(uint32_t mode, void (*callback)(unsigned), const IKE_RULE_ID& rule) {
    return ikeSaList.clear((IkeClearMode)mode, callback, rule);
}

bool IkePause(void (*callback)(unsigned)) { return ikeSaList.pause(callback); }

void IkeResume() { ikeSaList.resume(); }
