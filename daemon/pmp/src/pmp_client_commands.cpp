// Server commands on the agent: the header lookup, the posting request that
// carries a command's result back to the server in pieces, the command
// dispatch, the update commands and the agent information report.
#include "pmp/pmp_client_commands.h"

#include <arpa/inet.h>
#include <strings.h>

#include "basekit/net_interfaces.h"
#include "ike/ike_query.h"
#include "ip4text.h"
#include "journal/log_ids.h"
#include "pkivault/cert_transfer.h"
#include "pmp/pmp_tools.h"
#include "policy/lp_cfg_services.h"
#include "reactor.h"
#include "rri/rri.h"
#include "update/update_service.h"
#include "xmltext.h"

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

void queue_post_request_(PostRequest_t* request, bool pend) {
    if (request->SendAsync(pend)) return;
    // Nothing waits for a posting request's result but the server: say it is
    // lost when the client has stopped (else there is no session to post to).
    if (request->result == Request_t::RESULT_STOPPED && !request->command.empty())
        TLogMessage(LOG_MSG_TODO_WARN, request->ident)
            .addStr("PMP: the result of server command '" + request->command +
                    "' is not posted: the management client has stopped");
    delete request;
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

// Every header with the prefix, each value split at every blank; empty
// pieces are elements too.
void pmp_attrs_find_jk_headers_(IkeQuery& query, const char* prefix, std::vector<std::string>& list) {
    const size_t prefix_length = strlen(prefix);
    std::string value;
    for (unsigned at = 0; (at = pmp_attrs_find_jk_header_(query, at, prefix, prefix_length, value)) != 0;) {
        size_t from = 0;
        for (size_t blank; (blank = value.find(' ', from)) != std::string::npos; from = blank + 1)
            list.push_back(value.substr(from, blank - from));
        list.push_back(value.substr(from));
    }
}

// ---- the command dispatch ----

namespace {

void run_get_personal(PostRequest_t* request, std::string&, const TLogIdent& ident) {
    if (!CM::LocalCertsExportToRawPKCS7(request->body, ident)) {
        // An empty result would read as "no personal certificates".
        request->body.clear();
        request->message = "Can't export personal certificates";
    }
    queue_post_request_(request, true);
}

// The command body, inflated, moves into the request, which goes to a
// worker: key generation and import must not hold up this thread. The
// received data are not copied to a file: they hold seeds and can hold
// private keys.
template <em_handler_t handler>
void run_on_worker(PostRequest_t* request, std::string& body, const TLogIdent& ident) {
    if (!pmp_tools_uncompress_data(body, request->body)) {
        TLogMessage(LOG_MSG_PMP_CANT_UNCOMPRESS_DATA_RECEIVED, ident);
        request->body.swap(body);
    }
    body.clear();
    EM_AsyncCall(handler, request);
}

void run_get_info(PostRequest_t* request, std::string&, const TLogIdent&) {
    build_agent_info_(request->agent, request->body);
    queue_post_request_(request, true);
}

struct command_t {
    const char* name;          // "pmp-cmd=" value, case matters
    const char* request_name;  // the posting request's
    void (*run)(PostRequest_t* request, std::string& body, const TLogIdent& ident);
};

const command_t kCommands[] = {
    {"cert-get-personal", "getcerts", run_get_personal},
    {"cert-genreq", "genreq", run_on_worker<pmp_client_process_command_cert_genreq_async_>},
    {"cert-import", "certimport", run_on_worker<pmp_client_process_command_cert_import_async_>},
    {"get-info", "getinfo", run_get_info},
};

// The update commands that come as "pmp-cmd="; update-status is posted
// here, the others go to the update service.
struct update_command_t {
    const char* name;
    bool status;  // posts the status report instead
    update::Command code;
};

const update_command_t kUpdateCommands[] = {
    {"update-status", true, update::CMD_CHECK},
    {"update-check", false, update::CMD_CHECK},
    {"update-download", false, update::CMD_DOWNLOAD},
    {"update-install", false, update::CMD_INSTALL},
};

update::Command update_code(const std::string& value) {
    if (value == "0") return update::CMD_CHECK;
    if (value == "1") return update::CMD_DOWNLOAD;
    if (value == "2") return update::CMD_INSTALL;
    return update::CMD_OTHER;
}

const char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The reply's command name and identifier (empty when it names none);
// false when it carries no "pmp-cmd=".
bool command_of(IkeQuery& query, std::string& name, std::string& id) {
    if (pmp_attrs_find_jk_header__(query, 0, "pmp-cmd=", name) == 0) return false;
    (void)pmp_attrs_find_jk_header__(query, 0, "pmp-cmd-id=", id);  // none: an empty identifier
    return true;
}

}  // namespace

bool process_command(IkeQuery& query, uint16_t version, const std::string& agent, const std::string& cookie,
                     std::string& body, const TLogIdent& ident) {
    std::string name, id;
    if (!command_of(query, name, id)) return false;
    for (const command_t& c : kCommands) {
        if (name != c.name) continue;
        c.run(create_post_request_(c.request_name, version, name, id, agent, cookie, ident), body, ident);
        return true;
    }
    TLogMessage(LOG_MSG_TODO_WARN, ident).addStr("Unknown command: " + name);
    return false;
}

bool process_update_command(IkeQuery& query, uint16_t version, const std::string& agent, const std::string& cookie,
                            std::string&, const TLogIdent& ident) {
    std::string value;
    if (pmp_attrs_find_jk_header__(query, 0, "update_cmd=", value) != 0) {
        std::vector<std::string> arguments;
        pmp_attrs_find_jk_headers_(query, "update_uri=", arguments);
        update::process_async(update_code(value), arguments, std::string(), version, agent, cookie, ident);
        return true;
    }
    std::string name, id;
    if (!command_of(query, name, id)) return false;
    for (const update_command_t& c : kUpdateCommands) {
        if (name != c.name) continue;
        if (c.status) {
            process_command_update_status(version, name, id, agent, cookie, ident);
        } else {
            std::vector<std::string> arguments;
            pmp_attrs_find_jk_headers_(query, "update_uri=", arguments);
            update::process_async(c.code, arguments, id, version, agent, cookie, ident);
        }
        return true;
    }
    return false;
}

void process_command_update_status(uint16_t version, const std::string& command, const std::string& command_id,
                                   const std::string& agent, const std::string& cookie, const TLogIdent& ident) {
    PostRequest_t* request = create_post_request_("updatestatus", version, command, command_id, agent, cookie, ident);
    request->body = kXmlDeclaration;
    update::get_status_xml(request->body);
    queue_post_request_(request, false);  // without a configured session the report is dropped
}

void send_command_update_status(const update::pmp_params_t& params) {
    // The service reports on its own, outside any exchange.
    TLogIdent ident = no_log_ident();
    ident.level = 3;
    process_command_update_status(params.version, "update-status", "TODO", params.agent, params.cookie, ident);
}

// ---- the agent information report ----

namespace {

void out_attr(std::string& out, const char* name, const std::string& value) {
    out += ' ';
    out += name;
    out += "=\"";
    xmltext::appendAttr(out, value);
    out += '"';
}

}  // namespace

void out_addresses_(std::string& out, const std::vector<uint32_t>& addresses) {
    for (size_t i = 0; i < addresses.size(); ++i) {
        if (i != 0) out += ", ";
        out += ip4text::format(ntohl(addresses[i]));  // the manager holds them in network order
    }
}

bool cb_enum_interface_(const NetInterfaceInfo& info, void* out) {
    std::string& text = *static_cast<std::string*>(out);
    text += "<netif-info";
    out_attr(text, "name", info.name);
    out_attr(text, "alias", info.alias);
    text += " address=\"";
    out_addresses_(text, info.addresses);
    text += "\" broadcast=\"";
    out_addresses_(text, info.broadcasts);
    text += "\" />\n";
    return false;  // on to the next interface
}

void cb_enum_routes_(const rri::route_t& route, void* out) {
    std::string& text = *static_cast<std::string*>(out);
    text += "<route-info";
    out_attr(text, "dst", ip4text::format(route.dst));
    out_attr(text, "mask", ip4text::format(route.mask));
    out_attr(text, "gate", ip4text::format(route.gateway));
    out_attr(text, "netif-name", route.ifname);
    out_attr(text, "netif-index", std::to_string(route.ifindex));
    text += " />\n";
}

void build_agent_info_(const std::string& agent, std::string& out) {
    out += kXmlDeclaration;
    out += "<get-info>\n<agent";
    out_attr(out, "version", agent);
    out += " />\n";
    std::string status;
    update::get_status_xml(status);
    out += status;
    out += "<netif-table>\n";
    if (VNetworkInterfacesManager* manager = GetVNetworkInterfacesManager())
        manager->EnumInterfacesInfo(cb_enum_interface_, &out);
    out += "</netif-table>\n<route-table>\n";
    if (const rri::RRI* routes = rri::getRRI()) {
        // The injected routes first: the table's own enumeration gives the
        // system routes first. A route gone since it was listed is left out.
        std::vector<rri::route_handle_t> handles;
        routes->enumVpnRoutes(handles);
        routes->enumSysRoutes(handles);
        for (const rri::route_handle_t handle : handles) (void)routes->findRoute(handle, cb_enum_routes_, &out);
    }
    out += "</route-table>\n</get-info>\n";
}

}  // namespace client
}  // namespace PMP
