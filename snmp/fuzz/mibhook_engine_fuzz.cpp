// The query engine over made-up daemon replies: a GET or GETNEXT of a
// request identifier taken from the input, every command answered (or
// refused) by the next reply of the input, through the column reply checks
// and the value decoding. The answer must name a published object (a
// scalar, or a column and one row index) and, for GETNEXT, lie after the
// request, within the one row asked when the agent's registration is emulated.
//
// Input: byte 0 chooses GET (bit 0 clear) or GETNEXT (set), bit 1 a GETNEXT
// within the row whose registration the agent would call; byte 1 the number n of
// arcs below the root, then n arcs of 4 bytes; then replies, each a byte
// (0 refuses the command, else a reply follows), a 2-byte length and the bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "snmp/mibhook.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at;
    bool Take(void* out, size_t n) {
        if (size - at < n) return false;
        memcpy(out, data + at, n);
        at += n;
        return true;
    }
};

Input g_input;
char g_sessionToken;  // the stand-in's one session; never dereferenced

BridgeSession* fakeOpen() { return reinterpret_cast<BridgeSession*>(&g_sessionToken); }
void fakeClose(BridgeSession*) {}
bool fakeHealthy(const BridgeSession*) { return true; }
bool fakeSend(BridgeSession*, ModuleIdType, long, const void*, unsigned, std::string* reply) {
    uint8_t answered;
    uint16_t length;
    if (!g_input.Take(&answered, 1) || answered == 0 || !g_input.Take(&length, 2)) return false;
    if (length > g_input.size - g_input.at) length = static_cast<uint16_t>(g_input.size - g_input.at);
    reply->assign(reinterpret_cast<const char*>(g_input.data + g_input.at), length);
    g_input.at += length;
    return true;
}

const mibhook_bridge_ops kFakeBridge = {fakeOpen, fakeClose, fakeHealthy, fakeSend};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MIBhook hook(kFakeBridge);
    g_input = {data, size, 0};
    uint8_t mode = 0, count = 0;
    if (!g_input.Take(&mode, 1) || !g_input.Take(&count, 1)) return 0;
    TIDnotion oid = MIBhook::Hive();
    for (uint8_t i = 0; i < count; ++i) {
        uint32_t arc;
        if (!g_input.Take(&arc, 4)) return 0;
        oid.push_back(arc);
    }
    const TIDnotion request = oid;
    TSnmpData value;
    int status;
    TIDnotion from, to;
    bool within = (mode & 3) == 3;
    if ((mode & 1) == 0) {
        status = hook.ProcessGET(oid, value);
    } else if (!within) {
        status = hook.ProcessGET_NEXT(oid, value);
    } else {
        // The agent calls the row whose subtree holds the request, else the
        // first row after it; the subtree ends at the row's last arc and one.
        auto row = hook.GetStringIter(oid);
        if (row == hook.end())
            row = hook.begin();
        else if (!row->second->IsBaseEq(oid))
            ++row;
        if (row == hook.end()) return 0;
        from = to = *row->second;
        ++to.back();
        status = hook.ProcessGET_NEXT(oid, value, from, to);
    }
    if (status != snmpstatus::Ok && status != snmpstatus::Failure && status != snmpstatus::NoSuchObject) abort();
    if (status == snmpstatus::Ok && (mode & 1) != 0) {
        if (!(request < oid)) abort();  // a GETNEXT answer lies after its request
        auto row = hook.GetStringIter(oid);
        if (row == hook.end() || !row->second->IsBaseEq(oid)) abort();  // and names a published object
        if (oid.size() != row->second->size() + (row->second->isColumn() ? 1 : 0)) abort();
        if (within && (oid < from || !(oid < to))) abort();
    }
    value.internalDeleteValue();
    return 0;
}
