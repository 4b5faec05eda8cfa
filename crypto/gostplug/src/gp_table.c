/* The GOST plug-ins' algorithm descriptors (see gp_table.h). */
#include "gp_table.h"

/* Keylen and Blocklen stand for equal minimum, maximum and default. */
#define ROW(name, id, type, mode, modesize, keylen, blocklen, outlen, milen, noncelen, word13, flags)            \
    {                                                                                                            \
        id, type, mode, modesize, keylen, keylen, keylen, blocklen, blocklen, blocklen, outlen, milen, noncelen, \
            word13, name, flags                                                                                  \
    }

const CP_ALG_INFO gp_kernel_descs[GOSTPLUG_KERNEL_ALGS] = {
    ROW("CryptoPro-CSP GOST 28147-89 cipher CBC", 64, 2, 2, 4096, 32, 8, 0, 8, 0, 4096, 0x1),
    ROW("CryptoPro-CSP GOST 28147-89 cipher CTR", 64, 2, 11, 4096, 32, 1, 0, 8, 0, 4096, 0x1),
    ROW("CryptoPro-CSP GOST 28147-89 cipher key diversification CBC", 65, 2, 2, 0, 32, 8, 0, 16, 0, 0, 0x11),
    ROW("CryptoPro-CSP GOST 28147-89 cipher key diversification CTR", 65, 2, 11, 0, 32, 1, 0, 16, 0, 0, 0x11),
    ROW("CryptoPro-CSP GOST 28147-89 IMIT", 64, 64, 20, 0, 0, 32, 4, 0, 32, 0, 0x11),
    ROW("CryptoPro-CSP GOST R 34.11-94 HMAC", 50, 64, 6, 0, 0, 32, 32, 0, 32, 0, 0x11),
    ROW("CryptoPro-CSP GOST R 34.11-2012 (256) HMAC128", 306, 64, 6, 0, 0, 32, 32, 0, 32, 0, 0x11),
};

const CP_ALG_INFO gp_user_descs[GOSTPLUG_USER_ALGS] = {
    ROW("CryptoPro-CSP GOST 28147-89 cipher CBC", 64, 2, 2, 4096, 32, 8, 0, 8, 0, 4096, 0x2),
    ROW("CryptoPro-CSP GOST 28147-89 cipher CTR", 64, 2, 11, 4096, 32, 1, 0, 8, 0, 4096, 0x2),
    ROW("CryptoPro-CSP GOST R 34.11-94", 50, 8, 1, 0, 0, 32, 32, 0, 0, 0, 0x2),
    ROW("CryptoPro-CSP GOST R 34.11-2012 (256)", 306, 8, 1, 0, 0, 32, 32, 0, 0, 0, 0x2),
    ROW("CryptoPro-CSP GOST R 34.11-94 HMAC", 50, 64, 6, 0, 0, 32, 32, 0, 32, 0, 0x2),
    ROW("CryptoPro-CSP GOST R 34.11-2012 (256) HMAC", 306, 64, 6, 0, 0, 32, 32, 0, 32, 0, 0x2),
    ROW("CryptoPro-CSP GOST R 34.10-2001 VKO", 66, 10, 1, 0, 0, 0, 0, 0, 0, 0, 0x2),
    ROW("CryptoPro-CSP GOST R 34.10-2012 VKO (256)", 322, 10, 1, 0, 0, 0, 0, 0, 0, 0, 0x2),
    ROW("CryptoPro-CSP GOST 28147-89 cipher CBC", 64, 2, 2, 4096, 32, 8, 0, 8, 0, 4096, 0x1),
    ROW("CryptoPro-CSP GOST 28147-89 cipher CTR", 64, 2, 11, 4096, 32, 8, 0, 8, 0, 4096, 0x1),
    ROW("CryptoPro-CSP GOST 28147-89 cipher key diversification CBC", 65, 2, 2, 0, 32, 8, 0, 16, 0, 0, 0x1),
    ROW("CryptoPro-CSP GOST 28147-89 cipher key diversification CTR", 65, 2, 11, 0, 32, 8, 0, 16, 0, 0, 0x1),
    ROW("CryptoPro-CSP GOST R 34.11-94 HMAC96", 50, 64, 6, 0, 0, 32, 32, 0, 32, 0, 0x1),
    ROW("CryptoPro-CSP GOST R 34.11-2012 (256) HMAC128", 306, 64, 6, 0, 0, 32, 16, 0, 32, 0, 0x1),
    ROW("CryptoPro-CSP GOST 28147-89 IMIT", 64, 64, 20, 0, 0, 32, 4, 0, 32, 0, 0x1),
};
