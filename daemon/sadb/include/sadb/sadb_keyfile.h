// Test builds with KORMINE_KEYFILE only: each installed bundle's ESP SAs,
// with their keys, appended to the log directory's "esp_sa" in the form of
// tshark's ESP SA table, so that a test's captures can be decrypted. In other
// builds the call is empty and no code that writes keys exists.
#pragma once

#include "ike/ike_ipsec_encap.h"
#include "ike/ike_ipsec_sa.h"

namespace LPSADB {

#ifdef KORMINE_KEYFILE
// One line per direction of the ESP slot; AH and IPcomp have no entry there.
void lp_sadb_keyfile_write(const IkeIPsecEncap& encap, const IkeIPsecSa& sa);
#else
inline void lp_sadb_keyfile_write(const IkeIPsecEncap&, const IkeIPsecSa&) {}
#endif

}  // namespace LPSADB
