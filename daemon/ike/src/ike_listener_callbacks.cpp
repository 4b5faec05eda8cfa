// The SA table's and the SAs' calls into the IKE command module: SAs added
// and gone, and an SA's record delivered on its own thread.
#include "ike/ike_host.h"
#include "ike/ike_listeners.h"

void infoNewIkeSa(const uint64_t& ref) {
    if (ikeCommandListener != nullptr) ikeCommandListener->infoNewIkeSa(ref);
}

void infoGoneIkeSa(const uint64_t& ref) {
    if (ikeCommandListener != nullptr) ikeCommandListener->infoGoneIkeSa(ref);
}

void infoAccessIkeSa(IkeSaInfoAccess& access, uint32_t) {
    if (ikeCommandListener != nullptr) ikeCommandListener->infoAccessIkeSa(access);
}
