/* Status values of the ESP, AH and IPComp transforms beside their verdicts
 * (pktcore/pmodule.h): the reason of a failure or of a notice. */
#ifndef PKTCORE_IPSEC_STATUS_H
#define PKTCORE_IPSEC_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

/* ESP encapsulation. */
enum {
    ESP_ENC_SEQ_SOFT = 1,      /* verdict 11: the sequence number crossed its soft threshold (sent) */
    ESP_ENC_SEQ_EXHAUSTED = 2, /* verdict 10 */
    ESP_ENC_NO_BUFFER = 3,     /* verdict 1: the buffer could not be made writable or grown */
    ESP_ENC_HARD_LIMIT = 4,    /* verdict 2: hard byte limit or the cipher's packet limit */
    ESP_ENC_CIPHER = 6,        /* verdict 4 */
    ESP_ENC_INTEGRITY = 7      /* verdict 4 */
};

/* ESP decapsulation (a replay gives verdict 6 with the packet's number and
 * the window's top in the status block). */
enum {
    ESP_DEC_MALFORMED = 1,  /* verdict 5: too short, or the pad length points before the payload */
    ESP_DEC_NO_BUFFER = 2,  /* verdict 1: the buffer could not be made linear and writable */
    ESP_DEC_HARD_LIMIT = 3, /* verdict 2 */
    ESP_DEC_INTEGRITY = 5,  /* verdict 4 */
    ESP_DEC_CIPHER = 6,     /* verdict 4 */
    ESP_DEC_ICV = 7,        /* verdict 7 */
    ESP_DEC_WEAK_KEY = 8,   /* verdict 8 */
    ESP_DEC_PADDING = 9     /* verdict 5: padding bytes are not 1, 2, 3, ... */
};

/* AH encapsulation. */
enum {
    AH_ENC_SEQ_SOFT = 1,      /* verdict 11 */
    AH_ENC_SEQ_EXHAUSTED = 2, /* verdict 10 */
    AH_ENC_NO_BUFFER = 3,     /* verdict 1 */
    AH_ENC_HARD_LIMIT = 4,    /* verdict 2 */
    AH_BAD_OPTION = 101,      /* verdict 4: malformed IPv4 option (both directions) */
    AH_INTEGRITY = 103        /* verdict 4 (both directions) */
};

/* AH decapsulation. */
enum {
    AH_DEC_SHORT = 1,      /* verdict 5: shorter than IP header + 12 + ICV */
    AH_DEC_LENGTH = 2,     /* verdict 9: the payload length field does not give 12 + ICV */
    AH_DEC_NO_BUFFER = 4,  /* verdict 1: the packet could not be made writable or grown */
    AH_DEC_HARD_LIMIT = 5, /* verdict 2 */
    AH_DEC_ICV = 8,        /* verdict 7 */
    AH_DEC_WEAK_KEY = 9    /* verdict 8 */
};

/* IPComp compression. */
enum {
    PCP_ENC_RESTART = 1,       /* verdict 4: the compressor could not be restarted */
    PCP_ENC_NO_MEMORY = 2,     /* verdict 1 */
    PCP_ENC_NOT_COMPRESSED = 3 /* verdict 0: sent unchanged (3 bytes or less, compressor failure, no gain) */
};

/* IPComp decompression. */
enum {
    PCP_DEC_SHORT = 1,    /* verdict 5: payload of 3 bytes or less */
    PCP_DEC_RESTART = 2,  /* verdict 4 */
    PCP_DEC_FAILED = 3,   /* verdict 1: failed, not longer, or beyond 65535 bytes */
    PCP_DEC_NO_MEMORY = 4 /* verdict 1 */
};

#ifdef __cplusplus
}
#endif

#endif
