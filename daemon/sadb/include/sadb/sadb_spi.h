// Inbound SPI and IPcomp CPI reservation. SPIs and CPIs are held as their
// bytes appear in the packet (network order in memory); a reserved value
// stays reserved until it is released or its SA pair is destroyed.
#pragma once

#include <stdint.h>

#include "basekit/locks.h"

namespace LPSADB {

typedef uint32_t spi_esp_t;
typedef uint32_t spi_ah_t;

// Where fresh SPIs and CPIs come from: fills the buffer and returns true, or
// false when the source failed. The crypto provider's secure generator by
// default; tests put their own bytes in.
typedef bool (*spi_random_source_t)(void* buffer, uint32_t length);
extern spi_random_source_t spi_random_source;
[[nodiscard]] bool spi_random_default(void* buffer, uint32_t length);

// A fresh reserved SPI, or 0 when none was found in 100 draws or the random
// source failed. Draws below 256 (read big-endian) are refused.
uint32_t generateNewSPI_ESP();
uint32_t generateNewSPI_AH();
// A fresh reserved CPI in 256..61439 (read big-endian), in network order;
// 0 as for SPIs. A fresh CPI never equals one in use.
uint16_t generateNewSPI_PCP();

// Releases a reservation; 0 and values not reserved change nothing.
void deleteSPI_ESP(uint32_t spi);
void deleteSPI_AH(uint32_t spi);
void deleteCPI(uint16_t cpi);

// Whether the SPI is reserved, for 50 (ESP) and 51 (AH); false otherwise.
[[nodiscard]] bool findSPI(uint8_t protocol, uint32_t spi);
// Whether the CPI is reserved.
[[nodiscard]] bool findCPI(uint16_t cpi);
// Empties the ESP, AH and CPI sets.
void clearSPI_LISTS();

// The lock of one set (50 ESP, 51 AH, 108 CPIs), for tests that hold it.
basekit::ObjectLevelLockable& spi_set_lock(uint8_t protocol);

// The engine's protocol numbers 0 AH, 1 ESP, 2 IPcomp (the CPI widened).
uint32_t sadbReserveSPI(unsigned protocol);
void sadbReleaseSPI(unsigned protocol, uint32_t spi);

}  // namespace LPSADB
