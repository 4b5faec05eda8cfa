// The agent's policy request: the REQUEST that reports what the agent holds,
// the reading of each REPLY, the collection of the body piece by piece and
// the checks of a finished body; the ALG proxy listener's fetch over it.
#include "pmp/pmp2_client.h"

#include <strings.h>

#include <exception>
#include <sstream>
#include <string>

#include "basekit/xml_document.h"
#include "frame/alg_listeners.h"
#include "ike/ike_query.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "ki/ki_byteorder.h"
#include "lsp/lsp_configdb.h"
#include "pmp/pmp_client_commands.h"
#include "pmp/pmp_protocol.h"
#include "pmp/pmp_tools.h"
#include "prodinfo.h"
#include "settingstore/server.h"
#include "update/update_service.h"

namespace PMP {

namespace {

using attr = elog::message_t::attr_t;

// The status code of a refused reply, reported with the next fresh request.
constexpr uint16_t kCodeBadReply = 2;
constexpr char kBadVersion[] = "received_bad_pmp_version_attribute";
constexpr char kBadReply[] = "received_bad_response_from_server";
constexpr char kErrorReply[] = "received_error_response_from_server: ";
constexpr char kTimeoutHeader[] = "pmp_timeout=";
constexpr size_t kTimeoutHeaderLength = sizeof kTimeoutHeader - 1;
// The server may lower the agent's time-out, but not below this.
constexpr uint32_t kMinServerTimeout = 5;

void add_bytes(IkeQuery& query, uint16_t type, const std::string& value) {
    query.addParam(IKE_QP_CFG_ATTRIBUTES, type, reinterpret_cast<const uint8_t*>(value.data()),
                   static_cast<uint32_t>(value.size()));
}

void add_be16(IkeQuery& query, uint16_t type, uint16_t v) {
    uint8_t be[2];
    ki_store_be16(be, v);
    query.addParam(IKE_QP_CFG_ATTRIBUTES, type, be, sizeof be);
}

void add_be32(IkeQuery& query, uint16_t type, uint32_t v) {
    uint8_t be[4];
    ki_store_be32(be, v);
    query.addParam(IKE_QP_CFG_ATTRIBUTES, type, be, sizeof be);
}

bool supported_version(uint16_t version) { return version == PMP_VERSION_3 || version == PMP_VERSION_4; }

// A reply's "pmp_timeout=" value: decimal digits only, within 32 bits.
bool parse_timeout(const char* text, size_t length, uint32_t& out) {
    if (length == 0) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + uint64_t(text[i] - '0');
        if (value > UINT32_MAX) return false;
    }
    out = (uint32_t)value;
    return true;
}

// A digest made of '0' characters only names no policy.
bool names_a_policy(const IkeDataPtr& hash) {
    for (uint16_t i = 0; i < hash.length; ++i)
        if (hash.data[i] != '0') return true;
    return false;
}

// Copies of refused and accepted replies are for diagnosis only: a copy
// that could not be written changes nothing about the reply.
void keep_copy(const std::string& data, const char* suffix = nullptr) {
    (void)pmp_tools_save_received_data_to_file(data, suffix);
}

int refuse(LspRequest_t& request) {
    request.report_code = kCodeBadReply;
    if (request.report_message.empty()) request.report_message = kBadReply;
    request.received_text.clear();
    return Request_t::RESULT_SERVER_ERROR;
}

// The policy text of a finished body, or false when the body is refused
// (logged and copied).
bool policy_text_of(LspRequest_t& request, const std::string& text, std::string& policy) {
    if (text.size() < 5 || strncasecmp(text.c_str(), "<?xml", 5) != 0) {
        policy = text;
        return true;
    }
    XMLDocument doc("HMCPolicy", false);
    try {
        std::istringstream in(text);
        doc.Read(in);
    } catch (const std::exception& e) {
        TLogMessage(LOG_MSG_PMP_RESPONSE_MANAGEMENT_SERVER_MALFORMED_CANT_PARSE_XML, request.ident).addStr(e.what());
        keep_copy(text);
        return false;
    }
    if (doc.m_tag.name == "algpolicy") {
        policy = text;
        return true;
    }
    if (doc.m_tag.name == "response") {
        if (doc.GetAttr("code") == "0") {
            policy = doc.m_body;
            return true;
        }
        TLogMessage(LOG_MSG_PMP_SERVER_RESPONSE_RECEIVED, request.ident).addStr(doc.m_body);
        request.report_message = kErrorReply + doc.m_body;
        keep_copy(text);
        return false;
    }
    TLogMessage(LOG_MSG_PMP_RESPONSE_MANAGEMENT_SERVER_MALFORMED_ROOT_XML_ELEMENT, request.ident)
        .addStr(doc.m_tag.name);
    keep_copy(text);
    return false;
}

}  // namespace

