/* Key templates in their serialised form: what the open command of the
 * packet module's crypto provider carries after its fixed 172 bytes. One
 * source, built into the packet module (kernel allocator) and into the
 * user-space provider and registry (C library allocator).
 *
 * Serialised form (little-endian): u32 attribute count, then per attribute
 * u16 type, u16 flags, u32 padded length P (value length rounded up to 8, 0
 * for no value), u16 value length, u16 0, and P value bytes (zero padded). */
#ifndef PKTCORE_CP_TEMPLATE_H
#define PKTCORE_CP_TEMPLATE_H

#include <stdint.h>

#include "pktcore/cp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CP_TEMPLATE_ALIGN 8u
#define CP_TEMPLATE_ATTR_HEAD 12u

/* Serialised size with values padded to align; 0 when an attribute is not
 * of type CP_ATTR_KEY (only key bytes can be serialised). */
uint32_t GetTemplateSizeWithAlignment(const CP_ATTRIBUTE* tmpl, uint32_t count, uint32_t align);

/* Writes the serialised form into out. *capacity: in the room, out the size.
 * CP_BUFFER_TOO_SMALL when it does not fit, CP_INTERNAL_ERROR for an
 * attribute that is not key bytes. */
int SerializeTemplate(uint8_t* out, uint32_t* capacity, const CP_ATTRIBUTE* tmpl, uint32_t count);

/* Rebuilds a template from length bytes; the values point into in (nothing
 * copied). *length: in the bytes available, out the bytes consumed. An empty
 * input or a count of 0 gives no template (*tmpl null, *count 0) and CP_OK.
 * CP_INTERNAL_ERROR for a form that does not fit in the input,
 * CP_NOT_EQUAL for a padded length that does not match its value length,
 * CP_NO_MEMORY. The template is freed with FreeTemplate. */
int DeSerializeTemplate(const uint8_t* in, uint32_t* length, CP_ATTRIBUTE** tmpl, uint32_t* count);
void FreeTemplate(CP_ATTRIBUTE* tmpl);

/* The first attribute of type 4097 or 4098 with a value: CP_OK with its
 * value and length and *type 4098; CP_BAD_TEMPLATE when there is none. */
int template2key(const CP_ATTRIBUTE* tmpl, uint32_t count, const void** value, uint16_t* length, uint16_t* type);

/* Little-endian words at p: write one to four, read one to five. */
void Serialize1(uint8_t* p, uint32_t a);
void Serialize2(uint8_t* p, uint32_t a, uint32_t b);
void Serialize3(uint8_t* p, uint32_t a, uint32_t b, uint32_t c);
void Serialize4(uint8_t* p, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
void DeSerialize1(const uint8_t* p, uint32_t* a);
void DeSerialize2(const uint8_t* p, uint32_t* a, uint32_t* b);
void DeSerialize3(const uint8_t* p, uint32_t* a, uint32_t* b, uint32_t* c);
void DeSerialize4(const uint8_t* p, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d);
void DeSerialize5(const uint8_t* p, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d, uint32_t* e);

/* The 124-byte descriptor in its wire form, field by field. */
void cp_alg_info_encode(uint8_t* out, const CP_ALG_INFO* info);
void cp_alg_info_decode(CP_ALG_INFO* info, const uint8_t* in);

#ifdef __cplusplus
}
#endif

#endif
