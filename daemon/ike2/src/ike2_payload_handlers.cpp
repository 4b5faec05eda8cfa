// The IKEv2 payload codecs in the engine's payload table.
#include "ike2/ike2_payload_handlers.h"

#include "ike/ike_payloads.h"
#include "ike2/ike2_cfg_eap.h"
#include "ike2/ike2_delete.h"
#include "ike2/ike2_id_ke_auth.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_sa_payload.h"
#include "ike2/ike2_ts.h"

// Registers a check and a print routine for each IKEv2 payload type listed here, and installs the
// notify-name lookup and the peer notification hook in ikeProtocol. IDi and IDr share one pair of
// routines, and so do TSi and TSr. getSA2 tests notifyPeer for null, so its replies to unknown
// SPIs depend on this having run.
void ike2SetPayloadHandlers() {
    ikeSetPayloadHandlers(2, IKE2_PLD_SA, checkPldSA2, printPldSA2);
    ikeSetPayloadHandlers(2, IKE2_PLD_KE, checkPldKE2, printPldKE2);
    ikeSetPayloadHandlers(2, IKE2_PLD_IDI, checkPldID2, printPldID2);
    ikeSetPayloadHandlers(2, IKE2_PLD_IDR, checkPldID2, printPldID2);
    ikeSetPayloadHandlers(2, IKE2_PLD_AUTH, checkPldAUTH, printPldAUTH);
    ikeSetPayloadHandlers(2, IKE2_PLD_N, checkPldNTF2, printPldNTF2);
    ikeSetPayloadHandlers(2, IKE2_PLD_TSI, checkPldTS, printPldTS);
    ikeSetPayloadHandlers(2, IKE2_PLD_TSR, checkPldTS, printPldTS);
    ikeSetPayloadHandlers(2, IKE2_PLD_CP, checkPldCFG, printPldCFG);
    ikeSetPayloadHandlers(2, IKE2_PLD_EAP, checkPldEAP, printPldEAP);
    ikeSetPayloadHandlers(2, IKE2_PLD_D, checkPldDEL2, printPldDEL2);
    ikeProtocol.ike2NtfName = Ike2Ntf2Name;
    ikeProtocol.notifyPeer = notifyPeer;
}
