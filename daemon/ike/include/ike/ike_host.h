// The host bindings: the free functions through which the IKE engine
// reaches the rest of the daemon (socket manager, name helpers, policy
// names, credential and configuration queries, the certificate manager,
// random bytes). The daemon implements them by forwarding to its
// subsystems; the engine's tests link recording fakes.
#pragma once

#include <stdint.h>

#include <string>

#include "ike/ike_query.h"
#include "ike/ike_types.h"
#include "journal/log_message.h"

// Sends one datagram from local to remote through the IKE sockets; the
// socket manager's result (0 sent).
int sendOutMessage(const IkeIpPort& local, const IkeIpPort& remote, const uint8_t* data, uint32_t length);
// A DER distinguished name as text; false when it cannot be decoded.
bool printDN(const uint8_t* der, uint32_t length, std::string& out);
// Append a policy object's name to a log message.
void lpLogIkeRuleName(const IKE_RULE_ID& id, TLogMessage& message);
void lpLogIPsecRuleName(const IPSEC_RULE_ID& id, TLogMessage& message);
void lpLogFilterName(const FILTER_ID& id, TLogMessage& message);
// Fills the buffer from the secure generator; false when it could not.
bool getRandomData(uint8_t* buffer, uint32_t length);

// Certificate and configuration queries: the host adds what it has through
// the query's addParam and reports with done.
void queryFormCertList(IkeQueryFormCertList& query);
void queryFormCertRequestList(IkeQueryFormCertRequestList& query);
void queryConfirmIkeCfgParams(IkeQueryConfirmIkeCfgParams& query);

namespace CM {
// The secret value of the preshared key of that name, read from the token
// that holds it; false when no token holds a key of that name.
bool GetPresharedKeyByName(const std::string& name, std::string& value);
}  // namespace CM
