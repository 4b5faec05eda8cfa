// Puts the IKEv2 payload codecs into the engine's payload table (check and
// print handlers of SA, KE, IDi, IDr, AUTH, N, TSi, TSr, CP and EAP) and
// its protocol slots (notify names, the unprotected error answer). Called
// once at engine start, before datagrams are received.
#pragma once

void ike2SetPayloadHandlers();
