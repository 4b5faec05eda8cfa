// Module 111 from the console: the update service's status, events and parameters.
#include "consolekit/upsvc_controller.h"

#include "cmdlink/session.h"
#include "cmdlink/stream.h"
#include "consolekit/sessions_pool.h"

namespace {

// The pool is asked for the update session on each call, so no pointer is kept here between
// commands. Without a session nothing is sent and the result is false. A null reply means the
// caller expects no data back.
bool Send(long command, const std::string& payload, std::string* reply) {
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_UPDATE);
    if (session == nullptr) return false;
    return session->__SendCommand(bridge::module::UpdateEvents, command, payload.data(),
                                  static_cast<unsigned>(payload.size()), reply);
}

}  // namespace

bool Update_LParam_Struct::operator==(const Update_LParam_Struct& other) const {
    for (int i = 0; i < kValues; ++i)
        if (values[i] != other.values[i]) return false;
    for (int i = 0; i < kTexts; ++i)
        if (texts[i] != other.texts[i]) return false;
    return true;
}

bool VpnUpsvcController::cmdGetStatus(upd_status_t& status) {
    std::string reply;
    // A failed send returns before the decoding, so status keeps its old value.
    if (!Send(CmdGetStatus, std::string(), &reply)) return false;
    CommandStreamIn in(reply);
    in >> status;
    return true;
}

bool VpnUpsvcController::cmdSendEvent(upd_event_t event) {
    std::string payload;
    CommandStreamOut out(payload);
    // The event must be in payload before Send, which passes on the buffer's pointer and size as
    // they are at that moment.
    out << event;
    return Send(CmdSendEvent, payload, nullptr);
}

bool VpnUpsvcController::cmdGetParams(Update_LParam_Struct& params) {
    std::string reply;
    if (!Send(CmdGetParams, std::string(), &reply)) return false;
    // Read into a copy: a reply cut short leaves the caller's record as it was.
    Update_LParam_Struct read;
    CommandStreamIn in(reply);
    in >> read;
    // Reached only once the whole record has been decoded; an exception from the stream passes
    // this assignment by.
    params = read;
    return true;
}

bool VpnUpsvcController::cmdSetParams(const Update_LParam_Struct& params) {
    std::string payload;
    CommandStreamOut out(payload);
    // The record goes out whole, so a caller changing one value should start from what
    // cmdGetParams read.
    out << params;
    return Send(CmdSetParams, payload, nullptr);
}
