/* Types shared by every part of the crypto side: the kernel crypto provider
 * of the packet module, its kernel plug-ins, and the provider, registry and
 * plug-ins in user space. */
#ifndef PKTCORE_CP_TYPES_H
#define PKTCORE_CP_TYPES_H

#include <stdint.h>

#include "basekit/nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Crypto status codes: the result of every provider, registry and plug-in call. */
enum {
    CP_OK = 1,
    CP_NOT_SUPPORTED = 2,
    CP_INTERNAL_ERROR = 3,
    CP_BAD_TEMPLATE = 4,
    CP_INVALID_HANDLE = 5,
    CP_BAD_HANDLE = 6,
    CP_BUFFER_TOO_SMALL = 7,
    CP_WEAK_KEY = 8,
    CP_NO_MEMORY = 9,
    CP_BAD_PARAMS = 10,
    CP_BAD_DEVICE = 11,
    CP_NOT_FOUND = 12,
    CP_NO_CFG_FILE = 13,
    CP_CANT_OPEN_DRIVER = 14,
    CP_NOT_EQUAL = 15,
    CP_CANT_LOAD_LIBRARY = 16,
    CP_NO_PROC_ADDRESS = 17,
    CP_ALREADY_EXISTS = 18,
    CP_FAILURE = 19,
    CP_IOCTL_ERROR = 20,
    CP_CANT_OPEN = 26,
    CP_IN_USE = 29,
    CP_WRITE_ERROR = 33,
    CP_BAD_FLAGS = 34,
    CP_LOAD_PLUGIN_ERROR = 38,
    CP_UNLOAD_PLUGIN_ERROR = 39,
    CP_START_DRIVER_ERROR = 43,
    CP_TWIN_ALGORITHMS = 50,
    CP_NOT_LOADED2 = 52,
    CP_ERROR_NAME = 53,
    CP_NOT_INITIALIZED = 54
};

/* Algorithm classes (CP_TYPE_t). */
typedef enum CP_TYPE_t {
    CP_TYPE_CIPHER = 2,
    CP_TYPE_COMPRESSION = 6,
    CP_TYPE_HASH = 8,
    CP_TYPE_KEYEXCHANGE = 10,
    CP_TYPE_PRF = 12, /* requests only: the registry knows it as a MAC */
    CP_TYPE_MAC = 64,
    CP_TYPE_AEAD = 66
} CP_TYPE_t;

/* Modes. */
enum {
    CP_MODE_PLAIN = 1,
    CP_MODE_CBC = 2,
    CP_MODE_ECB = 3,
    CP_MODE_CFB = 4,
    CP_MODE_OFB = 5,
    CP_MODE_HMAC = 6,
    CP_MODE_XCBC = 7,
    CP_MODE_OCB = 8,
    CP_MODE_CCM = 9,
    CP_MODE_GCM = 10,
    CP_MODE_CTR = 11,
    CP_MODE_GMAC = 12,
    CP_MODE_CMAC = 13,
    CP_MODE_IMIT = 20
};

/* Algorithm ids of the built-in name table and the ones the packet module knows. */
enum {
    CP_ALG_DES = 1,
    CP_ALG_DES3 = 3,
    CP_ALG_MD5 = 18,
    CP_ALG_SHA1 = 20,
    CP_ALG_NULL = 26,
    CP_ALG_AES = 47,
    CP_ALG_CAMELLIA = 79,
    CP_ALG_SHA2_256 = 80,
    CP_ALG_SHA2_384 = 81,
    CP_ALG_SHA2_512 = 82,
    CP_ALG_SHA3_224 = 83,
    CP_ALG_SHA3_256 = 84,
    CP_ALG_SHA3_384 = 85,
    CP_ALG_SHA3_512 = 86,
    CP_ALG_MODP_DH = 14, /* Diffie-Hellman over a MODP group given by its attributes */
    CP_ALG_ECP_DH = 15,  /* Diffie-Hellman over a prime curve given by its attributes */
    CP_ALG_DEFLATE = 4097,
    CP_ALG_LZS = 4098
};

/* Descriptor and instance Flags bits. */
enum {
    CP_FLAG_KERNEL = 0x01,
    CP_FLAG_USER = 0x02,
    CP_FLAG_ENABLED = 0x04,
    CP_FLAG_MULTICORE = 0x10,
    CP_FLAG_PROVIDER_HMAC = 0x20,
    CP_FLAG_NOT_LOADED = 0x40,
    CP_FLAG_IN_MODULE = 0x80,
    CP_FLAG_AVAILABLE = 0x100,
    CP_FLAG_RNG_NOT_SEEDED = 0x200
};

/* Algorithm descriptor CP_ALG_INFO: 31 32-bit words (124 bytes). As a
 * request it names Id, Type, Mode, the wanted Keylen and the level bits; the
 * registry fills the rest. Lengths are in bytes. */
typedef struct CP_ALG_INFO {
    uint32_t Id;
    uint32_t Type;
    uint32_t Mode;
    uint32_t ModeSize;
    uint32_t KeylenMin;
    uint32_t KeylenMax;
    uint32_t Keylen;
    uint32_t BlocklenMin; /* in a kernel cipher request: the limit on failed integrity checks */
    uint32_t BlocklenMax;
    uint32_t Blocklen;
    uint32_t Outlen;
    uint32_t Milen;
    uint32_t Noncelen;    /* salt taken after the key; the provider HMAC's digest length */
    uint32_t PacketLimit; /* packets per key in the packet module (0: none); not in the registry file */
    char Name[64];
    uint32_t Flags;
} CP_ALG_INFO;

#define CP_ALG_INFO_SIZE 124u

/* Key attribute types and flags. */
#define CP_ATTR_WRAPPED_KEY 4097u
#define CP_ATTR_KEY 4098u
#define CP_ATTR_MODP_PRIME 8193u
#define CP_ATTR_MODP_GENERATOR 8195u
#define CP_ATTR_EC_P 8200u
#define CP_ATTR_EC_A 8201u
#define CP_ATTR_EC_B 8202u
#define CP_ATTR_EC_GX 8203u
#define CP_ATTR_EC_GY 8204u
#define CP_ATTR_EC_N 8205u
/* Attribute flags: the kernel instance is to be usable on several CPUs. */
#define CP_ATTR_FLAG_MULTICORE 0x10u

/* One key attribute; a key template is an array of them with a count. */
typedef struct CP_ATTRIBUTE {
    uint16_t type;
    uint16_t flags;
    void* value;
    uint16_t len;
    uint8_t mark; /* non-zero: value is a plug-in key handle, not bytes */
    uint8_t reserved;
} CP_ATTRIBUTE;

#ifdef __cplusplus
}
#endif

#endif
