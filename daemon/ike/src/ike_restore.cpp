// A passive node rebuilds an IKE SA from the full cluster record that the
// active node wrote.
#include "ike/ike_interface.h"
#include "ike/ike_log.h"
#include "ike/ike_requests.h"
#include "ike/ike_storage.h"
#include "ike/ike_version.h"
#include "journal/log_ids.h"

namespace {

// Turns a cluster record into a registered IKE SA: the header fields pick the version's
// operations, those create the object, the object imports the rest of the record, and ikeSaList
// takes it in before it gets its creation event. A bad header or version is logged here, while
// later failures just return false.
void syncFailed(const char* text) {
    if (ikeLogger->level > 0)
        ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_STR, LOG_MSG_IKE_SA_SYNCHRONIZATION_FAILED, text);
}
}  // namespace

bool restoreSa(const uint64_t& ref, IkeSaStorageImport& in) {
    uint16_t backupType = 0, constFlags = 0;
    uint8_t version = 0, exchange = 0;
    uint32_t error = 0;
    const bool header = in.getUint((uint16_t)0x0001, backupType, error) &&
                        in.getUint((uint16_t)0x8001, version, error) && in.getUint((uint16_t)0x8002, exchange, error) &&
                        in.getUint((uint16_t)0x8003, constFlags, error);
    if (!header || error != 0) {
        syncFailed("Invalid sync message");
        return false;
    }
    constFlags |= IKE_SA_FROM_CLUSTER;
    // The major version is the high nibble, so 0x20 gives 2.
    const IkeVersionOps* ops = ikeVersionOps(version >> 4);
    if (ops == nullptr) {
        syncFailed("Unsupported IKE version");
        return false;
    }
    IkeSa* sa = ops->importSa(version, ref, (IkeExchangeType)exchange, constFlags);
    if (sa == nullptr) return false;
    IkeIpPort original;
    // The order matters: original is filled by the SA's own import before the list uses it.
    if (!sa->importSa(backupType, in, &original) || !ikeSaList.importSa(sa, original)) {
        // Never registered: its destructor must announce no SA.
        sa->mySpi = 0;
        delete sa;
        return false;
    }
    sa->processEventNR(&reqSaCreated, false);
    // From registration on, the SA is given back through the list, not deleted.
    ikeSaList.releaseSa(sa);
    return true;
}
