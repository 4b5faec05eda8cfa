// The agent's policy request: it reports the digest of the policy it holds,
// collects the reply body piece by piece, offers a finished reply to the
// server-command handlers and otherwise checks that the body is a policy
// whose digest is the one the server announced. The policy activator runs
// one (UpLspRequest_t, which also carries the update service's status and
// commands), the ALG proxy listener one per proxy session.
#pragma once

#include <stdint.h>

#include <string>

#include "ike/ike_types.h"
#include "pmp/pmp_client.h"

class IkeQuery;
class AlgPolicyRequest_t;

namespace PMP {

// The most reply body an agent collects from the pieces of one reply: past
// it the request fails (4, code 2, "received_bad_response_from_server")
// instead of growing without bound.
constexpr size_t PMP_CLIENT_MAX_BODY = size_t(16) << 20;

class LspRequest_t : public Request_t {
public:
    // The agent text is the product description line.
    explicit LspRequest_t(const char* name);

    // The common attributes, LSP.Hash, then either LSP.Position (a cut
    // transfer resumes) or the status to report and "pmp_timeout=".
    void on_send_request_to_server(IkeQuery& query) override;
    // Reads a REPLY: 0 (the next REQUEST is added), 1, 3 or 4.
    int on_process_server_reply(IkeQuery& query) override;

    // The names are the policy activator's, which reads and leaves them.
    std::string hash_to_send;    // the digest held (LSP.Hash); the server's when it sent one
    std::string received_text;   // the body collected so far; the policy text after a success
    uint16_t report_code = 0;    // LSP.Code with the next fresh request; 0: nothing to report
    std::string report_message;  // LSP.Message; also why the last reply was refused
    uint32_t timeout_sent = 0;   // PMP_TIMEOUT last sent in "pmp_timeout="
};

// The activator's policy request ("uplsp"): what each session reads and leaves.
class UpLspRequest_t : public LspRequest_t {
public:
    UpLspRequest_t() : LspRequest_t("uplsp") {}

    // The policy request's, then the update service's status texts.
    void on_send_request_to_server(IkeQuery& query) override;
    // Update commands first, then the policy request's checks.
    int on_process_server_reply(IkeQuery& query) override;

    uint32_t server_addr = 0;    // the connected server, host order
    std::string server_text;     // relay sessions: the server's name
    std::string server_message;  // why the server's last reply was refused
    bool first_request = true;   // the next request is the first of a connection
};

namespace client {

// A REPLY as read: when a kind occurs more than once, the last one counts.
struct pmp_server_reply_attrs_t {
    uint16_t version = 0;            // PMP.Version of length 2
    IkeDataPtr hash{};               // LSP.Hash of non-zero length (length 0: none)
    const uint8_t* chunk = nullptr;  // LSP.Body or LSP.Body.Last
    uint32_t chunk_length = 0;
    bool has_chunk = false;
    uint32_t position = 0;  // LSP.Position of length 4
    bool last = false;      // the chunk was LSP.Body.Last
};

// Fills the record from the query's attributes; a "pmp_timeout=" header of
// 5 or more seconds is stored into POLICY PMP_TIMEOUT on the way.
void pmp_parse_server_reply_attrs(IkeQuery& query, pmp_server_reply_attrs_t& attrs);

// The ALG proxy listener's fetch: one "algproxy" policy request with the
// proxy's description, data, code and text; replyText or errorText filled.
int alg_policy_fetch(AlgPolicyRequest_t& request);

}  // namespace client

// The body collection and the checks both reply handlers share.
int on_process_server_reply_lsp_(LspRequest_t& request, IkeQuery& query, const client::pmp_server_reply_attrs_t& attrs);

}  // namespace PMP
