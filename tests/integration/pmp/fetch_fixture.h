// What the policy fetch tests and benchmark share: policy texts and their
// digest (the Policy-Id the scripted HTTP server answers with), the
// daemon's own relay, worker pool and HTTP transport pointed at that
// server, the management side's start between two of our IKE ends, and a
// record of the REQUESTs the relay was handed.
#pragma once

#include <openssl/evp.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "http_recorder.h"
#include "ike/ike_host.h"
#include "ike/ike_query.h"
#include "kt/support.h"
#include "pmp/pmp.h"
#include "pmp/pmp_client.h"
#include "pmp/pmp_protocol.h"
#include "pmp/pmp_relay_ops.h"
#include "prodinfo.h"
#include "scripted_query.h"
#include "settingstore/server.h"

namespace pmpfetch {

// Text of n bytes that deflates little (about 3:4): lines of letters from
// a fixed pseudo-random sequence, so that a few kilobytes make a reply of
// several pieces.
inline std::string looseText(size_t n, uint32_t seed = 7) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve(n);
    while (text.size() < n) {
        seed = seed * 1103515245u + 12345u;
        text += text.size() % 65 == 64 ? '\n' : kLetters[(seed >> 16) & 63];
    }
    return text;
}

// The text after compress2 at the default level: what the relay sends an
// agent in pieces (empty on a zlib failure).
inline std::string packed(const std::string& text) {
    uLongf length = compressBound(text.size());
    std::string out(length, '\0');
    if (compress2(reinterpret_cast<Bytef*>(&out[0]), &length, reinterpret_cast<const Bytef*>(text.data()), text.size(),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        return std::string();
    out.resize(length);
    return out;
}
inline size_t packedLength(const std::string& text) { return packed(text).size(); }

// The upper-case hexadecimal MD5 of text, from OpenSSL: the Policy-Id a
// management server sends with a policy.
inline std::string md5Upper(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

using pmpt::Attr;
using pmpt::be32;

// The value of the first attribute of that type; "-" when there is none.
inline std::string valueOf(const std::vector<Attr>& attrs, uint16_t type) {
    for (const Attr& a : attrs)
        if (a.type == type) return a.value;
    return "-";
}

// The REQUESTs the daemon's relay was handed, in order: a wrapper around
// the real relay's intake (the relay itself answers them).
class RelayRecord {
public:
    // After PMP::init: the relay in place is wrapped.
    void wrap() {
        real_ = PMP::relay_ops();
        self_ = this;
        PMP::relay_ops_t ops = real_;
        ops.process_client_request = [](IkeQuery& q, void* session) {
            self_->note(q);
            return self_->real_.process_client_request(q, session);
        };
        PMP::set_relay_ops(ops);
    }
    // In place of PMP::finit: the real relay is stopped, and then no table is
    // left in place, so that the next init installs the daemon's again (with
    // its pool's workers made in the caller's namespace).
    void finit() {
        PMP::set_relay_ops(real_);
        PMP::finit();
        PMP::set_relay_ops(PMP::relay_ops_t());
        self_ = nullptr;
    }
    std::vector<std::vector<Attr>> requests() const {
        std::lock_guard<std::mutex> l(lock_);
        return requests_;
    }

private:
    void note(IkeQuery& q) {
        std::vector<Attr> attrs;
        const unsigned n = q.numParams(IKE_QP_CFG_ATTRIBUTES);
        for (unsigned i = 0; i < n; ++i) {
            const auto* e = static_cast<const IkeDataPtr*>(q.getParam(IKE_QP_CFG_ATTRIBUTES, i));
            if (e == nullptr) break;
            attrs.push_back({e->type, std::string(reinterpret_cast<const char*>(e->data), e->length)});
        }
        std::lock_guard<std::mutex> l(lock_);
        requests_.push_back(attrs);
    }
    static RelayRecord* self_;
    PMP::relay_ops_t real_;
    mutable std::mutex lock_;
    std::vector<std::vector<Attr>> requests_;
};
inline RelayRecord* RelayRecord::self_ = nullptr;

// The relay's transport set for a management server over HTTP at the URI.
// The pool is sized from the AJP13 worker's connections whatever the
// transport, so the worker files are written too.
inline void pointRelayAt(const std::string& uri) {
    const std::string etc = systemEtcDir();
    kt::shell("mkdir -p '" + etc + "' '" + std::string(systemLogDir()) + "'");
    kt::writeFile(etc + "workers.properties",
                  "worker.list=policy_worker\nworker.policy_worker.type=ajp13\nworker.policy_worker.host=127.0.0.1\n"
                  "worker.policy_worker.port=8009\nworker.policy_worker.connection_pool_size=4\n");
    kt::writeFile(etc + "uriworkermap.properties", "/distributor/*=policy_worker\n");
    LPARAMS::server.JK.MANAGEMENT_PROTOCOL.setValue(LPARAMS::Server::MANAGEMENT_HTTP);
    LPARAMS::server.JK.HTTP_URI.setValue(uri);
}

inline void resetRelaySettings() {
    LPARAMS::server.JK.MANAGEMENT_PROTOCOL.setValue(LPARAMS::Server::MANAGEMENT_JK);
    LPARAMS::server.JK.HTTP_URI.setValue("http://127.0.0.1:3118/distributor/");
}

// The copy of an accepted policy in the log directory.
inline std::string policyCopy() { return std::string(systemLogDir()) + "hmcresponse.dat.lsp"; }

}  // namespace pmpfetch
