/* The module-link framework (see mod_serial.h). */
#include "pktcore/mod_serial.h"

#include <string.h>

#ifdef MODLINK_USER
#include <stdlib.h>
#define ML_ALLOC(n) malloc(n)
#define ML_ZALLOC(n) calloc(1, (n))
#define ML_FREE(p) free(p)
#else
#include "pktcore/kdisp.h"
/* Context 0: the module link runs on behalf of device requests. */
#define ML_ALLOC(n) _kdisp_malloc((n), 0)
#define ML_ZALLOC(n) _kdisp_zalloc((n), 0)
#define ML_FREE(p) _ki_kfree(p)
#endif

int _simple_serializer_export(uint8_t** cursor, serializer_ctx_t* ctx, const void* src, size_t len) {
    if (*cursor > ctx->end || (size_t)(ctx->end - *cursor) < len) return 0;
    if (src && len) memcpy(*cursor, src, len);
    *cursor += len;
    return 1;
}

int _account_serializer_export(uint8_t** cursor, serializer_ctx_t* ctx, const void* src, size_t len) {
    if (src && len && *cursor <= ctx->end && (size_t)(ctx->end - *cursor) >= len) memcpy(*cursor, src, len);
    /* Keeps counting past the end so the caller learns the size needed. */
    *cursor = (uint8_t*)((uintptr_t)*cursor + len);
    return 1;
}

int exported_modules_add(exported_modules_t* list, const exported_module_t* module, uint32_t* id) {
    const exported_module_t** grown = ML_ALLOC(sizeof(*grown) * (list->count + 1));
    if (!grown) return 0;
    if (list->count) memcpy(grown, list->modules, sizeof(*grown) * list->count);
    grown[list->count] = module;
    ML_FREE(list->modules);
    list->modules = grown;
    if (id) *id = list->count;
    list->count++;
    return 1;
}

const exported_module_t* exported_modules_find_module(const exported_modules_t* list, const char* name, uint32_t* id) {
    for (uint32_t i = 0; i < list->count; i++) {
        if (strcmp(list->modules[i]->name, name) == 0) {
            if (id) *id = i;
            return list->modules[i];
        }
    }
    return NULL;
}

void exported_modules_free(exported_modules_t* list) {
    ML_FREE(list->modules);
    list->modules = NULL;
    list->count = 0;
}

static int write_u32(uint8_t** cursor, serializer_ctx_t* ser, uint32_t v) {
    uint8_t b[4];
    ki_store_le32(b, v);
    return ser->write(cursor, ser, b, 4);
}

static int write_name(uint8_t** cursor, serializer_ctx_t* ser, const char* name) {
    size_t len = name ? strlen(name) : 0;
    if (!write_u32(cursor, ser, (uint32_t)len)) return 0;
    return len == 0 || ser->write(cursor, ser, name, len);
}

int export_mod_info(uint8_t** cursor, serializer_ctx_t* ser, const exported_module_t* module, uint16_t id) {
    uint8_t b[2];
    ki_store_le16(b, id);
    if (!ser->write(cursor, ser, b, 2) || !write_u32(cursor, ser, module->proc_count)) return 0;
    for (uint32_t i = 0; i < module->proc_count; i++) {
        const exported_proc_info_t* p = &module->procs[i];
        uint8_t has_handler = p->handler != NULL;
        if (!write_name(cursor, ser, p->name) || !ser->write(cursor, ser, &has_handler, 1)) return 0;
    }
    return write_name(cursor, ser, module->name);
}

size_t mod_info_size(const exported_module_t* module) {
    size_t n = 2 + 4 + 4 + strlen(module->name);
    for (uint32_t i = 0; i < module->proc_count; i++) n += 4 + strlen(module->procs[i].name) + 1;
    return n;
}

void array_destroy_imported_imported_proc_info_t(char** names, uint32_t count) {
    if (!names) return;
    for (uint32_t i = 0; i < count; i++) ML_FREE(names[i]);
}

void free_imported_mod_info(imported_mod_info_t* info) {
    if (!info) return;
    array_destroy_imported_imported_proc_info_t(info->proc_names, info->proc_count);
    ML_FREE(info->proc_names);
    ML_FREE(info->name);
    ML_FREE(info);
}

void imported_modules_destroy(imported_mod_info_t** head) {
    while (*head) {
        imported_mod_info_t* next = (*head)->next;
        free_imported_mod_info(*head);
        *head = next;
    }
}