// ---- the request ----

LspRequest_t::LspRequest_t(const char* name) : Request_t(name) { agent = productSpecs(); }

void LspRequest_t::on_send_request_to_server(IkeQuery& query) {
    Request_t::on_send_request_to_server(query);
    if (!hash_to_send.empty()) add_bytes(query, ATTR_LSP_HASH, hash_to_send);
    if (!received_text.empty()) {
        // A cut transfer resumes where it stopped; the rest waits for the end.
        add_be32(query, ATTR_LSP_POSITION, (uint32_t)received_text.size());
        return;
    }
    if (report_code != 0) {
        add_be16(query, ATTR_LSP_CODE, report_code);
        add_bytes(query, ATTR_LSP_MESSAGE, report_message);
    }
    const uint32_t timeout = LPARAMS::server.POLICY.PMP_TIMEOUT.getValue();
    if (send_sysid || timeout != timeout_sent) {
        add_bytes(query, ATTR_JK_HEADER, kTimeoutHeader + std::to_string(timeout));
        timeout_sent = timeout;
    }
}

int LspRequest_t::on_process_server_reply(IkeQuery& query) {
    (void)Request_t::on_process_server_reply(query);  // always 1: the checks give the result
    client::pmp_server_reply_attrs_t attrs;
    client::pmp_parse_server_reply_attrs(query, attrs);
    return on_process_server_reply_lsp_(*this, query, attrs);
}

void UpLspRequest_t::on_send_request_to_server(IkeQuery& query) {
    if (first_request) {
        send_sysid = true;
        first_request = false;
    }
    LspRequest_t::on_send_request_to_server(query);
    std::string first, second;
    update::get_status(send_sysid, first, second);
    if (!first.empty()) add_bytes(query, ATTR_JK_HEADER, first);
    if (!second.empty()) add_bytes(query, ATTR_JK_HEADER, second);
}

int UpLspRequest_t::on_process_server_reply(IkeQuery& query) {
    (void)Request_t::on_process_server_reply(query);  // always 1: the checks give the result
    client::pmp_server_reply_attrs_t attrs;
    client::pmp_parse_server_reply_attrs(query, attrs);
    int result;
    if (supported_version(attrs.version) && (attrs.last || !attrs.has_chunk) &&
        client::process_update_command(query, attrs.version, agent, cookie, received_text, ident))
        result = RESULT_UPDATE;
    else
        result = on_process_server_reply_lsp_(*this, query, attrs);
    server_addr = peer_addr;
    server_text = relay_host;
    if (result == RESULT_SERVER_ERROR)
        server_message = report_message;
    else
        server_message.clear();
    return result;
}

namespace client {

void pmp_parse_server_reply_attrs(IkeQuery& query, pmp_server_reply_attrs_t& attrs) {
    const unsigned count = query.numParams(IKE_QP_CFG_ATTRIBUTES);
    for (unsigned i = 0; i < count; ++i) {
        const auto* a = static_cast<const IkeDataPtr*>(query.getParam(IKE_QP_CFG_ATTRIBUTES, i));
        if (a == nullptr) break;
        if (a->data == nullptr && a->length != 0) continue;
        switch (a->type) {
            case ATTR_PMP_VERSION:
                if (a->length == 2) attrs.version = ki_load_be16(a->data);
                break;
            case ATTR_LSP_HASH:
                if (a->length != 0) attrs.hash = *a;
                break;
            case ATTR_LSP_BODY:
            case ATTR_LSP_BODY_LAST:
                attrs.chunk = a->data;
                attrs.chunk_length = a->length;
                attrs.has_chunk = true;
                attrs.last = a->type == ATTR_LSP_BODY_LAST;
                break;
            case ATTR_LSP_POSITION:
                if (a->length == 4) attrs.position = ki_load_be32(a->data);
                break;
            case ATTR_JK_HEADER: {
                const char* text = reinterpret_cast<const char*>(a->data);
                uint32_t timeout = 0;
                if (a->length > kTimeoutHeaderLength - 1 &&
                    strncasecmp(text, kTimeoutHeader, kTimeoutHeaderLength) == 0 &&
                    parse_timeout(text + kTimeoutHeaderLength, a->length - kTimeoutHeaderLength, timeout) &&
                    timeout >= kMinServerTimeout)
                    LPARAMS::server.POLICY.PMP_TIMEOUT.setValue(timeout);
                break;
            }
            default: break;
        }
    }
}

}  // namespace client

