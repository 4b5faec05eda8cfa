// SPI and CPI reservation sets: one ordered set and one lock per kind; the
// random draw happens outside the lock.
#include "sadb/sadb_spi.h"

#include <string.h>

#include <set>

#include "cp/cryptofront.h"
#include "ike/ike_neighbours.h"  // the declarations the host bindings call

namespace LPSADB {

// Reserves SPIs and CPIs that are unique within their kind and keeps each one until it is
// released. A draw takes bytes from spi_random_source, checks their value as a big-endian number,
// then copies them unchanged, so that the stored value is in network byte order. The set's insert
// decides whether the draw wins. Zero stands for failure: the generators return it and erase
// ignores it.
bool spi_random_default(void* buffer, uint32_t length) { return CP_getRandomValue(buffer, length) == CP_OK; }
// Both draw loops go through this pointer, so replacing it changes the source for SPIs and CPIs
// alike.
spi_random_source_t spi_random_source = spi_random_default;

namespace {

// Rejected numbers and collisions both use up an attempt, which bounds the loop when a set is
// crowded.
constexpr int kAttempts = 100;
// CPIs below 256 are the well-known ones, those above 61439 are reserved.
constexpr uint32_t kCpiFirst = 256, kCpiLast = 61439;

struct spi_set_t {
    basekit::ObjectLevelLockable lock;
    std::set<uint32_t> values;

    // Test and reservation are one step under the lock: of two threads drawing the same value,
    // only one gets true.
    bool insert(uint32_t v) {
        basekit::ObjectLevelLockable::Lock guard(lock);
        return values.insert(v).second;
    }
    void erase(uint32_t v) {
        if (v == 0) return;
        basekit::ObjectLevelLockable::Lock guard(lock);
        values.erase(v);
    }
    bool contains(uint32_t v) {
        basekit::ObjectLevelLockable::Lock guard(lock);
        return values.count(v) != 0;
    }
    void clear() {
        basekit::ObjectLevelLockable::Lock guard(lock);
        values.clear();
    }
};

// Never destroyed: pairs still in the storage at exit release their SPIs
// from the storage's own destructor, which may run after these would.
spi_set_t& esp_set() {
    static spi_set_t* s = new spi_set_t;
    return *s;
}
spi_set_t& ah_set() {
    static spi_set_t* s = new spi_set_t;
    return *s;
}
spi_set_t& cpi_set() {
    static spi_set_t* s = new spi_set_t;
    return *s;
}

// Bytes 0, 0, 3, 1 read as 769 and are accepted; 0, 0, 0, 200 read as 200 and are drawn again,
// since SPIs below 256 are reserved.
uint32_t draw_spi(spi_set_t& set) {
    for (int i = 0; i < kAttempts; ++i) {
        uint8_t b[4];
        if (!spi_random_source(b, sizeof b)) return 0;
        const uint32_t number = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
        if (number < 256) continue;
        uint32_t stored;
        memcpy(&stored, b, sizeof stored);
        if (set.insert(stored)) return stored;
    }
    return 0;
}

}  // namespace

uint32_t generateNewSPI_ESP() { return draw_spi(esp_set()); }
uint32_t generateNewSPI_AH() { return draw_spi(ah_set()); }

uint16_t generateNewSPI_PCP() {
    for (int i = 0; i < kAttempts; ++i) {
        uint8_t b[2];
        if (!spi_random_source(b, sizeof b)) return 0;
        const uint32_t number = (uint32_t)b[0] << 8 | b[1];
        // The range is checked on the host-order number, not on the stored form, whose bytes are
        // swapped on a little-endian machine.
        if (number < kCpiFirst || number > kCpiLast) continue;
        uint16_t stored;
        memcpy(&stored, b, sizeof stored);
        if (cpi_set().insert(stored)) return stored;
    }
    return 0;
}

void deleteSPI_ESP(uint32_t spi) { esp_set().erase(spi); }
void deleteSPI_AH(uint32_t spi) { ah_set().erase(spi); }
void deleteCPI(uint16_t cpi) { cpi_set().erase(cpi); }

// Takes IP protocol numbers (50 for ESP, 51 for AH), unlike sadbReserveSPI and sadbReleaseSPI,
// which take 0, 1 and 2.
bool findSPI(uint8_t protocol, uint32_t spi) {
    if (protocol == 50) return esp_set().contains(spi);
    if (protocol == 51) return ah_set().contains(spi);
    return false;
}

bool findCPI(uint16_t cpi) { return cpi_set().contains(cpi); }

// Each set is emptied under its own lock, so the three are not cleared as one step.
void clearSPI_LISTS() {
    ah_set().clear();
    esp_set().clear();
    cpi_set().clear();
}

// Any protocol other than 50 and 51 gets the CPI lock.
basekit::ObjectLevelLockable& spi_set_lock(uint8_t protocol) {
    return protocol == 50 ? esp_set().lock : protocol == 51 ? ah_set().lock : cpi_set().lock;
}

uint32_t sadbReserveSPI(unsigned protocol) {
    switch (protocol) {
        case 0: return generateNewSPI_AH();
        case 1: return generateNewSPI_ESP();
        case 2: return generateNewSPI_PCP();
        default: return 0;
    }
}

void sadbReleaseSPI(unsigned protocol, uint32_t spi) {
    switch (protocol) {
        case 0: deleteSPI_AH(spi); break;
        case 1: deleteSPI_ESP(spi); break;
        // CPIs are reserved as 16-bit values and widened on return, so the narrowing here restores
        // the same key.
        case 2: deleteCPI((uint16_t)spi); break;
        default: break;
    }
}

}  // namespace LPSADB
