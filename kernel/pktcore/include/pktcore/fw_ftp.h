/* FTP text helpers of the tracking procedures: the PORT command, the PASV
 * command and its 227 reply, and the address-and-port text h1,h2,h3,h4,p1,p2
 * they carry. */
#ifndef PKTCORE_FW_FTP_H
#define PKTCORE_FW_FTP_H

#include <stdint.h>

#include "pktcore/fwrun.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Six numbers of at most 255 separated by commas: the address h1.h2.h3.h4
 * and the port p1 * 256 + p2. scan_ftp_port wants CR LF right after them,
 * scan_ftp_port_z the end of the text, scan_ftp_pasv_reply looks for the
 * first '(' and wants ')' right after them. Each returns the position after
 * what it read (and *addr_end after the address part), or none. */
const char* scan_ftp_port(const char* s, uint32_t* addr, uint16_t* port, const char** addr_end);
const char* scan_ftp_port_z(const char* s, uint32_t* addr, uint16_t* port, const char** addr_end);
const char* scan_ftp_pasv_reply(const char* s, uint32_t* addr, uint16_t* port, const char** addr_end);
/* The length of the address written as "%d,%d,%d,%d". */
uint32_t ftp_addr_len(uint32_t addr);

/* The payload of the packet's TCP segment: at least min bytes, up to max
 * copied into buf and ended with a NUL (buf holds max + 1). */
/* The text after "PORT " of a payload of at least 16 bytes (30 taken), or none. */
const char* _check_ftp_port(fw_run_ctx_t* ctx, uint32_t ihl, uint32_t thl, uint32_t len, char buf[31]);
/* Whether the payload (at least 6 bytes) begins "PASV" CR LF. */
int check_ftp_pasv(fw_run_ctx_t* ctx, uint32_t ihl, uint32_t thl, uint32_t len);
/* The text after "227 " of a payload of at least 17 bytes (74 taken), or none. */
const char* _check_ftp_pasv_reply(fw_run_ctx_t* ctx, uint32_t ihl, uint32_t thl, uint32_t len, char buf[75]);

#ifdef __cplusplus
}
#endif

#endif
