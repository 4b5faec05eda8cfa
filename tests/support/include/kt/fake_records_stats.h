// The stand-in daemon's statistics records for "-s" and the ALG proxy
// records for "-algproxy", written byte by byte at the offsets the daemon's
// listeners and the packet module use (little-endian), so that the
// monitor's decoders are checked against the layout and not against
// themselves. Every field is zero unless a test sets it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cmdlink/stream.h"

namespace kt {
namespace rec {

// A record of size bytes whose fields are set at byte offsets.
class FixedRecord {
public:
    explicit FixedRecord(size_t size) : bytes_(size, '\0') {}
    FixedRecord& u16(size_t off, uint16_t v) { return put(off, v, 2); }
    FixedRecord& u32(size_t off, uint32_t v) { return put(off, v, 4); }
    FixedRecord& u64(size_t off, uint64_t v) { return put(off, v, 8); }
    const std::string& bytes() const { return bytes_; }
    // The record cut or padded with zeros to size bytes.
    std::string resized(size_t size) const {
        std::string b = bytes_;
        b.resize(size, '\0');
        return b;
    }

private:
    FixedRecord& put(size_t off, uint64_t v, size_t width) {
        for (size_t i = 0; i < width; ++i) bytes_.at(off + i) = static_cast<char>(v >> (8 * i) & 0xff);
        return *this;
    }
    std::string bytes_;
};

// Module 3 command 5: six u32, ESP, AH, IPComp SAs, bundles, two more.
struct IPsecCounts : FixedRecord {
    IPsecCounts() : FixedRecord(24) {}
    IPsecCounts& set(uint32_t esp, uint32_t ah, uint32_t ipcomp, uint32_t bundles) {
        u32(0, esp).u32(4, ah).u32(8, ipcomp).u32(12, bundles);
        return *this;
    }
};

// Module 4 command 4: alternative, main, dynamic and deleted filters.
struct FilterCounts : FixedRecord {
    FilterCounts() : FixedRecord(16) {}
    FilterCounts& set(uint32_t alt, uint32_t main, uint32_t dynamic, uint32_t deleted) {
        u32(0, alt).u32(4, main).u32(8, dynamic).u32(12, deleted);
        return *this;
    }
};

// Module 3 command 6: twenty u64 counters.
struct DispatcherStats : FixedRecord {
    enum Offset : size_t {
        SENT = 0,
        SENT_BYTES = 8,
        SENT_UNSECURED = 16,
        OUT_ERRORS = 24,
        OUT_DROPPED = 32,
        ENCAPSULATED = 40,
        OUT_FRAGS_CONSUMED = 48,
        OUT_FRAGS_CREATED = 56,
        DECREASE_MTU = 64,
        OUT_NOT_IN_HASH = 72,
        RECEIVED = 80,
        RECEIVED_BYTES = 88,
        RECEIVED_UNSECURED = 96,
        IN_ERRORS = 104,
        IN_DROPPED = 112,
        DECAPSULATED = 120,
        IN_FRAGS_CONSUMED = 128,
        IN_NOT_IN_HASH = 136,
        IN_AUTH_ERRORS = 144,
        IN_REPLAY_ERRORS = 152,
    };
    DispatcherStats() : FixedRecord(160) {}
};

// Module 2 command 5: 436 bytes of u32 counters.
struct IkeCounters : FixedRecord {
    enum Offset : size_t {
        V1_SAS_INIT = 8,
        V1_SAS_RESP = 12,
        V2_SAS_INIT = 16,
        V2_SAS_RESP = 20,
        V1_HALF_OPEN = 116,
        V2_HALF_OPEN = 120,
        V1_CREATED_INIT = 132,
        V1_CREATED_RESP = 136,
        V2_CREATED_INIT = 140,
        V2_CREATED_RESP = 144,
        V1_FAILED_INIT = 156,
        V1_FAILED_RESP = 160,
        V2_FAILED_INIT = 164,
        V2_FAILED_RESP = 168,
        EXCH_DONE = 172,    // + 8 * kind: initiated, then responded
        EXCH_FAILED = 260,  // + 8 * kind
        V1_DENIED = 352,
        V2_DENIED = 356,
        V1_BUNDLES = 364,
        V2_BUNDLES = 368,
        COOKIE_SENT = 372,
        COOKIE_REQUESTED = 376,
        RESUMED_INIT = 380,
        RESUMED_RESP = 384,
        REDIRECT_RECEIVED = 388,
        REDIRECT_SENT = 392,
        IKE_REKEY_INIT = 396,
        IKE_REKEY_RESP = 400,
        IPSEC_REKEY_INIT = 404,
        IPSEC_REKEY_RESP = 408,
        IKE_REKEY_COLLISIONS = 412,
        IPSEC_REKEY_COLLISIONS = 416,
        NONEXISTENT_REKEY_HOST = 420,
        NONEXISTENT_REKEY_PEER = 424,
        TEMP_REKEY_FAIL_HOST = 428,
        TEMP_REKEY_FAIL_PEER = 432,
    };
    IkeCounters() : FixedRecord(436) {}
    // The exchange counters of kind k (1 MM .. 10 INFO).
    IkeCounters& exchange(unsigned k, uint32_t doneInit, uint32_t failedInit, uint32_t doneResp, uint32_t failedResp) {
        u32(EXCH_DONE + 8 * k, doneInit).u32(EXCH_DONE + 8 * k + 4, doneResp);
        u32(EXCH_FAILED + 8 * k, failedInit).u32(EXCH_FAILED + 8 * k + 4, failedResp);
        return *this;
    }
};

// Module 19 command 4: nine u32 (single, active, passive: entered, left,
// count), then ten message blocks of 48 bytes (sent, then received:
// messages, bytes, errors).
struct ClusterStats : FixedRecord {
    enum Mode { SINGLE, ACTIVE, PASSIVE };
    enum Block { TOTAL, CREATE, UPDATE, DELETE, LIST, GET, UNKNOWN, CFG_SYNC, CFG_DELETE, CFG_CLEAR };
    ClusterStats() : FixedRecord(516) {}
    ClusterStats& mode(Mode m, uint32_t entered, uint32_t left, uint32_t count) {
        u32(12 * m, entered).u32(12 * m + 4, left).u32(12 * m + 8, count);
        return *this;
    }
    ClusterStats& sent(Block b, uint64_t messages, uint64_t bytes, uint64_t errors) {
        const size_t at = 36 + 48 * b;
        u64(at, messages).u64(at + 8, bytes).u64(at + 16, errors);
        return *this;
    }
    ClusterStats& received(Block b, uint64_t messages, uint64_t bytes, uint64_t errors) {
        const size_t at = 36 + 48 * b + 24;
        u64(at, messages).u64(at + 8, bytes).u64(at + 16, errors);
        return *this;
    }
};

// Module 4 command 5.
struct FilterCacheStats : FixedRecord {
    enum Offset : size_t {
        LINES_PER_TABLE = 0,   // u32
        ENTRIES_PER_LINE = 4,  // u32
        TABLES = 8,            // u16
        FIXED_BYTES = 10,      // u16
        BYTES_PER_LINE = 12,   // u16
        BYTES_PER_ENTRY = 14,  // u16
        VALIDITY_TAG = 16,
        ALLOCATED = 24,
        LIVE = 32,
        DEAD = 40,
        DEAD_REUSED = 48,
        LINE_REUSED = 56,
        FULL_LINES = 64,
        EMPTY_LINES = 72,
        COLLISIONS = 80,
    };
    FilterCacheStats() : FixedRecord(120) {}
    FilterCacheStats& geometry(uint16_t tables, uint32_t lines, uint32_t entries, uint16_t entryBytes,
                               uint16_t lineBytes, uint16_t fixedBytes) {
        u16(TABLES, tables).u32(LINES_PER_TABLE, lines).u32(ENTRIES_PER_LINE, entries);
        u16(BYTES_PER_ENTRY, entryBytes).u16(BYTES_PER_LINE, lineBytes).u16(FIXED_BYTES, fixedBytes);
        return *this;
    }
};

// Module 23 command 8: nine strings, a u32, the last log message, the
// started byte.
struct AlgProxyStatus {
    std::string version, buildDate, listenerPort, activeRequests, totalRequests, authSystem, sysLogLevel,
        consoleLogLevel, snmpLogLevel;
    uint32_t value = 0;
    std::string lastLogMessage;
    uint8_t started = 1;

    std::string bytes() const {
        std::string out;
        CommandStreamOut s(out);
        s << version << buildDate << listenerPort << activeRequests << totalRequests << authSystem << sysLogLevel
          << consoleLogLevel << snmpLogLevel << value << lastLogMessage << started;
        return out;
    }
};

// Module 23 command 7: the registered ids (the daemon sends no deleted ids).
inline std::string algProxyList(const std::vector<std::string>& ids) {
    std::string out;
    CommandStreamOut s(out);
    s << ids;
    return out;
}

// The payload of an item request: the id, then the record's revision.
inline std::string algProxyItemRequest(const std::string& id, uint32_t revision) {
    std::string out;
    CommandStreamOut s(out);
    s << id << revision;
    return out;
}

}  // namespace rec
}  // namespace kt
