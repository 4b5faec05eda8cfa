// Server commands on the agent: the header lookup, the posting request that
// carries a command's result back to the server in pieces.
#include "pmp/pmp_client_commands.h"

#include <strings.h>

#include "ike/ike_query.h"
#include "pmp/pmp_tools.h"

namespace PMP {
namespace client {

namespace {

void add_text(IkeQuery& query, uint16_t type, const std::string& text) {
    query.addParam(IKE_QP_CFG_ATTRIBUTES, type, reinterpret_cast<const uint8_t*>(text.data()),
                   static_cast<uint32_t>(text.size()));
}

void add_header(IkeQuery& query, const char* prefix, const std::string& value) {
    add_text(query, ATTR_JK_HEADER, std::string(prefix) + value);
}

}  // namespace

// ---- the posting request ----

void PostRequest_t::fillQuery(IkeQuery& query) {
    const uint8_t op = OP_REQUEST;
    (void)query.setParam(IKE_QP_CFG_TYPE, &op);  // refused only once a type is set: the engine keeps it
    const uint16_t v = version != 0 ? version : uint16_t(PMP_VERSION_4);
    const uint8_t be[2] = {(uint8_t)(v >> 8), (uint8_t)v};
    query.addParam(IKE_QP_CFG_ATTRIBUTES, ATTR_PMP_VERSION, be, 2);

    const uint32_t at = sent < body.size() ? sent : (uint32_t)body.size();
    const uint32_t rest = (uint32_t)body.size() - at;
    // Over IKE every piece is small enough for one message; on the direct
    // path only the attribute's 16-bit length bounds a piece.
    const uint32_t piece = query.getIkeVersion() == 0 ? PMP_POST_DIRECT_PIECE : PMP_POST_PIECE;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(body.data()) + at;
    if (rest > piece) {
        sent = at + piece;
        query.addParam(IKE_QP_CFG_ATTRIBUTES, ATTR_LSP_BODY, data, piece);
        return;
    }
    sent = at + (query.getIkeVersion() == 0 ? rest : PMP_POST_PIECE);
    query.addParam(IKE_QP_CFG_ATTRIBUTES, ATTR_LSP_BODY_LAST, data, rest);
    if (!cookie.empty()) add_text(query, ATTR_JK_COOKIE, cookie);
    if (!command.empty()) add_header(query, "pmp-cmd=", command);
    if (!command_id.empty()) add_header(query, "pmp-cmd-id=", command_id);
    if (!agent.empty()) add_text(query, ATTR_PMP_AGENT, agent);
    if (!message.empty()) add_text(query, ATTR_LSP_MESSAGE, message);
    pmp_tools_add_attr_sysid(query);
}

void PostRequest_t::on_send_request_to_server(IkeQuery& query) {
    std::string packed;
    // A body that does not compress goes as it is.
    if (!body.empty() && pmp_tools_compress_data(body, packed)) body.swap(packed);
    fillQuery(query);
}

int PostRequest_t::on_process_server_reply(IkeQuery& query) {
    if (sent >= body.size()) return RESULT_REPLY;
    fillQuery(query);
    return RESULT_RUNNING;
}

PostRequest_t* create_post_request_(const char* name, uint16_t version, const std::string& command,
                                    const std::string& command_id, const std::string& agent, const std::string& cookie,
                                    const TLogIdent& ident) {
    auto* request = new PostRequest_t(name);
    request->version = version;
    request->command = command;
    request->command_id = command_id;
    request->agent = agent;
    request->cookie = cookie;
    request->ident = ident;
    return request;
}

// ---- header lookup ----

unsigned pmp_attrs_find_jk_header_(IkeQuery& query, unsigned start, const char* prefix, size_t prefix_length,
                                   std::string& value) {
    const unsigned count = query.numParams(IKE_QP_CFG_ATTRIBUTES);
    for (unsigned i = start; i < count; ++i) {
        const auto* a = static_cast<const IkeDataPtr*>(query.getParam(IKE_QP_CFG_ATTRIBUTES, i));
        if (a == nullptr) break;
        if (a->type != ATTR_JK_HEADER || a->length == 0 || a->length < prefix_length || a->data == nullptr) continue;
        const char* text = reinterpret_cast<const char*>(a->data);
        if (strncasecmp(text, prefix, prefix_length) != 0) continue;
        value.assign(text + prefix_length, a->length - prefix_length);
        return i + 1;
    }
    return 0;
}

// ---- the command dispatch (not yet built: every reply reads as a policy) ----

bool process_command(IkeQuery&, uint16_t, const std::string&, const std::string&, std::string&, const TLogIdent&) {
    return false;
}

bool process_update_command(IkeQuery&, uint16_t, const std::string&, const std::string&, std::string&,
                            const TLogIdent&) {
    return false;
}

}  // namespace client
}  // namespace PMP
