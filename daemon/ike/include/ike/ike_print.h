// The text side of the codec: address and header text, and the value
// printers every payload print handler shares. All of them append to an
// IkeLogBuffer and append nothing at level 0.
#pragma once

#include <stdint.h>

#include "ike/ike_log.h"
#include "ike/ike_types.h"

// "%u.%u.%u.%u" of a host-order address; returns the length (out >= 16).
unsigned printIp(uint32_t address, char* out);
void printIp(uint32_t address, IkeLogBuffer& out);
// Remote end, the direction's two arrow characters, local end; returns the length (out >= 48).
unsigned printIpInfo(char* out, const IkeIpPort& local, const IkeIpPort& remote, IkeDirection direction);

// Upper-case hex of every byte (full), or the first 3 bytes, "..." and the
// last 3 when longer than 6.
void printHexBuffer(const uint8_t* data, uint32_t length, IkeLogBuffer& out, bool full);

// Value printers: data, length, buffer, options (ignored).
typedef void (*IkeValuePrinter)(const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t options);
void printDataAsHex(const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t options);
void printDataAsKeyID(const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t options);
void printDataAsText(const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t options);
void printDataAsPwd(const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t options);
void printDataAsDN(const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t options);
void printDataAsInt(const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t options);
void printDataAsIP(const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t options);
void printDataAsIPSubnet(const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t options);
void printDataAsIPRange(const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t options);
void printDataAsXauthType(const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t options);
void printDataAsXauthStatus(const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t options);
void printDataAsAttrList(const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t options);

// The bytes as text with newline and carriage return written as \n and \r.
void printEscapedText(const uint8_t* data, uint32_t length, IkeLogBuffer& out);
// 4 wire-order bytes as a dotted address.
void printIP4(const uint8_t* address, IkeLogBuffer& out);
// Eight upper-case hex groups; only a leading run of zero groups is compressed.
void printIP6(const uint8_t* address, IkeLogBuffer& out);
// Two consecutive addresses with the separator; with collapse the second is
// left out when it equals the first.
void print2IP4(const uint8_t* addresses, IkeLogBuffer& out, const char* separator, bool collapse);
void print2IP6(const uint8_t* addresses, IkeLogBuffer& out, const char* separator, bool collapse);
// 16 bytes as two 8-byte hex halves joined by "."; other lengths as full hex.
void printSPI(const uint8_t* spi, uint32_t length, IkeLogBuffer& out);
// A 32-bit SPI held in network order: 4 bytes for AH and ESP, 2 for IPComp.
void printSPI(uint32_t spi, uint32_t protocol, IkeLogBuffer& out);
// "{" hex "}" only when msgLevel is below the buffer's level.
void printPldDataAsHex(const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t msgLevel);
// A management-protocol item by its type: name, "[length]" and "=value".
void IkePrintPmpAttribute(const IkeDataPtr& item, IkeLogBuffer& out);
