// What the tests over the request frame share: the system identity their
// requests send, and the frame's two operations as the carriage hands a
// management query over.
#pragma once

#include <fstream>
#include <string>

#include "ike/ike_query.h"
#include "kt/support.h"
#include "pmp/pmp_client.h"
#include "pmp/pmp_protocol.h"
#include "pmp/pmp_tools.h"
#include "settingstore/server.h"

namespace pmpt {

// The requests send "pmp-sysid=ID:test": "ID:" and the line of an id file
// in a directory of the test's own.
inline void useTestMachineId(const std::string& tag) {
    const std::string dir = kt::makeTempDir(tag);
    std::ofstream(dir + "/machine-id") << "test\n";
    LPARAMS::server.UPDATE.MACHINE_ID_FILE.setValue(dir + "/machine-id");
    LPARAMS::server.UPDATE.MACHINE_ID_TYPE.setValue("ID");
    pmp_tools_apply_lparams_(false);
}

// Operation 0 asks the frame for a REQUEST; a REPLY goes to the request served.
inline bool serve(IkeQuery& q) {
    return q.numParams(IKE_QP_CFG_TYPE) == PMP::OP_NONE ? PMP::client::send_request_to_server(q)
                                                        : PMP::client::process_server_reply(q);
}

}  // namespace pmpt
