/* The interface between the crypto provider, the plug-in registry and every
 * user-level crypto plug-in: the algorithm instance that plug-ins read and
 * write in place, key objects, the plug-in records, and the entry points a
 * plug-in library exports. Kernel plug-ins (loaded into the packet module
 * host) answer the device requests declared here and register their entry
 * points with the packet module (pktcore/cp_kernel.h).
 *
 * In-memory records follow the host's layout (pointers are pointers);
 * everything that crosses a device keeps its fixed widths and is encoded
 * field by field. */
#ifndef CP_CP_PLUGIN_H
#define CP_CP_PLUGIN_H

#include <pthread.h>
#include <stdint.h>

#include "pktcore/cp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CP_API __attribute__((visibility("default")))

struct CP_ALG_INSTANCE;
struct CP_KEY;

/* open and reopen (instance, key template or null, attribute count). */
typedef int (*CP_OPEN_FN)(struct CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count);
typedef int (*CP_CLOSE_FN)(struct CP_ALG_INSTANCE* inst);
/* transform and inverse (instance, input, input length, output, output
 * length cell, extra). The first argument is an instance, or for a key
 * transform a key object (or null to import a wrapped key). What the
 * arguments mean is the algorithm's:
 * - hash and MAC: update with the input; with an output, finalise into it
 *   (*out_len: in the room, a value below the full length truncates; out the
 *   length written); with an output but no cell, write the value as a new
 *   key attribute (type 4098) into *(CP_ATTRIBUTE*)out; a zero input length
 *   with an input means the input is a key attribute whose bytes are fed;
 * - cipher: transform encrypts input into output (in place allowed) with the
 *   instance's current IV and, when extra is given, writes that IV there
 *   first; inverse decrypts with the IV read from extra; inverse with no data
 *   only sets the IV; CBC chains the IV from one call to the next;
 * - key exchange: (no arguments) makes the key pair; (output, cell) copies
 *   the public value; (peer value, length, output attribute) derives the
 *   shared secret as a key attribute; the inverse is the key transform;
 * - key transform (first argument a key object): (key) destroys a plug-in
 *   key; (key, cell) asks its size; (key, buffer, cell) exports it; (key,
 *   attribute) duplicates it; (null, bytes, length, attribute) imports a
 *   wrapped key. */
typedef int (*CP_TRANSFORM_FN)(void* inst, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra);

/* The owner record of a plug-in's algorithms: the registry counts each
 * instance opened from them under the lock. */
typedef struct PluginIdentCntr {
    pthread_mutex_t lock;
    uint32_t use_count;
} PluginIdentCntr;
#define CP_PLUGIN_IDENT_INIT \
    { PTHREAD_MUTEX_INITIALIZER, 0 }

/* The six slots of an algorithm: a user plug-in's functions, or for an
 * algorithm of a kernel plug-in the entry ids that the packet module
 * registered (passed through to it unchanged). */
typedef union CP_ALG_SLOTS {
    struct {
        CP_OPEN_FN open;
        CP_OPEN_FN reopen;
        CP_CLOSE_FN close;
        CP_TRANSFORM_FN transform;
        CP_TRANSFORM_FN inverse;
        PluginIdentCntr* owner;
    } fn;
    uint64_t id[6];
} CP_ALG_SLOTS;

/* An algorithm instance: what CP_Open hands out and plug-ins work on. */
typedef struct CP_ALG_INSTANCE {
    CP_ALG_INFO info;   /* descriptor; info.Id is never 0 (a key object's first word is) */
    struct CP_KEY* key; /* cached key: the output turned into a key, or the provider HMAC's key */
    CP_ALG_SLOTS slots;
    uint8_t* hmac_pad; /* provider HMAC: inner pad, outer pad, one digest (owned) */
    void* ctx;         /* the plug-in's context word, cleared before every open */
    uint64_t khandle;  /* the packet module's handle for an instance living there */
} CP_ALG_INSTANCE;

/* A key object: a zero word, a key attribute, and the key transform of the
 * algorithm that made it (null for plain bytes). Type 4098 owns its bytes;
 * any other type holds a plug-in key only its key transform can handle. */
