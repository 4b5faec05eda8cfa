// The HMAC the provider builds over a plug-in's hash (RFC 2104). Every step
// is checked: a failing step fails the HMAC.
#include <cstdlib>
#include <cstring>

#include "cp_provider.h"
#include "pktcore/cp_hmac_key.h"
#include "secret_wipe.h"

namespace cpfront {

void wipeFree(void* p, size_t n) {
    if (!p) return;
    secret::wipe(p, n);
    free(p);
}

void freeAttribute(CP_ATTRIBUTE* a) {
    wipeFree(a->value, a->len);
    a->value = nullptr;
    a->len = 0;
}

uint32_t padSize(const CP_ALG_INSTANCE* inst) { return 2 * inst->info.Blocklen + inst->info.Noncelen; }

// The plug-in's hash under the HMAC, for the shared key preparation.
static int hashTransform(void* inst, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len) {
    return static_cast<CP_ALG_INSTANCE*>(inst)->slots.fn.transform(inst, in, len, out, out_len, nullptr);
}
static int hashReopen(void* inst) {
    auto* i = static_cast<CP_ALG_INSTANCE*>(inst);
    return i->slots.fn.reopen(i, nullptr, 0);
}

int hmacInit(CP_ALG_INSTANCE* inst, const CP_ATTRIBUTE* key) {
    if (!key || key->type != CP_ATTR_KEY) {
        CP_Log(0, "CP_HmacInit: template inconsistence (HMAC).");
        return CP_BAD_TEMPLATE;
    }
    const uint32_t b = inst->info.Blocklen, d = inst->info.Noncelen;
    if (!cp_hmac_sizes_valid(b, d)) return CP_BAD_PARAMS;
    CP_OPEN_FN open = inst->slots.fn.open;
    int rc = open(inst, nullptr, 0);
    if (rc != CP_OK) return rc;
    if (!inst->hmac_pad) {
        inst->hmac_pad = static_cast<uint8_t*>(calloc(1, padSize(inst)));
        if (!inst->hmac_pad) {
            inst->slots.fn.close(inst);
            CP_Log(0, "CP_HmacInit: can't allocate %d bytes memory", (int)padSize(inst));
            return CP_NO_MEMORY;
        }
    }
    uint8_t* ipad = inst->hmac_pad;
    uint8_t* opad = ipad + b;
    uint8_t* digest = opad + b;
    const cp_hmac_hash_t hash = {inst, hashTransform, hashReopen};
    int step = 0;
    if ((rc = cp_hmac_key(&hash, static_cast<const uint8_t*>(key->value), key->len, b, d, ipad, opad, digest, &step)) !=
        CP_OK) {
        CP_Log(0, "CP_HmacInit: %s. Status=%d", cp_hmac_step_text(step), rc);
        inst->slots.fn.close(inst);
        return rc;
    }
    return CP_OK;
}

int hmacRestart(CP_ALG_INSTANCE* inst) {
    int rc = inst->slots.fn.reopen(inst, nullptr, 0);
    if (rc != CP_OK) {
        CP_Log(0, "CP_HmacInit: bad ReOpen (update) (HMAC). Status=%d", rc);
        return rc;
    }
    rc = inst->slots.fn.transform(inst, inst->hmac_pad, inst->info.Blocklen, nullptr, nullptr, nullptr);
    if (rc != CP_OK) CP_Log(0, "CP_HmacInit: bad Transform (update) (HMAC). Status=%d", rc);
    return rc;
}

int hmacTransform(CP_ALG_INSTANCE* inst, const void* in, uint32_t in_len, void* out, uint32_t* out_len) {
    CP_TRANSFORM_FN t = inst->slots.fn.transform;
    if (!out) return t(inst, in, in_len, nullptr, nullptr, nullptr);
    const uint32_t b = inst->info.Blocklen, d = inst->info.Noncelen;
    uint8_t* opad = inst->hmac_pad + b;
    uint8_t* digest = opad + b;
    uint32_t n = d;
    int rc;
    if ((in || in_len) && (rc = t(inst, in, in_len, nullptr, nullptr, nullptr)) != CP_OK) return rc;
    if ((rc = t(inst, nullptr, 0, digest, &n, nullptr)) != CP_OK) return rc;
    if ((rc = inst->slots.fn.reopen(inst, nullptr, 0)) != CP_OK) return rc;
    if ((rc = t(inst, opad, b, nullptr, nullptr, nullptr)) != CP_OK) return rc;
    if ((rc = t(inst, digest, d, nullptr, nullptr, nullptr)) != CP_OK) return rc;
    return t(inst, nullptr, 0, out, out_len, nullptr);
}

}  // namespace cpfront
