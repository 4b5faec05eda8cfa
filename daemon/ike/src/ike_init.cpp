// The IKE stage of the daemon: the engine's start and stop.
#include "ike/ike_init.h"

#include <string>

#include "ike/ike_host.h"
#include "ike/ike_interface.h"
#include "ike/ike_listeners.h"
#include "ike/ike_log.h"
#include "ike/ike_natka.h"
#include "ike/ike_socket.h"
#include "ike/ike_version.h"
#include "reactor.h"
#include "secret_wipe.h"
#include "settingstore/server.h"
#include "tracebuf.h"

namespace {
constexpr int EM_TIMER_PERIODIC = 2;
}  // namespace

int IkeInit() {
    ikeLogger->level = ikeHost().lpGetLogLevel(IKE_RULE_ID_INVALID);
    // getValue copies the secret under the parameter's lock.
    std::string secret = LPARAMS::server.IKE.QCD_SECRET.getValue();
    const secret::WipeOnExit wipeSecret(secret);
    ikeQcdDisabled(secret, true);
    return 0;
}

void IkeFini() {
    ikeSaList.setMode(IKE_MODE_OFF);
    // Refused only while a clear runs, which empties it too.
    (void)ikeSaList.clear(IKE_CLEAR_NOW, nullptr, IKE_RULE_ID_INVALID);
    IkeNatKaList* keepalives = ikeNatKaList;
    ikeNatKaList = nullptr;
    delete keepalives;
}

MRV_STATUS IKE_Init(VNetworkInterfacesManager* interfaces) {
    // An engine without a version would negotiate nothing: the stage fails
    // and says why rather than run deaf.
    if (!ikeAnyVersionRegistered()) {
        APPEND_CALLSTACK_INFO("no IKE version registered");
        return 9;
    }
    ikeHost().policyStart();
    ikeHost().managementStart();
    ikeSocketManager = new IkeSocketManager(interfaces);
    ikeNatKaList = new IkeNatKaTable;
    if (IkeInit() != 0) {
        IkeNatKaList* keepalives = ikeNatKaList;
        ikeNatKaList = nullptr;
        delete keepalives;
        delete ikeSocketManager;
        ikeSocketManager = nullptr;
        ikeHost().managementStop();
        ikeHost().policyStop();
        return 9;
    }
    (void)EM_SetTimer(EM_TIMER_PERIODIC, 1, IkeTimerFunc_, 0);  // fails only for a null callback or an unknown mode
    ikeCommandListener = new IkeCommandListener;
    ikeCommandListener->Register();
    ikeSnmpListener = new IkeSnmpListener;
    ikeSnmpListener->Register();
    IkeSetHaMode(IKE_HA_SINGLE);
    IkeSetMode(IKE_MODE_ON);
    ikeHost().sadbStart(&lpIkeRequests);
    return 0;
}

void IKE_Fini() {
    // No bridge command may reach the engine while it goes.
    delete ikeSnmpListener;
    ikeSnmpListener = nullptr;
    delete ikeCommandListener;
    ikeCommandListener = nullptr;
    ikeHost().sadbStop();
    EM_DelTimer(IkeTimerFunc_);
    IkeFini();
    delete ikeSocketManager;
    ikeSocketManager = nullptr;
    ikeHost().managementStop();
    ikeHost().policyStop();
}

void IKE_SetMode(int mode) { IkeSetMode((IkeMode)mode); }

IkeRequestsInterface* IKE_GetInterface() { return &lpIkeRequests; }
