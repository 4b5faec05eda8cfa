/* The crypto provider libcryptofront: algorithm instances (ciphers, hashes,
 * MACs, pseudo-random functions, Diffie-Hellman groups) from the plug-in
 * registry, opened in user space through their plug-in's function slots or
 * inside the packet module over its device; the HMAC it builds over any
 * hash; key objects; random bytes; and the IKE application interface
 * (cp_vpn_app_) that the IKE engine and the policy use.
 *
 * Every function returns a crypto status (CP_OK = 1) unless said otherwise
 * and logs its failures through CP_Log at level 0. Handles (CP_HANDLE) are
 * algorithm instances or key objects (a key object's first word is 0); every
 * handle, derived key and key material belongs to the caller and is released
 * with cp_vpn_app_close (key material also with cp_vpn_app_close_keymat). An
 * instance is used by one thread at a time. */
#ifndef CP_CRYPTOFRONT_H
#define CP_CRYPTOFRONT_H

#include "cp/cp_conf.h"
#include "cp/cp_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* CP_HANDLE;

/* ---- provider core ---- */

/* Starts the registry (kernel and user plug-ins, the packet module's device)
 * with the log hook; nested calls only count. key (length key_len) is the
 * plug-in crypt key given to each user plug-in that loads. */
KORMINE_NODISCARD CP_API int CP_Init(const void* key, uint32_t key_len, cp_log_hooks_t hook);
/* Stops the registry while the count is above 0. */
CP_API void CP_Finit(void);
/* Opens an instance for request. key: null (no key), an array of count
 * attributes (count > 0), or a CP_KEY (count 0). A MAC request in HMAC mode
 * that no plug-in offers is built over the plug-in's hash (the request then
 * reads class 8, mode 1). CP_NOT_SUPPORTED when nothing offers it. */
KORMINE_NODISCARD CP_API int CP_Open(CP_ALG_INSTANCE** out, CP_ALG_INFO* request, const void* key, uint32_t count);
/* Restarts a hash or MAC, with a new key given as for CP_Open or none.
 * CP_NOT_SUPPORTED for a kernel-level algorithm and other classes. */
KORMINE_NODISCARD CP_API int CP_ReOpen(CP_ALG_INSTANCE* inst, const void* key, uint32_t count);
/* Releases an instance (its cached key stays the caller's). CP_OK. */
CP_API int CP_Close(CP_ALG_INSTANCE* inst);
/* One step: update, finalise, Diffie-Hellman steps, random bytes, as the
 * slot convention of cp/cp_plugin.h says. An instance that lives in the
 * packet module is run there only: CP_NOT_SUPPORTED here. */
KORMINE_NODISCARD CP_API int CP_Transform(CP_ALG_INSTANCE* inst, const void* in, uint32_t in_len, void* out,
                                          uint32_t* out_len, void* extra);
/* Fills buf with len bytes from the operating system's secure generator.
 * CP_OK, or CP_INTERNAL_ERROR when the generator fails (nothing may then use
 * the buffer). */
KORMINE_NODISCARD CP_API int CP_getRandomValue(void* buf, uint32_t len);

/* ---- key objects ---- */
KORMINE_NODISCARD CP_API int CP_CreateKey(CP_KEY** out);
CP_API void CP_DestroyKey(CP_KEY* key);
/* Turns the instance's output into its cached key. */
KORMINE_NODISCARD CP_API int CP_CalculateKey(CP_ALG_INSTANCE* inst);
/* A key object is its own key; an instance gives its cached key (computed when absent). */
KORMINE_NODISCARD CP_API int handle2key(CP_HANDLE handle, CP_KEY** out);
/* Exports a key's bytes into a new type-4098 attribute whose value the caller frees. */
KORMINE_NODISCARD CP_API int Key2Attribute(CP_KEY* key, CP_ATTRIBUTE* out);
KORMINE_NODISCARD CP_API int keymat_append_key(CP_KEY* keymat, CP_KEY* key);

/* ---- IKE application interface ---- */

/* Open flags. Bit 31 asks for the kernel-level algorithm (read when the
 * request is built); CP_VPN_APP_WRAPPED: the key bytes are a wrapped key;
 * CP_VPN_APP_KEYMAT_REUSE: bytes taken from key material stay in it;
 * CP_VPN_APP_MULTICORE: ask the packet module for an instance usable on
 * several CPUs. */
#define CP_VPN_APP_KERNEL 0x80000000u
#define CP_VPN_APP_WRAPPED 0x20000000u
#define CP_VPN_APP_KEYMAT_REUSE 0x10000000u
#define CP_VPN_APP_MULTICORE 0x08000000u

/* IKE group ids (the request's algorithm id for cp_vpn_app_open_dh). */
enum {
    CP_GROUP_MODP_768 = 96,
    CP_GROUP_MODP_1024 = 97,
    CP_GROUP_MODP_1536 = 98,
    CP_GROUP_MODP_2048 = 99,
    CP_GROUP_MODP_3072 = 100,
    CP_GROUP_MODP_4096 = 101,
    CP_GROUP_MODP_6144 = 102,
    CP_GROUP_MODP_8192 = 103,
    CP_GROUP_EC2N_155 = 112,
    CP_GROUP_EC2N_185 = 113,
    CP_GROUP_ECP_192 = 114,
    CP_GROUP_ECP_224 = 115,
    CP_GROUP_ECP_256 = 116,
    CP_GROUP_ECP_384 = 117,
    CP_GROUP_ECP_521 = 118
};

