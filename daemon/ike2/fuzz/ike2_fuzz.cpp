// libFuzzer target over what IKEv2 reads from outside before any check of
// its own: an IKE_SA_INIT request at the half-open limit (Nonce lookup,
// cookie verification, the COOKIE answer), a received Encrypted payload
// (length, checksum and Pad Length checks under a key set of each shape),
// a cluster record's IKEv2 fields, and a datagram through the IKEv2 SA
// lookup (getSA2) and, for the SA it finds or makes, the choice of its
// exchange. The first byte chooses the part.
#include <stdint.h>
#include <string.h>

#include <map>
#include <vector>

#include "ike/ike_in_message.h"
#include "ike/ike_sa.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_version.h"
#include "ike2/ike2_cluster.h"
#include "ike2/ike2_cookie.h"
#include "ike2/ike2_crypto.h"
#include "ike2/ike2_protect.h"
#include "ike2/ike2_window.h"
#include "settingstore/server.h"
#include "fuzz_doubles.h"

namespace {

// A record parsed from the input: (tag u16, length u8, bytes) repeated.
struct Record : IkeSaStorageImport {
    std::map<uint16_t, std::vector<uint8_t>> fields;
    Record(const uint8_t* p, size_t n) {
        while (n >= 3) {
            const uint16_t tag = (uint16_t)(p[0] << 8 | p[1]);
            size_t len = p[2];
            p += 3;
            n -= 3;
            if (len > n) len = n;
            fields[tag].assign(p, p + len);
            p += len;
            n -= len;
        }
    }
    uint32_t getSize(uint16_t tag) override {
        auto it = fields.find(tag);
        return it == fields.end() ? 0 : (uint32_t)it->second.size();
    }
    const uint8_t* getData(uint16_t tag, uint32_t& length) override {
        auto it = fields.find(tag);
        length = it == fields.end() ? 0 : (uint32_t)it->second.size();
        return it == fields.end() ? nullptr : it->second.data();
    }
    template <typename T>
    bool get(uint16_t tag, T& v, uint32_t& error) {
        auto it = fields.find(tag);
        if (it == fields.end()) return false;
        if (it->second.size() != sizeof v) {
            error = tag;
            return true;
        }
        memcpy(&v, it->second.data(), sizeof v);
        return true;
    }
    bool getUint(uint16_t tag, uint8_t& v, uint32_t& e) override { return get(tag, v, e); }
    bool getUint(uint16_t tag, uint16_t& v, uint32_t& e) override { return get(tag, v, e); }
    bool getUint(uint16_t tag, uint32_t& v, uint32_t& e) override { return get(tag, v, e); }
    bool getUint(uint16_t tag, uint64_t& v, uint32_t& e) override { return get(tag, v, e); }
};

const uint32_t kProposals[3][2] = {{0x66005000, 0x2002F10}, {0, 0x6A002F10}, {0x46001400, 0x2000318}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0] % 4, shape = data[1] % 3;
    // An exact-size copy, so reading past the input is caught.
    std::vector<uint8_t> bytes(data + 2, data + size);
    uint32_t words[10] = {0};
    words[1] = kProposals[shape][0];
    words[2] = kProposals[shape][1];
    words[4] = 0x6005000;
    if (mode == 0) {
        for (uint16_t port : {500, 4500}) {
            Datagram m(bytes.data(), bytes.size(), port);
            m.headerOffset = port == 4500 && bytes.size() >= 4 ? 4 : 0;
            if (bytes.size() < m.headerOffset + 28u) continue;
            ike2CookieCheck(&m, 10);
            uint8_t cookie[IKE2_COOKIE_LENGTH] = {0};
            (void)ikeCookie.verify(&m, cookie);  // only a crash counts here
        }
    } else if (mode == 1) {
        Ike2Crypto keys;
        keys.setAlgs(words);
        keys.blockLen = (uint8_t)(shape == 1 ? 1 : 16);
        std::vector<uint8_t> out(bytes.size());
        for (uint32_t enc : {28u, 32u}) {
            if (bytes.size() < enc) continue;
            Ike2Opened o;
            (void)ike2OpenEncrypted(keys, bytes.data(), out.data(), (uint32_t)bytes.size(), enc, o);
        }
    } else if (mode == 3) {
        static const bool on = (ikeSaList.setMode(IKE_MODE_ON), true);
        (void)on;
        // Shape 0: at the half-open limit (only cookie-bearing INIT requests pass).
        LPARAMS::server.IKE.MAX_HALFOPEN.setValue(shape == 0 ? 0 : 2048);
        Datagram m(bytes.data(), bytes.size(), 500);
        // The receive path checks the header before the lookup.
        if (bytes.size() >= 28 && m.checkHeader() && m.major() == 2) {
            IkeSa* sa = getSA2(&m);
            if (sa != nullptr) {
                sa->getExchange(&m);
                sa->destroy(ikeReason(IKE_DEL_CLEARING));
                ikeSaList.releaseSa(sa);
            }
        }
    } else {
        QuietSa sa;
        sa.keys.setAlgs(words);
        uint32_t dh = 0, reauth = 0;
        Ike2KeyCopy qcd;
        Ike2Exchanges initiator(&sa, false), responder(&sa, true);
        Ike2ClusterFields f{&dh, &reauth, &qcd, &sa.keys, &initiator, &responder};
        Record rec(bytes.data(), bytes.size());
        (void)ike2ImportFields(shape == 0 ? IKE2_SYNC_MID : IKE2_SYNC_WHOLE, rec, f, &sa);  // only a crash counts here
    }
    return 0;
}
