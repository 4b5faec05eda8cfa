/* The module-link framework: named procedure modules, their wire description
 * (mod_info) and the link tables that turn a requester's procedure positions
 * into the exporter's link words. One source, built into the packet module
 * (kernel allocator) and into user-space programs (C heap). */
#ifndef PKTCORE_MOD_SERIAL_H
#define PKTCORE_MOD_SERIAL_H

#include <stddef.h>
#include <stdint.h>

#include "ki/ki_byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t proc_link_word;

#define PROC_LINK_MODULE(w) ((uint32_t)(w)&0xFFFFu)
#define PROC_LINK_PROC(w) (((uint32_t)(w) >> 16) & 0x7FFFu)
#define PROC_LINK_FLAG 0x80000000u
#define PROC_LINK_OFFER 0x8001FFFFu
#define PROC_LINK_FETCH 0x8002FFFFu
#define MOD_LINK_UNASSIGNED 0xDEADBEEFu

/* Handlers differ by side (the kernel's take a call block, the daemon's a
 * payload); each side casts to its own type. */
typedef void (*mrv_proc_fn)(void);

typedef struct exported_proc_info_t {
    const char* name;
    uint32_t word; /* 0 in every table */
    mrv_proc_fn handler;
} exported_proc_info_t;

typedef struct exported_module_t {
    const char* name;
    uint32_t proc_count;
    const exported_proc_info_t* procs;
} exported_module_t;

/* A module's id is its position in the list, in the order of exposure. */
typedef struct exported_modules_t {
    const exported_module_t** modules;
    uint32_t count;
} exported_modules_t;

typedef struct required_proc_info_t {
    const char* name;
    uint32_t flag;
} required_proc_info_t;

typedef struct required_module_t {
    struct required_module_t* next;
    const char* name;
    const required_proc_info_t* procs;
    uint32_t proc_count;
    uint32_t index; /* slot in the side's link tables, MOD_LINK_UNASSIGNED until given */
} required_module_t;

/* A parsed mod_info. */
typedef struct imported_mod_info_t {
    struct imported_mod_info_t* next;
    char* name;
    uint16_t id;
    uint32_t proc_count;
    char** proc_names;
} imported_mod_info_t;

/* One link word per required procedure, in the requester's order. */
typedef struct link_module_t {
    uint32_t count;
    proc_link_word words[];
} link_module_t;

typedef struct linked_modules_t {
    link_module_t** tables;
    uint32_t count;
} linked_modules_t;

struct serializer_ctx_t;
typedef int (*serializer_export_fn)(uint8_t** cursor, struct serializer_ctx_t* ctx, const void* src, size_t len);
typedef struct serializer_ctx_t {
    serializer_export_fn write;
    uint8_t* end;
} serializer_ctx_t;

int _simple_serializer_export(uint8_t** cursor, serializer_ctx_t* ctx, const void* src, size_t len);
int _account_serializer_export(uint8_t** cursor, serializer_ctx_t* ctx, const void* src, size_t len);

int exported_modules_add(exported_modules_t* list, const exported_module_t* module, uint32_t* id);
const exported_module_t* exported_modules_find_module(const exported_modules_t* list, const char* name, uint32_t* id);
void exported_modules_free(exported_modules_t* list);

int export_mod_info(uint8_t** cursor, serializer_ctx_t* ser, const exported_module_t* module, uint16_t id);
/* Bytes the mod_info of the module takes. */
size_t mod_info_size(const exported_module_t* module);
imported_mod_info_t* import_mod_info(const uint8_t** cursor, const uint8_t* end);
void free_imported_mod_info(imported_mod_info_t* info);
void array_destroy_imported_imported_proc_info_t(char** names, uint32_t count);
void imported_modules_destroy(imported_mod_info_t** head);

link_module_t* create_link_module(const imported_mod_info_t* info, const required_module_t* required);
void link_module_free(link_module_t* table);
int static_linked_modules_init(link_module_t*** table, uint32_t count);
void __linked_modules_destroy(link_module_t*** table, uint32_t count);
int dynamic_linked_modules_link(linked_modules_t* table, const imported_mod_info_t* info, required_module_t* required);

/* Works like realloc: new size 0 frees and gives none. */
typedef void* (*generic_allocator_fn)(void* ctx, void* old, size_t old_size, size_t new_size);
typedef int (*generic_serializer_fn)(uint8_t** cursor, serializer_ctx_t* ser, const void* object);
void* generic_export(generic_serializer_fn serializer, const void* object, generic_allocator_fn alloc, void* alloc_ctx,
                     size_t* size, size_t* limit);

#ifdef __cplusplus
}
#endif

#endif
