// The four IKEv2 exchanges as one unit: the factories of IKE_SA_INIT,
// CREATE_CHILD_SA and INFORMATIONAL (IKE_AUTH is made by a finished
// IKE_SA_INIT, never by a factory), and the function that gives them to
// IKEv2's unit table.
#pragma once

class Ike2Exchange;
class Ike2Sa;
class IkeInMessage;
class IkeRequest;

// A new exchange for a received request (message) or a request of this side.
Ike2Exchange* newIke2ExchangeINIT(IkeInMessage* message, Ike2Sa* sa);
Ike2Exchange* newIke2ExchangeINIT(IkeRequest* request, Ike2Sa* sa);
Ike2Exchange* newIke2ExchangeCHILD(IkeInMessage* message, Ike2Sa* sa);
Ike2Exchange* newIke2ExchangeCHILD(IkeRequest* request, Ike2Sa* sa);
Ike2Exchange* newIke2ExchangeINFO(IkeInMessage* message, Ike2Sa* sa);
Ike2Exchange* newIke2ExchangeINFO(IkeRequest* request, Ike2Sa* sa);

// Puts the factories in IKEv2's unit table (ike2_units.h); the other
// entries stay as they are.
void ike2SetExchangeUnit();