typedef struct CP_KEY {
    uint32_t zero;
    CP_ATTRIBUTE attr;
    CP_TRANSFORM_FN transform;
} CP_KEY;

/* The registry's algorithm record (ALGCFG). */
typedef struct ALGCFG {
    CP_ALG_INFO info;
    CP_ALG_SLOTS slots;
} ALGCFG;

/* What a plug-in reports of itself: 536 bytes on the wire. */
typedef struct CP_PLUGIN_DESC {
    char Name[256];
    uint32_t VersionMajor;
    uint32_t VersionMinor;
    char Date[8]; /* yyyymmdd digits, no terminator */
    char CompanyName[256];
    uint32_t Flags;
    uint32_t Algs;
} CP_PLUGIN_DESC;
#define CP_PLUGIN_DESC_SIZE 536u

/* Part of a plug-in record that a lookup reports: version, date, company, flags. */
typedef struct CP_PLUGIN_INFO {
    uint32_t VersionMajor;
    uint32_t VersionMinor;
    char Date[8];
    char CompanyName[256];
    uint32_t Flags;
} CP_PLUGIN_INFO;

typedef void (*cp_log_hooks_t)(const char* task, int set_level, int level, const char* text);

/* Entry points of a user plug-in library, by their plain names. */
struct PLGCFG;
typedef int (*CP_InstallPlugin_t)(struct PLGCFG* record);
typedef int (*CP_InitPlugin_t)(uint32_t level_mask, cp_log_hooks_t hook, int log_level);
/* desc: 536-byte descriptor; algs: *count instance images, or null to learn the count. */
typedef int (*CP_GetPluginConf_t)(CP_PLUGIN_DESC* desc, CP_ALG_INSTANCE* algs, uint32_t* count);
typedef int (*CP_SetPlgCryptKey_t)(const void* key, uint32_t len);
typedef int (*CP_InitPluginRNG_t)(const void* seed, uint32_t len);
typedef int (*CP_CheckPluginRNG_t)(void);
typedef int (*CP_FinitPlugin_t)(uint32_t* remaining);
typedef int (*CP_UninstallPlugin_t)(void);

/* The registry's plug-in record. */
typedef struct PLGCFG {
    CP_PLUGIN_DESC desc;
    uint32_t ActiveAlgs;
    uint32_t Remaining; /* reserved; the use count of a user plug-in without CP_FinitPlugin */
    uint32_t FirstAlg;
    char Service[64]; /* kernel plug-in: its module and device name */
    char Path[516];   /* user plug-in: its library */
    int DevFd;        /* kernel plug-in's device, -1 when closed */
    void* Lib;        /* loaded user plug-in library */
    CP_GetPluginConf_t GetPluginConf;
    CP_SetPlgCryptKey_t SetPlgCryptKey;
    CP_InitPluginRNG_t InitPluginRNG;
    CP_CheckPluginRNG_t CheckPluginRNG;
} PLGCFG;

/* Requests of a kernel plug-in on its device. Buffer: u32 input length,
 * u32 output capacity, data; the answer is written over it. */
#define IOCTL_CP_GETPLUGINCONF \
    0xC00C6FC8u /* data u32 0|1; answer u32 bytes, u32 status, descriptor, [172-byte records] */
#define IOCTL_CP_REMOVE_PLUGIN 0xC00C6FC9u /* answer: second word the remaining use count */
#define IOCTL_CP_LOAD_PLUGIN 0xC00C6FCAu   /* 12 zero bytes */
#define CP_KALG_RECORD_SIZE 172u

/* Wire forms of the descriptor (536 bytes) and of a kernel algorithm record
 * (descriptor and six u64 slots, 172 bytes). */
CP_API void cp_plugin_desc_encode(uint8_t* out, const CP_PLUGIN_DESC* d);
CP_API void cp_plugin_desc_decode(CP_PLUGIN_DESC* d, const uint8_t* in);
CP_API void cp_kalg_record_encode(uint8_t* out, const CP_ALG_INFO* info, const uint64_t slots[6]);
CP_API void cp_kalg_record_decode(ALGCFG* rec, const uint8_t* in);

#ifdef __cplusplus
}
#endif

#endif
