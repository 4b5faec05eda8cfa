// The one table of PKCS#11 mechanisms and key types against pki_alg_t values,
// read in both directions, and the vendor-defined GOST types the system knows.
#pragma once

#include <p11-kit/pkcs11.h>

#include "derkit.h"

namespace PKCS11 {

// Vendor-defined types, those the system's own PKCS#11 module implements among them.
const CK_KEY_TYPE kKeyTypeGost2012_512 = 0xD4321003;
const CK_MECHANISM_TYPE kMechVendorGost2001_0 = 0xD4321000;
const CK_MECHANISM_TYPE kMechVendorGost2001_1 = 0xD4321001;
const CK_MECHANISM_TYPE kMechGost2012_512_KeyGen = 0xD4321005;
const CK_MECHANISM_TYPE kMechGost2012_512_Sign = 0xD4321006;
const CK_MECHANISM_TYPE kMechVendorGost2012_256 = 0xD4321008;
const CK_MECHANISM_TYPE kMechVendorGost2012_512 = 0xD4321009;
const CK_MECHANISM_TYPE kMechVendorGost3411_94_0 = 0xD4321010;
const CK_MECHANISM_TYPE kMechVendorGost3411_94_1 = 0xD4321011;
const CK_MECHANISM_TYPE kMechGost3411_2012_256 = 0xD4321012;
const CK_MECHANISM_TYPE kMechGost3411_2012_512 = 0xD4321013;
const CK_MECHANISM_TYPE kMechVendorGost3411_2012_256 = 0xD4321014;
const CK_MECHANISM_TYPE kMechVendorGost3411_2012_512 = 0xD4321015;

// The algorithm a token's mechanism serves in the token's lists; false for a
// mechanism the system does not recognise.
[[nodiscard]] bool MechanismToAlg(CK_MECHANISM_TYPE type, pki_alg_t& alg);
// The mechanism that signs and verifies with `alg` (chosen by its key part;
// RSASSA-PSS also by its hash); 0 when there is none.
CK_MECHANISM_TYPE pki_alg_to_mechanism_sign_(pki_alg_t alg);
// The mechanism that hashes with `alg`, which must name a hash only (the
// variant byte is ignored); 0 when there is none.
CK_MECHANISM_TYPE DigestMechanism(pki_alg_t alg);

// The key algorithm of a key object's type (GOST R 34.10-2001 for every
// 256-bit GOST key; the caller tells 2012 keys apart by their parameters); 0 when unknown.
pki_alg_t KeyTypeToAlg(CK_KEY_TYPE type);
// The key type of a key algorithm (no hash part); false when it has none.
[[nodiscard]] bool AlgToKeyType(pki_alg_t alg, CK_KEY_TYPE& type);
// A GOST R 34.10 key algorithm (94, 2001, 2012 of either size).
bool IsGostKey(pki_alg_t alg);

}  // namespace PKCS11
