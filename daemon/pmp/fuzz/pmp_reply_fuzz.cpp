// Arbitrary REPLYs to the activator's policy request, through the frame's
// reply handling on a scripted query: any attributes, read as records of
// type, length and value, over several replies of one request, so that
// pieces are collected across replies. A mode byte per reply may compress
// the pieces (all of the input's together) and announce their digest, so
// that decompression, the XML roots and the digest match are reached as
// well as their refusals.
// Whatever the replies, the result is one of the handler's, the body never
// passes its cap, a policy is only taken when its digest is the one the
// server announced, a command only when the reply names one, and an update
// command hands the update service every "update_uri=" element. An input
// whose first byte has its top bit set is instead the body of a certificate
// command (cert-genreq when its lowest bit is set, else cert-import), run
// through the command's handler with no token: the refusals.
#include <string.h>
#include <strings.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lsp/lsp_configdb.h"
#include "pmp/pmp2_client.h"
#include "pmp/pmp_client.h"
#include "pmp/pmp_client_commands.h"
#include "pmp/pmp_protocol.h"
#include "pmp/pmp_tools.h"
#include "fuzz_reader.h"
#include "kt/own_root.h"
#include "reactor.h"
#include "scripted_query.h"
#include "update/update_service.h"

namespace {

using PMP::Request_t;

using pmpfuzz::check;
using pmpfuzz::Reader;

// A reply's mode: how the harness turns the records into attributes.
enum : uint8_t {
    MODE_PACK = 1,    // the pieces' bytes are the zlib stream of what the records give
    MODE_DIGEST = 2,  // an LSP.Hash with the right digest of that text comes first
};

// Headers the reply handlers look for, to start a record's value from.
const char* const kHeaders[] = {"pmp_timeout=",
                                "PMP_TIMEOUT=",
                                "pmp-cmd=",
                                "PMP-CMD=",
                                "update_cmd=",
                                "update_uri=",
                                "pmp-cmd-id=",
                                "",
                                "<?xml version=\"1.0\"?><response code=\"0\">"};

struct Reply {
    uint8_t mode = 0;
    std::vector<pmpt::Attr> attrs;
    bool chunk = false, last = false;
};

Reply reply_of(Reader& in) {
    Reply r;
    r.mode = in.byte();
    const unsigned count = in.byte() % 10;
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t kind = in.byte();
        // Mostly the types the handler reads, sometimes any.
        const uint16_t type = kind & 0x80 ? in.u16() : (uint16_t)(kind % 12);
        const uint8_t form = in.byte();
        size_t length = form & 0x0F;
        if (form & 0x80) length = in.u16();
        std::string value = (form & 0x40) ? kHeaders[in.byte() % (sizeof kHeaders / sizeof kHeaders[0])] : "";
        value += in.take(length);
        if (type == PMP::ATTR_LSP_BODY || type == PMP::ATTR_LSP_BODY_LAST) {
            r.chunk = true;
            r.last = type == PMP::ATTR_LSP_BODY_LAST;
        }
        r.attrs.push_back({type, value});
    }
    return r;
}

// Whether a JK.Header of the reply begins with the prefix (case ignored).
bool has_header(const Reply& r, const char* prefix) {
    const size_t n = strlen(prefix);
    for (const pmpt::Attr& a : r.attrs)
        if (a.type == PMP::ATTR_JK_HEADER && !a.value.empty() && a.value.size() >= n &&
            strncasecmp(a.value.c_str(), prefix, n) == 0)
            return true;
    return false;
}

// The "update_uri=" headers' values split at every blank, in order: the
// update service's arguments.
std::vector<std::string> update_uris(const Reply& r) {
    static const char kPrefix[] = "update_uri=";
    const size_t n = sizeof kPrefix - 1;
    std::vector<std::string> list;
    for (const pmpt::Attr& a : r.attrs) {
        if (a.type != PMP::ATTR_JK_HEADER || a.value.size() < n || strncasecmp(a.value.c_str(), kPrefix, n) != 0)
            continue;
        std::string piece;
        for (size_t i = n; i < a.value.size(); ++i) {
            if (a.value[i] != ' ') {
                piece += a.value[i];
                continue;
            }
            list.push_back(piece);
            piece.clear();
        }
        list.push_back(piece);
    }
    return list;
}

bool is_piece(const pmpt::Attr& a) { return a.type == PMP::ATTR_LSP_BODY || a.type == PMP::ATTR_LSP_BODY_LAST; }

