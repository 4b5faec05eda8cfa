/* Key-template serialisation (see pktcore/cp_template.h). */
#include <string.h>

#include "ki/ki_byteorder.h"
#include "pktcore/cp_template.h"

#ifdef CP_TEMPLATE_USER
#include <stdlib.h>
static void* tmpl_zalloc(size_t n) { return calloc(1, n); }
static void tmpl_free(void* p) { free(p); }
#else
#include "ki/ki.h"
static void* tmpl_zalloc(size_t n) { return _ki_kzalloc(n, 0); }
static void tmpl_free(void* p) { _ki_kfree(p); }
#endif

void Serialize1(uint8_t* p, uint32_t a) { ki_store_le32(p, a); }
void Serialize2(uint8_t* p, uint32_t a, uint32_t b) {
    ki_store_le32(p, a);
    ki_store_le32(p + 4, b);
}
void Serialize3(uint8_t* p, uint32_t a, uint32_t b, uint32_t c) {
    Serialize2(p, a, b);
    ki_store_le32(p + 8, c);
}
void Serialize4(uint8_t* p, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    Serialize3(p, a, b, c);
    ki_store_le32(p + 12, d);
}
void DeSerialize1(const uint8_t* p, uint32_t* a) { *a = ki_load_le32(p); }
void DeSerialize2(const uint8_t* p, uint32_t* a, uint32_t* b) {
    *a = ki_load_le32(p);
    *b = ki_load_le32(p + 4);
}
void DeSerialize3(const uint8_t* p, uint32_t* a, uint32_t* b, uint32_t* c) {
    DeSerialize2(p, a, b);
    *c = ki_load_le32(p + 8);
}
void DeSerialize4(const uint8_t* p, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) {
    DeSerialize3(p, a, b, c);
    *d = ki_load_le32(p + 12);
}
void DeSerialize5(const uint8_t* p, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d, uint32_t* e) {
    DeSerialize4(p, a, b, c, d);
    *e = ki_load_le32(p + 16);
}

static uint32_t round_up(uint32_t n, uint32_t align) { return (n + align - 1) / align * align; }

uint32_t GetTemplateSizeWithAlignment(const CP_ATTRIBUTE* tmpl, uint32_t count, uint32_t align) {
    if (align == 0) align = 1;
    uint32_t size = 4;
    for (uint32_t i = 0; i < count; i++) {
        if (tmpl[i].type != CP_ATTR_KEY) return 0;
        size += CP_TEMPLATE_ATTR_HEAD + (tmpl[i].value ? round_up(tmpl[i].len, align) : 0);
    }
    return size;
}

int SerializeTemplate(uint8_t* out, uint32_t* capacity, const CP_ATTRIBUTE* tmpl, uint32_t count) {
    uint32_t size = GetTemplateSizeWithAlignment(tmpl, count, CP_TEMPLATE_ALIGN);
    if (size == 0) return CP_INTERNAL_ERROR;
    if (*capacity < size) return CP_BUFFER_TOO_SMALL;
    *capacity = size;
    ki_store_le32(out, count);
    uint8_t* p = out + 4;
    for (uint32_t i = 0; i < count; i++) {
        const CP_ATTRIBUTE* a = &tmpl[i];
        uint32_t padded = a->value ? round_up(a->len, CP_TEMPLATE_ALIGN) : 0;
        ki_store_le16(p, a->type);
        ki_store_le16(p + 2, a->flags);
        ki_store_le32(p + 4, padded);
        ki_store_le16(p + 8, a->len);
        ki_store_le16(p + 10, 0);
        p += CP_TEMPLATE_ATTR_HEAD;
        if (padded) {
            memcpy(p, a->value, a->len);
            memset(p + a->len, 0, padded - a->len);
            p += padded;
        }
    }
    return CP_OK;
}

void FreeTemplate(CP_ATTRIBUTE* tmpl) {
    if (tmpl) tmpl_free(tmpl);
}