/* A length-prefixed name as a NUL-terminated copy; none when the input is short. */
static char* read_name(const uint8_t** cursor, const uint8_t* end) {
    if (end - *cursor < 4) return NULL;
    uint32_t len = ki_load_le32(*cursor);
    *cursor += 4;
    if ((size_t)(end - *cursor) < len) return NULL;
    char* s = ML_ALLOC((size_t)len + 1);
    if (!s) return NULL;
    memcpy(s, *cursor, len);
    s[len] = 0;
    *cursor += len;
    return s;
}

imported_mod_info_t* import_mod_info(const uint8_t** cursor, const uint8_t* end) {
    const uint8_t* p = *cursor;
    if (p > end || end - p < 6) return NULL;
    imported_mod_info_t* info = ML_ZALLOC(sizeof *info);
    if (!info) return NULL;
    info->id = ki_load_le16(p);
    uint32_t count = ki_load_le32(p + 2);
    p += 6;
    /* Each procedure takes at least 5 bytes: a count beyond what is left is a lie. */
    if (count > (size_t)(end - p) / 5) goto fail;
    info->proc_names = ML_ZALLOC(sizeof(char*) * (count ? count : 1));
    if (!info->proc_names) goto fail;
    for (uint32_t i = 0; i < count; i++) {
        char* name = read_name(&p, end);
        if (!name) goto fail;
        info->proc_names[info->proc_count++] = name;
        if (p >= end) goto fail; /* the handler flag is missing */
        p++;
    }
    info->name = read_name(&p, end);
    if (!info->name) goto fail;
    *cursor = p;
    return info;
fail:
    free_imported_mod_info(info);
    return NULL;
}

link_module_t* create_link_module(const imported_mod_info_t* info, const required_module_t* required) {
    link_module_t* t = ML_ALLOC(sizeof *t + sizeof(proc_link_word) * required->proc_count);
    if (!t) return NULL;
    t->count = required->proc_count;
    for (uint32_t i = 0; i < required->proc_count; i++) {
        uint32_t j = 0;
        while (j < info->proc_count && strcmp(info->proc_names[j], required->procs[i].name) != 0) j++;
        if (j == info->proc_count || j > 0x7FFFu) {
            ML_FREE(t);
            return NULL;
        }
        t->words[i] = (uint32_t)info->id | j << 16 | (required->procs[i].flag ? PROC_LINK_FLAG : 0);
    }
    return t;
}

void link_module_free(link_module_t* table) { ML_FREE(table); }

int static_linked_modules_init(link_module_t*** table, uint32_t count) {
    *table = ML_ZALLOC(sizeof(link_module_t*) * (count ? count : 1));
    return *table != NULL;
}

void __linked_modules_destroy(link_module_t*** table, uint32_t count) {
    if (!*table) return;
    for (uint32_t i = 0; i < count; i++) ML_FREE((*table)[i]);
    ML_FREE(*table);
    *table = NULL;
}

int dynamic_linked_modules_link(linked_modules_t* table, const imported_mod_info_t* info, required_module_t* required) {
    link_module_t* t = create_link_module(info, required);
    if (!t) return 0;
    link_module_t** grown = ML_ALLOC(sizeof(*grown) * (table->count + 1));
    if (!grown) {
        ML_FREE(t);
        return 0;
    }
    if (table->count) memcpy(grown, table->tables, sizeof(*grown) * table->count);
    grown[table->count] = t;
    ML_FREE(table->tables);
    table->tables = grown;
    required->index = table->count++;
    return 1;
}

void* generic_export(generic_serializer_fn serializer, const void* object, generic_allocator_fn alloc, void* alloc_ctx,
                     size_t* size, size_t* limit) {
    size_t tried = *size;
    size_t max = *limit;
    uint8_t* buf = alloc(alloc_ctx, NULL, 0, tried);
    size_t needed = tried;
    while (buf) {
        serializer_ctx_t ser = {_account_serializer_export, buf + tried};
        uint8_t* cursor = buf;
        if (!serializer(&cursor, &ser, object)) break;
        needed = (size_t)(cursor - buf);
        if (needed <= tried) {
            *size = needed;
            *limit = tried;
            return buf;
        }
        if (needed > max) break;
        uint8_t* grown = alloc(alloc_ctx, buf, tried, needed);
        if (!grown) {
            needed = tried;
            break;
        }
        buf = grown;
        tried = needed;
    }
    if (buf) alloc(alloc_ctx, buf, tried, 0);
    *size = 0;
    *limit = needed;
    return NULL;
}
