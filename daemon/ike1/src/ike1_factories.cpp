// The factories of the phase-1 exchanges, apart from the exchanges so that
// the tests of the IKEv1 SA can put their own in place.
#include "ike/ike1_aggressive_mode.h"
#include "ike/ike1_informational.h"
#include "ike/ike1_main_mode.h"
#include "ike/ike1_quick_mode.h"
#include "ike/ike1_neighbours.h"
#include "ike/ike1_sa.h"
#include "ike/ike1_transaction.h"

Ike1Exchange* newIke1ExchangeMM(IkeRequest* request, Ike1Sa* sa) { return new Ike1ExchangeMM(request, sa); }
bool allowedIke1ExchangeMM(const IkeRequest*, const IkeIpPort&) { return true; }
Ike1Exchange* newIke1ExchangeAM(IkeRequest* request, Ike1Sa* sa) { return new Ike1ExchangeAM(request, sa); }
bool allowedIke1ExchangeAM(const IkeRequest*, const IkeIpPort&) { return true; }
Ike1Exchange* newIke1ExchangeIX(IkeRequest* request, Ike1Sa* sa) { return new Ike1ExchangeIX(request, sa); }
Ike1Exchange* newIke1ExchangeQM(IkeRequest* request, Ike1Sa* sa) { return new Ike1ExchangeQM(request, sa); }
Ike1Exchange* newIke1ExchangeTX(IkeRequest* request, Ike1Sa* sa) { return new Ike1ExchangeTX(request, sa); }
