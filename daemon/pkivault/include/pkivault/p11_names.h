// Debian's PKCS#11 header leaves some of its lower-case compatibility
// macros defined (hash_alg, iv_len ...); they would rename fields of the
// certificate manager's records. Included after every PKCS#11 header.
#pragma once

#include <p11-kit/pkcs11.h>

#undef aad_len
#undef aad_ptr
#undef counter_bits
#undef data_params
#undef hash_alg
#undef iv_bits
#undef iv_len
#undef iv_ptr
#undef public_data
#undef public_data_len
#undef s_len
#undef shared_data
#undef shared_data_len
#undef source_data
#undef source_data_len
#undef string_data
#undef string_data_len
#undef tag_bits