int on_process_server_reply_lsp_(LspRequest_t& request, IkeQuery& query,
                                 const client::pmp_server_reply_attrs_t& attrs) {
    if (!supported_version(attrs.version)) {
        const uint32_t version = attrs.version;
        TLogMessage(LOG_MSG_PMP_UNSUPPORTED_PMP_VERSION_RECEIVED, request.ident)
            .append_attr(attr::u32, &version, sizeof version);
        request.report_code = kCodeBadReply;
        request.report_message = kBadVersion;
        return Request_t::RESULT_SERVER_ERROR;  // the body is kept: the next run resumes it
    }
    std::string& body = request.received_text;
    if (attrs.has_chunk) {
        if (attrs.position == 0) body.clear();
        // A body past the cap is refused rather than collected without bound.
        if (body.size() > PMP_CLIENT_MAX_BODY || attrs.chunk_length > PMP_CLIENT_MAX_BODY - body.size()) {
            request.report_message.clear();
            return refuse(request);
        }
        body.append(reinterpret_cast<const char*>(attrs.chunk), attrs.chunk_length);
    }
    const bool complete = attrs.last || !attrs.has_chunk;
    if (complete && client::process_command(query, attrs.version, request.agent, request.cookie, body, request.ident))
        return Request_t::RESULT_UPDATE;
    if (attrs.hash.length != 0 && names_a_policy(attrs.hash))
        request.hash_to_send.assign(reinterpret_cast<const char*>(attrs.hash.data), attrs.hash.length);
    if (!attrs.has_chunk) return Request_t::RESULT_REPLY;  // nothing new: the body stays as it is
    if (!attrs.last) {
        const uint8_t op = OP_REQUEST;
        (void)query.setParam(IKE_QP_CFG_TYPE, &op);  // refused only once a type is set: the engine keeps it
        add_be16(query, ATTR_PMP_VERSION, attrs.version);
        if (!request.hash_to_send.empty()) add_bytes(query, ATTR_LSP_HASH, request.hash_to_send);
        if (!request.cookie.empty()) add_bytes(query, ATTR_JK_COOKIE, request.cookie);
        add_be32(query, ATTR_LSP_POSITION, (uint32_t)body.size());
        return Request_t::RESULT_RUNNING;
    }

    std::string text;
    if (!pmp_tools_uncompress_data(body, text)) {
        // Checked as it came: a server may send a plain body.
        TLogMessage(LOG_MSG_PMP_CANT_UNCOMPRESS_DATA_RECEIVED, request.ident);
        keep_copy(body, ".zip");
        text = body;
    }
    request.report_code = 0;
    request.report_message.clear();
    std::string policy;
    if (!policy_text_of(request, text, policy)) return refuse(request);
    const std::string digest = LPSADB::calc_lsp_hash(policy);
    if (digest != request.hash_to_send) {
        TLogMessage(LOG_MSG_PMP_COMPARE_POLICY_HASH_FAILED, request.ident).addStr(request.hash_to_send).addStr(digest);
        keep_copy(text);
        return refuse(request);
    }
    keep_copy(policy, ".lsp");
    body.swap(policy);
    return Request_t::RESULT_REPLY;
}

// ---- the ALG proxy's fetch ----

namespace client {

namespace {

const char* result_text(int result) {
    switch (result) {
        case Request_t::RESULT_STOPPED: return "the management request was stopped";
        case Request_t::RESULT_UPDATE: return "the management server sent a command instead of a policy";
        case Request_t::RESULT_SERVER_ERROR: return "the management server's reply was refused";
        case Request_t::RESULT_IKE_FAILED: return "the management session failed";
        case Request_t::RESULT_RELAY_FAILED: return "the session to the management relay could not be started";
        default: return "the management request failed";
    }
}

}  // namespace

int alg_policy_fetch(AlgPolicyRequest_t& alg) {
    LspRequest_t request(alg.name());
    request.agent = alg.clientDescription;
    request.received_text = alg.data;
    request.report_code = alg.errorCode;
    request.report_message = alg.errorText;
    // Not queued only while the client is stopped: the result says so.
    int result = request.SendAsync(true) ? request.WaitResult() : request.Result();
    // A partial body is kept for the proxy's next request to resume.
    alg.data = request.received_text;
    if (result == Request_t::RESULT_REPLY) {
        alg.replyText = request.received_text;
        return result;
    }
    // 0 would read as still running.
    if (result == Request_t::RESULT_RUNNING) result = Request_t::RESULT_STOPPED;
    if (!request.report_message.empty() && result == Request_t::RESULT_SERVER_ERROR)
        alg.errorText = request.report_message;
    else if (!request.error_text.empty())
        alg.errorText = request.error_text;
    else
        alg.errorText = result_text(result);
    return result;
}

}  // namespace client
}  // namespace PMP
