// What the IKEv1 units use of neighbours that are not built yet, declared
// with their final names so that the machinery can take them over
// unchanged; the tests link doubles.
#pragma once

#include <stdint.h>

#include "ike/ike_crypto.h"
#include "ike/ike_host.h"
#include "ike/ike_ipsec_sa.h"
#include "ike/ike_proposal.h"
#include "ike/ike_types.h"

class Ike1Exchange;
class Ike1Sa;
class IkeRequest;

// The exchange factories of the IKEv1 exchanges (null request: a responder).
Ike1Exchange* newIke1ExchangeMM(IkeRequest* request, Ike1Sa* sa);
Ike1Exchange* newIke1ExchangeAM(IkeRequest* request, Ike1Sa* sa);
Ike1Exchange* newIke1ExchangeQM(IkeRequest* request, Ike1Sa* sa);
Ike1Exchange* newIke1ExchangeIX(IkeRequest* request, Ike1Sa* sa);
Ike1Exchange* newIke1ExchangeTX(IkeRequest* request, Ike1Sa* sa);
// Whether Main or Aggressive Mode may serve a creation from that address.
bool allowedIke1ExchangeMM(const IkeRequest* request, const IkeIpPort& local);
bool allowedIke1ExchangeAM(const IkeRequest* request, const IkeIpPort& local);
