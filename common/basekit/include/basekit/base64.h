// Base64 (RFC 4648 alphabet, "=" padding) in caller buffers, and PEM certificate wrapping.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The alphabet base64_encode and base64_decode use, looked up at every call.
extern const char* Base64chars;

// Text and NUL; -1 when the buffer cannot hold 4 * ceil(count / 3) + 1 characters.
int base64_encode(const unsigned char* src, unsigned int count, char* dst, unsigned int size);
// Bytes decoded, or -1; a null buffer only counts (and skips the canonical-bits check).
int base64_decode(const char* text, unsigned char* dst, unsigned int size);

// PEM text with CR LF line ends and a NUL; returns bytes written, NUL included.
// The output must hold base64_encode_cert_len(length) bytes.
int base64_encode_cert(const unsigned char* data, int length, char* out);
int base64_encode_cert_hf(const unsigned char* data, int length, char* out, const char* header, const char* footer);
int base64_encode_cert_len(int length);
int base64_encode_cert_len_hf(int length, const char* header, const char* footer);

int is_base64_encoded_cert(const char* text, int length);
// The DER bytes of a PEM text, or -1 (also for a text without any line feed).
int base64_decode_cert(const char* text, int length, unsigned char* out, unsigned int size);

#ifdef __cplusplus
}
#endif
