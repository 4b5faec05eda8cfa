// The management server's commands on an agent: a reply to a policy request
// that carries "pmp-cmd=" (or "update_cmd=") instead of a policy. Each
// command is done at once or on an event-manager worker, and its result goes
// back to the server as a posting request of its own, which joins the
// request frame's queue and travels in as many messages as its body needs.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "journal/log_message.h"
#include "pmp/pmp_client.h"
#include "pmp/pmp_protocol.h"

class IkeQuery;
struct NetInterfaceInfo;
struct _em_dest_t;
namespace rri {
struct route_t;
}
namespace update {
struct pmp_params_t;
}

namespace PMP {
namespace client {

// The biggest LSP.Body piece of a posted result over IKE.
constexpr uint32_t PMP_POST_PIECE = 1020;
// On the direct path an attribute's 16-bit length is the only limit: a
// longer result goes in pieces of this size.
constexpr uint32_t PMP_POST_DIRECT_PIECE = 65535;

// One command's result on its way to the server. Owned by the request
// queue once queued (it deletes itself in Done); before that by its maker.
class PostRequest_t : public Request_t {
public:
    explicit PostRequest_t(const char* name) : Request_t(name) {}

    // The first message: the body compressed, then fillQuery.
    void on_send_request_to_server(IkeQuery& query) override;
    // 1 once every piece went; else the next piece and 0. The server's
    // replies are not read.
    int on_process_server_reply(IkeQuery& query) override;
    void Done() override { delete this; }
    // One REQUEST: PMP.Version, the next piece and, with the last, the
    // cookie, the command headers, the agent, the message and pmp-sysid.
    void fillQuery(IkeQuery& query);

    uint16_t version = 0;    // of the reply that carried the command; 0 stands for 4
    std::string command;     // sent back in "pmp-cmd="
    std::string command_id;  // sent back in "pmp-cmd-id="
    std::string body;        // the result; compressed before the first message
    uint32_t sent = 0;       // bytes of body the messages so far covered
    std::string message;     // LSP.Message; empty: none
};

// A new posting request on the heap, body and message empty.
PostRequest_t* create_post_request_(const char* name, uint16_t version, const std::string& command,
                                    const std::string& command_id, const std::string& agent, const std::string& cookie,
                                    const TLogIdent& ident);

// Queues a filled posting request (SendAsync(pend)), which then belongs to
// the frame; one the frame declines is deleted here, with a warning when
// the client has stopped (its result would reach nobody).
void queue_post_request_(PostRequest_t* request, bool pend);

// The first JK.Header at or after position start whose text begins with
// prefix (case ignored): the position after it (from 1) and the rest of its
// text in value; 0 when none.
unsigned pmp_attrs_find_jk_header_(IkeQuery& query, unsigned start, const char* prefix, size_t prefix_length,
                                   std::string& value);
template <size_t N>
unsigned pmp_attrs_find_jk_header__(IkeQuery& query, unsigned start, const char (&prefix)[N], std::string& value) {
    return pmp_attrs_find_jk_header_(query, start, prefix, N - 1, value);
}
// The update argument list: every header with the prefix, in order, each
// value split at every blank (empty pieces kept).
void pmp_attrs_find_jk_headers_(IkeQuery& query, const char* prefix, std::vector<std::string>& list);

// A finished reply offered as a server command ("pmp-cmd=" of the table):
// true when handled (the caller's result 3), false when it is no command
// or an unknown one (warning 7), and the reply is read as a policy.
bool process_command(IkeQuery& query, uint16_t version, const std::string& agent, const std::string& cookie,
                     std::string& body, const TLogIdent& ident);

// The update commands ("update_cmd=", or "pmp-cmd=" update-status,
// update-check, update-download, update-install), offered before
// process_command on the activator's request; body is not used.
bool process_update_command(IkeQuery& query, uint16_t version, const std::string& agent, const std::string& cookie,
                            std::string& body, const TLogIdent& ident);
// Posts one "updatestatus" report; dropped when no session is configured.
void process_command_update_status(uint16_t version, const std::string& command, const std::string& command_id,
                                   const std::string& agent, const std::string& cookie, const TLogIdent& ident);
// The update library's status callback (installed by client_init).
void send_command_update_status(const update::pmp_params_t& params);

// The certificate commands' handlers on an event-manager worker; the
// event's data is the command's PostRequest_t, which each queues or deletes.
void pmp_client_process_command_cert_genreq_async_(const _em_dest_t* event);
void pmp_client_process_command_cert_import_async_(const _em_dest_t* event);
// The readings of the request command's values.
uint32_t parse_pki_alg_t(const char* name);  // a pki_alg_t by name, case ignored; 0: none
uint32_t parse_uint32_t(const char* text);   // decimal
bool parse_bool_t(const char* text);         // exactly "1", "yes", "on" or "true"

// The agent information report of "get-info", appended to out. Address
// lists are in network order in memory, as the interfaces manager holds them.
void build_agent_info_(const std::string& agent, std::string& out);
bool cb_enum_interface_(const NetInterfaceInfo& info, void* out);
void cb_enum_routes_(const rri::route_t& route, void* out);
void out_addresses_(std::string& out, const std::vector<uint32_t>& addresses);

}  // namespace client
}  // namespace PMP