/* Opens keyed with key bytes (one attribute, type 4097 with CP_VPN_APP_WRAPPED). */
KORMINE_NODISCARD CP_API int cp_vpn_app_open_s(CP_ALG_INFO* request, const void* key, uint32_t key_len, uint32_t flags,
                                               CP_HANDLE* out);
/* Opens keyed from a handle: another instance's output, a key, or the first
 * Keylen + Noncelen bytes of key material (which leave it unless
 * CP_VPN_APP_KEYMAT_REUSE). CP_NOT_SUPPORTED when more bytes are asked than
 * the material holds. */
KORMINE_NODISCARD CP_API int cp_vpn_app_open_h(CP_ALG_INFO* request, CP_HANDLE key, uint32_t flags, CP_HANDLE* out);
/* CP_ReOpen without a key, or keyed with the handle's key. */
KORMINE_NODISCARD CP_API int cp_vpn_app_reinit(CP_HANDLE inst, CP_HANDLE key);
/* A Diffie-Hellman instance for an IKE group (request Id a CP_GROUP_ id; the
 * id is put back after the open); any other id opens without a key. */
KORMINE_NODISCARD CP_API int cp_vpn_app_open_dh(CP_ALG_INFO* request, CP_HANDLE* out);
KORMINE_NODISCARD CP_API int cp_vpn_app_generate_dh(CP_HANDLE inst);
/* The local public value (MODP: the field length, big-endian; ECP: X then Y,
 * each the field length). *len: in the room, out the length. */
KORMINE_NODISCARD CP_API int cp_vpn_app_get_public_dh(CP_HANDLE inst, void* buf, uint32_t* len);
/* The shared secret as a new key object (the caller's). */
KORMINE_NODISCARD CP_API int cp_vpn_app_derive_dh(CP_HANDLE inst, const void* peer, uint32_t peer_len,
                                                  CP_HANDLE* out_key);
KORMINE_NODISCARD CP_API int cp_vpn_app_open_keymat(CP_HANDLE handle, CP_HANDLE* out_keymat);
KORMINE_NODISCARD CP_API int cp_vpn_app_expand_keymat(CP_HANDLE keymat, CP_HANDLE handle);
/* Length of key material in bytes (a length, not a status). */
CP_API uint32_t cp_vpn_app_keymat_len(CP_HANDLE keymat);
/* Copies key bytes: want (0: all) bytes into buf (null: only the length). */
KORMINE_NODISCARD CP_API int cp_vpn_app_export_key(CP_HANDLE handle, uint32_t want, void* buf, uint32_t* out_len);
/* One step; a zero length with an input means the input is a handle whose key
 * is mixed in. The instance's cached key is dropped afterwards. */
KORMINE_NODISCARD CP_API int cp_vpn_app_transform(CP_HANDLE inst, const void* in, uint32_t in_len, void* out,
                                                  uint32_t* out_len, void* extra);
CP_API int cp_vpn_app_close_keymat(CP_HANDLE keymat);
CP_API int cp_vpn_app_close(CP_HANDLE handle);
/* Parses a policy algorithm name ("aes-CBC-k256", "DES3-K168",
 * "SHA2_256-HMAC-H128"): the registry's name map, then "CPI_<n>", then the
 * built-in name table; suffixes: a mode name (case-sensitive), H<bits> or
 * M<bits> the output length, K<bits> the key length, a trailing number.
 * CP_BAD_PARAMS for a malformed suffix, CP_NOT_SUPPORTED for an unknown name,
 * CP_BUFFER_TOO_SMALL for a name of 256 characters or more. */
KORMINE_NODISCARD CP_API int cp_vpn_app_str2algorithm(const char* name, uint32_t* id, uint32_t* mode, uint32_t* out_len,
                                                      uint32_t* key_len);

/* ---- kernel instances (used by the provider; exported for the tests and plug-ins) ---- */
KORMINE_NODISCARD CP_API int CP_U2K_Open(CP_ALG_INSTANCE* inst, const CP_ATTRIBUTE* tmpl, uint32_t count);
CP_API int CP_U2K_Close(CP_ALG_INSTANCE* inst);
/* From CP_U2K_Defer on, this thread's opens of instances in the module are
 * held (each answers CP_OK, its handle 0) and CP_U2K_Flush sends them
 * together, one wait for all where each alone waits for its own: each
 * instance then has its handle, and the first failure is returned (a
 * failed instance keeps handle 0, which a close does not send).
 * CP_U2K_Abandon drops them unsent. Instances are not to be used between.
 * CP_U2K_Defer answers 1 when it began holding, 0 when opens were held
 * already (the flush or abandon is then the earlier caller's). */
CP_API int CP_U2K_Defer(void);
KORMINE_NODISCARD CP_API int CP_U2K_Flush(void);
CP_API void CP_U2K_Abandon(void);

#ifdef __cplusplus
}
#endif

#endif
