// The policy request the fetch tests run: for now a request of the frame's
// that collects the pieces as the policy request does (LSP.Position with
// the bytes held, the reply's version, hash and cookie; the last piece inflated and kept as the accepted copy).
#pragma once

#include <string>

#include "ike/ike_query.h"
#include "pmp/pmp_client.h"
#include "pmp/pmp_protocol.h"
#include "pmp/pmp_tools.h"

namespace pmpfetch {

struct FetchRequest : PMP::Request_t {
    FetchRequest() : PMP::Request_t("fetch test") { agent = "fetch agent"; }

    int on_process_server_reply(IkeQuery& query) override {
        (void)PMP::Request_t::on_process_server_reply(query);
        bool last = false;
        std::string version;
        const unsigned n = query.numParams(IKE_QP_CFG_ATTRIBUTES);
        for (unsigned i = 0; i < n; ++i) {
            const auto* a = static_cast<const IkeDataPtr*>(query.getParam(IKE_QP_CFG_ATTRIBUTES, i));
            if (a == nullptr) break;
            const std::string value(reinterpret_cast<const char*>(a->data), a->length);
            if (a->type == PMP::ATTR_PMP_VERSION) version = value;
            if (a->type == PMP::ATTR_LSP_HASH && value.find_first_not_of('0') != std::string::npos) hash = value;
            if (a->type != PMP::ATTR_LSP_BODY && a->type != PMP::ATTR_LSP_BODY_LAST) continue;
            body += value;
            last = a->type == PMP::ATTR_LSP_BODY_LAST;
        }
        if (!last) {
            const uint8_t op = PMP::OP_REQUEST;
            (void)query.setParam(IKE_QP_CFG_TYPE, &op);  // the engine keeps a type once set
            add(query, PMP::ATTR_PMP_VERSION, version);
            add(query, PMP::ATTR_LSP_HASH, hash);
            add(query, PMP::ATTR_JK_COOKIE, cookie);
            const uint32_t at = (uint32_t)body.size();
            add(query, PMP::ATTR_LSP_POSITION, std::string{char(at >> 24), char(at >> 16), char(at >> 8), char(at)});
            return RESULT_RUNNING;
        }
        if (!pmp_tools_uncompress_data(body, received_text)) return RESULT_SERVER_ERROR;
        (void)pmp_tools_save_received_data_to_file(received_text, ".lsp");  // checked by the tests
        return RESULT_REPLY;
    }

    static void add(IkeQuery& query, uint16_t type, const std::string& value) {
        if (!value.empty())
            query.addParam(IKE_QP_CFG_ATTRIBUTES, type, reinterpret_cast<const uint8_t*>(value.data()),
                           (uint32_t)value.size());
    }

    std::string hash, body, received_text;
};

}  // namespace pmpfetch