int DeSerializeTemplate(const uint8_t* in, uint32_t* length, CP_ATTRIBUTE** tmpl, uint32_t* count) {
    uint32_t avail = *length;
    *tmpl = NULL;
    *count = 0;
    if (avail == 0) return CP_OK;
    if (avail < 4) return CP_INTERNAL_ERROR;
    uint32_t n = ki_load_le32(in);
    if (n == 0) {
        *length = 4;
        return CP_OK;
    }
    /* Every attribute needs at least its header: a count the input cannot
     * hold is refused before anything is allocated. */
    if (n > (avail - 4) / CP_TEMPLATE_ATTR_HEAD) return CP_INTERNAL_ERROR;
    CP_ATTRIBUTE* t = tmpl_zalloc((size_t)n * sizeof *t);
    if (!t) return CP_NO_MEMORY;
    uint32_t off = 4;
    for (uint32_t i = 0; i < n; i++) {
        if (avail - off < CP_TEMPLATE_ATTR_HEAD) {
            tmpl_free(t);
            return CP_INTERNAL_ERROR;
        }
        const uint8_t* h = in + off;
        uint32_t padded = ki_load_le32(h + 4);
        t[i].type = ki_load_le16(h);
        t[i].flags = ki_load_le16(h + 2);
        t[i].len = ki_load_le16(h + 8);
        off += CP_TEMPLATE_ATTR_HEAD;
        if (padded) {
            if (padded > avail - off) {
                tmpl_free(t);
                return CP_INTERNAL_ERROR;
            }
            if (padded != round_up(t[i].len, CP_TEMPLATE_ALIGN)) {
                tmpl_free(t);
                return CP_NOT_EQUAL;
            }
            t[i].value = (void*)(in + off);
            off += padded;
        }
    }
    *tmpl = t;
    *count = n;
    *length = off;
    return CP_OK;
}

int template2key(const CP_ATTRIBUTE* tmpl, uint32_t count, const void** value, uint16_t* length, uint16_t* type) {
    for (uint32_t i = 0; tmpl && i < count; i++) {
        if (tmpl[i].type != CP_ATTR_KEY && tmpl[i].type != CP_ATTR_WRAPPED_KEY) continue;
        if (!tmpl[i].value) return CP_BAD_TEMPLATE;
        *value = tmpl[i].value;
        *length = tmpl[i].len;
        *type = CP_ATTR_KEY;
        return CP_OK;
    }
    return CP_BAD_TEMPLATE;
}

void cp_alg_info_encode(uint8_t* out, const CP_ALG_INFO* info) {
    const uint32_t words[14] = {info->Id,        info->Type,   info->Mode,        info->ModeSize,    info->KeylenMin,
                                info->KeylenMax, info->Keylen, info->BlocklenMin, info->BlocklenMax, info->Blocklen,
                                info->Outlen,    info->Milen,  info->Noncelen,    info->PacketLimit};
    for (int i = 0; i < 14; i++) ki_store_le32(out + 4 * i, words[i]);
    memcpy(out + 56, info->Name, sizeof info->Name);
    ki_store_le32(out + 120, info->Flags);
}

void cp_alg_info_decode(CP_ALG_INFO* info, const uint8_t* in) {
    uint32_t* words[14] = {&info->Id,        &info->Type,   &info->Mode,        &info->ModeSize,    &info->KeylenMin,
                           &info->KeylenMax, &info->Keylen, &info->BlocklenMin, &info->BlocklenMax, &info->Blocklen,
                           &info->Outlen,    &info->Milen,  &info->Noncelen,    &info->PacketLimit};
    for (int i = 0; i < 14; i++) *words[i] = ki_load_le32(in + 4 * i);
    memcpy(info->Name, in + 56, sizeof info->Name);
    info->Name[sizeof info->Name - 1] = 0;
    info->Flags = ki_load_le32(in + 120);
}
