// Configuration payload rows over the CP codec.
#include "ike2/ike2_cfg_rows.h"

#include <string.h>

#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_out_message.h"
#include "ike/ike_query.h"
#include "ike/ike_sa.h"
#include "ike2/ike2_cfg_eap.h"
#include "ike2_row_support.h"

using ike2rows::levelOf;
using ike2rows::vidsOf;

namespace {

// Connects the Configuration payload codec to an exchange: one function takes a received payload
// into the attribute list and acts on it, the other builds the payload to send. Both branch on the
// list's group, network configuration or management, and the type received decides the type of the
// answer. Building a management payload may stop at a pending query and be finished by a second
// call.
enum : uint8_t { kConfiguration = 1, kManagement = 3 };
constexpr uint32_t kPayloadTooLong = ikeReason(IKE_DEL_INTERNAL) | 1;

}  // namespace

bool processCfgPayload(IkeExchange* x, IkeInMessage* msg, IkePayload pld, IkeAttrList& list, bool setGoal,
                       IkeLogBuffer& log) {
    // A refused payload also returns true; the refusal is found on msg, where ike2ProcCfg put it.
    if (!ike2ProcCfg(msg, pld, x->isResponder(), vidsOf(x), list, x->logIdent(), levelOf(x))) return true;
    // Group 0 means no attribute was accepted, and then the stub's goal stays as it was.
    if (setGoal && x->stub != nullptr && list.group != 0)
        x->stub->goal = list.group == kConfiguration ? IKE2_GOAL_CONFIGURE : IKE2_GOAL_GET_LSP;
    if (list.group == kConfiguration) {
        log << "Network parameters: "
            << "\\\n\t";
        processRcvdCfgAttributes(x, list.receivedType, list, vidsOf(x), IKE_VERSION_2);
    } else if (list.group == kManagement) {
        IkeSa* s = x->sa();
        if (s != nullptr) s->saGoal(IKE_GOAL_PMP);
    }
    return true;
}

// False is returned only when the payload grew too long, with the error set on x. Other errors and
// a pending query return true, so the caller must look at x as well.
bool formCfgPayload(IkeExchange* x, IkeOutMessage* out, uint16_t resume, IkeAttrList& list,
                    const std::vector<uint8_t>* prepared, IkeLogBuffer& log) {
    // A resumed call (resume 0) finishes the payload the first call began:
    // the management query answered later, its attributes are in place.
    const bool resumed = resume == 0 && list.group == kManagement;
    // The payload is remembered by offset: the end of the message for a new one, currentPld for a
    // resumed one.
    const uint32_t at = resumed ? out->currentPld : out->size();
    if (!resumed) {
        uint8_t* p = ike2rows::appendRaw(out, 8);
        memset(p, 0, 8);
        ikePut16(p + 2, 8);
    }
    // Nothing received yet means this side opens the exchange, and the type sent is the one set in
    // awaitedType.
    const bool first = list.receivedType == 0;
    if (list.group == kConfiguration) {
        // Staged attributes go out only in answer to a REQUEST; a SET is acknowledged with the
        // bare 8-byte payload. The length field has 16 bits, so 65527 attribute bytes fit and
        // 65528 do not.
        if (!first && list.receivedType == IKE2_CFG_REQUEST && prepared != nullptr && !prepared->empty()) {
            if (8u + prepared->size() > 65535u) {
                x->error(kPayloadTooLong, 0);
                return false;
            }
            memcpy(out->allocate((uint32_t)prepared->size()), prepared->data(), prepared->size());
            (void)out->updatePldLen();  // the size was checked above
        }
    } else if (list.group == kManagement) {
        if (!resumed) {
            IkeQueryProcessPmp query(x, kManagement, resume, x->logIdent(), addCfgAttribute);
            ikeHost().queryProcessPMP(query);
            // A failed query ends the exchange; a later answer resumes this row.
            if (x->aborted() || x->pendingQuery != nullptr) return true;
        }
        out->currentPld = at;  // attributes the query added belong to this payload
        if (!out->updatePldLen()) {
            x->error(kPayloadTooLong, 0);
            return false;
        }
    } else {
        x->error(IKE2_CFG_UNKNOWN_CLASS, list.group);
        return true;
    }
    uint8_t type = 0;
    if (first)
        type = list.awaitedType;
    else if (list.receivedType == IKE2_CFG_REQUEST)
        type = IKE2_CFG_REPLY;
    else if (list.receivedType == IKE2_CFG_SET)
        type = IKE2_CFG_ACK;
    else
        x->error(IKE2_CFG_NO_TYPE, list.receivedType);
    // The header is located again from the offset, since the message has been added to after p was
    // taken.
    uint8_t* header = out->data() + at;
    header[4] = type;
    if (list.group == kConfiguration)
        printSentCfgAttributes(type, header + 8, out->size() - at - 8u, log, vidsOf(x), IKE_VERSION_2);
    return true;
}