// The pieces of the packing replies carry, in order, slices of the zlib
// stream of all their bytes together (each as long as it was, the last
// one the rest) and their positions the slices' offsets; the digesting
// replies announce that text's digest.
void pack(std::vector<Reply>& replies) {
    std::string text, packed;
    pmpt::Attr* last = nullptr;
    for (Reply& r : replies)
        for (pmpt::Attr& a : r.attrs)
            if ((r.mode & MODE_PACK) && is_piece(a)) {
                text += a.value;
                last = &a;
            }
    if (last != nullptr && pmp_tools_compress_data(text, packed)) {
        size_t at = 0;
        for (Reply& r : replies)
            for (pmpt::Attr& a : r.attrs)
                if ((r.mode & MODE_PACK) && a.type == PMP::ATTR_LSP_POSITION && a.value.size() == 4) {
                    a.value = std::string{char(at >> 24), char(at >> 16), char(at >> 8), char(at)};
                } else if ((r.mode & MODE_PACK) && is_piece(a)) {
                    const size_t n = &a == last ? std::string::npos : std::min(a.value.size(), packed.size() - at);
                    a.value = packed.substr(at, n);
                    at += a.value.size();
                }
    }
    const std::string digest = LPSADB::calc_lsp_hash(text);
    for (Reply& r : replies)
        if (r.mode & MODE_DIGEST) r.attrs.insert(r.attrs.begin(), {PMP::ATTR_LSP_HASH, digest});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    // The refused replies leave copies in the log directory: a tree of our own.
    (void)kt::own_product_root(*argv, "PMP_REPLY_FUZZ_OWNED_ROOT", {"/var", "/var/tolvane", "/var/tolvane/log"});
    PMP::client::client_init();
    return 0;
}

namespace {

// A certificate command's body through its handler as a worker runs it,
// with no token present: every cert-genreq is refused with a reason and
// its XML goes back as it came; a cert-import posts no body.
void certificate_command(bool genreq, const std::string& body) {
    PMP::client::PostRequest_t* request = PMP::client::create_post_request_(
        genreq ? "genreq" : "certimport", PMP::PMP_VERSION_4, genreq ? "cert-genreq" : "cert-import", "7", "agent",
        "cookie", no_log_ident());
    request->body = body;
    _em_dest_t event{0, 0, 0, request, nullptr, 0};
    if (genreq) {
        PMP::client::pmp_client_process_command_cert_genreq_async_(&event);
        check(!request->message.empty() && request->body == body);
    } else {
        PMP::client::pmp_client_process_command_cert_import_async_(&event);
        check(request->body.empty());
    }
    // Still queued (pending, no session): its own until stopped below.
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    const uint8_t first = size > 0 ? data[0] : 0;
    if (first & 0x80) {
        in.byte();
        certificate_command(first & 1, in.take(in.n));
        PMP::client::stop_all();
        return 0;
    }
    PMP::UpLspRequest_t request;
    std::vector<Reply> replies(1 + in.byte() % 6);
    for (Reply& r : replies) r = reply_of(in);
    pack(replies);
    for (const Reply& r : replies) {
        const std::string before = request.received_text;
        // The frame serves the request the query's session names.
        void* cell = &request;
        pmpt::ScriptedQuery q(PMP::OP_REPLY, cell);
        for (const pmpt::Attr& a : r.attrs) q.received(a.type, a.value);
        request.result = Request_t::RESULT_RUNNING;
        update::clear_recorded_calls();
        check(PMP::client::process_server_reply(q));
        const int outcome = request.result;
        check(outcome == Request_t::RESULT_RUNNING || outcome == Request_t::RESULT_REPLY ||
              outcome == Request_t::RESULT_UPDATE || outcome == Request_t::RESULT_SERVER_ERROR);
        check(request.received_text.size() <= PMP::PMP_CLIENT_MAX_BODY);
        check(q.dones.size() == 1);
        if (outcome == Request_t::RESULT_RUNNING) {
            // More to come: the next REQUEST asks for the bytes held.
            check(q.sentOp == PMP::OP_REQUEST);
            continue;
        }
        if (outcome == Request_t::RESULT_REPLY && r.last)
            check(LPSADB::calc_lsp_hash(request.received_text) == request.hash_to_send);
        if (outcome == Request_t::RESULT_REPLY && !r.chunk) check(request.received_text == before);
        if (outcome == Request_t::RESULT_SERVER_ERROR)
            check(request.report_code == 2 && !request.report_message.empty());
        // A command is taken only when the reply names one; an update
        // command hands the service every "update_uri=" element.
        const bool update_command = has_header(r, "update_cmd=");
        if (outcome == Request_t::RESULT_UPDATE) check(update_command || has_header(r, "pmp-cmd="));
        if (outcome == Request_t::RESULT_UPDATE && update_command) {
            const std::vector<update::recorded_call_t> calls = update::recorded_calls();
            check(calls.size() == 1 && calls[0].function == "process_async");
            check(calls[0].arguments == update_uris(r) && calls[0].command_id.empty());
        }
    }
    // The results the commands queued without a session go (they delete
    // themselves), so that inputs do not pile them up.
    PMP::client::stop_all();
    return 0;
}
