// Received inner datagrams from arbitrary bytes through the library's
// receiver: the kind, the listener head and header size, the field list as a
// listener parses it and as the log describes it, and the IKE SA kinds as
// the replication checks them and hands them to the engine. The input is a
// flags byte (bit 0: VERBOSE_MODE_ON, bits 1-2: the event log's level, bit
// 3: the listener refuses what parses, bit 4: the engine knows no SA of an
// update) and then the datagram. Listeners hold ids 1 to 3 and read their
// fields as the daemon's do: by tag, value by value; the engine reads every
// field of a record it is given and compares it with the record's own
// fields. Whatever either is handed must lie inside the datagram.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "clustersync/clustersync.h"
#include "clustersync/hamulticast.h"
#include "ike/ike_interface.h"
#include "null_engine.h"
#include "ike/ike_storage.h"
#include "journal/elog.h"
#include "journal/log_catalogue.h"
#include "journal/log_queue.h"
#include "settingstore/server.h"

namespace {

volatile uint32_t g_sink;
void touch(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) g_sink += p[i];
}

int noTimer(service_timer_t*) { return 1; }
void noWrite(log_msg_bits, uint32_t, const char*, unsigned, const char* text, unsigned length) {
    touch(reinterpret_cast<const uint8_t*>(text), length);
}
void noFlush() {}

// Parses the fields as the daemon's listeners do and reads every value.
class FuzzListener : public HA::IMessageListener {
public:
    bool ProcessMessage(HA::MessageError& error, const HA::MessageHead& head, const uint8_t* body,
                        uint32_t length) override {
        if (head.size > length) abort();  // the dispatch hands over only a header that fits
        touch(body, length);
        HA::MessageFields fields;
        if (!HA::MessageFieldsParse(fields, error, body + head.size, length - head.size)) return false;
        for (unsigned tag = 0; tag <= UINT8_MAX; ++tag) {
            const HA::MessageField* field = fields.find(static_cast<uint8_t>(tag));
            if (field == nullptr) continue;
            if (field->value < body || field->value + field->length > body + length) abort();
            // Read in pieces of the tag's choosing, past the end at last.
            HA::MessageFieldStreamIn in(*field, error);
            uint8_t piece[8];
            const uint32_t step = tag % sizeof piece + 1;
            while (in.readBytes(piece, step)) touch(piece, step);
            if (in.left() >= step) abort();
            error = {};
        }
        if (!refuse) return true;
        error.code = HA::MERR_FIELD_MISSING;
        error.tag = 1;
        error.size32 = length;
        error.name = "fuzzed";
        return false;
    }
    void ProcessGetAllStates() override {}
    bool refuse = false;
};

FuzzListener g_listener;

// The datagram being received, for the engine's checks.
const uint8_t* g_datagram = nullptr;
uint32_t g_length = 0;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint16_t host16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The engine: reads each counted field of the record it is given (the
// first of each tag, walked here from the datagram's own bytes) through the
// reader, which must answer with the same length and bytes.
class FuzzEngine : public NullIkeEngine {
public:
    int IkeImportIkeSa(const uint64_t& ref, IkeSaStorageImport& storage) override {
        readAll(ref, storage);
        return IKE_HA_OK;
    }
    int IkeUpdateIkeSa(const uint64_t& ref, IkeSaStorageImport& storage) override {
        readAll(ref, storage);
        return unknownSa ? IKE_HA_NO_SA : IKE_HA_OK;
    }
    int IkeDestroyIkeSa(const uint64_t& ref) override {
        g_sink += static_cast<uint32_t>(ref);
        return IKE_HA_OK;
    }
    int IkeExportIkeSa(const uint64_t& ref) override {
        g_sink += static_cast<uint32_t>(ref);
        return IKE_HA_NO_SA;
    }

    bool unknownSa = false;

private:
    // The record's layout: a 20-byte head with the field count (host order)
    // at offset 12, then fields of a big-endian tag and length.
    static constexpr uint32_t kHead = 20, kCountAt = 12, kFieldHead = 4;

    void readAll(const uint64_t& ref, IkeSaStorageImport& storage) {
        g_sink += static_cast<uint32_t>(ref);
        if (g_length < kHead) abort();  // a record shorter than its head reached the engine
        const uint32_t count = host16(g_datagram + kCountAt);
        bool seen[UINT16_MAX + 1] = {};
        uint32_t at = kHead;
        for (uint32_t i = 0; i < count; ++i) {
            if (g_length - at < kFieldHead) abort();  // a cut record reached the engine
            const uint16_t tag = be16(g_datagram + at), size = be16(g_datagram + at + 2);
            at += kFieldHead;
            if (g_length - at < size) abort();
            if (!seen[tag]) {
                seen[tag] = true;
                check(storage, tag, size, g_datagram + at);
            }
            at += size;
        }
        // A tag that is not there.
        for (unsigned tag = 0; tag <= UINT16_MAX; tag += 257) {
            if (seen[tag]) continue;
            uint32_t length = 1;
            if (storage.getSize(static_cast<uint16_t>(tag)) != 0 ||
                storage.getData(static_cast<uint16_t>(tag), length) != nullptr || length != 0)
                abort();
            uint64_t value = 0;
            uint32_t error = 0;
            if (storage.getUint(static_cast<uint16_t>(tag), value, error)) abort();
        }
    }

    template <typename T>
    static void checkUint(IkeSaStorageImport& storage, uint16_t tag, uint16_t size, const uint8_t* value) {
        T got = 0;
        uint32_t error = 0;
        if (!storage.getUint(tag, got, error)) abort();  // present: always true
        if (size == sizeof(T)) {
            T want;
            memcpy(&want, value, sizeof want);
            if (got != want || error != 0) abort();
        } else if (got != 0 || error != tag) {
            abort();  // another size: the tag reported, the value untouched
        }
    }

    static void check(IkeSaStorageImport& storage, uint16_t tag, uint16_t size, const uint8_t* value) {
        if (storage.getSize(tag) != size) abort();
        uint32_t length = 0;
        const uint8_t* data = storage.getData(tag, length);
        if (length != size || (size != 0 && data != value)) abort();
        checkUint<uint8_t>(storage, tag, size, value);
        checkUint<uint16_t>(storage, tag, size, value);
        checkUint<uint32_t>(storage, tag, size, value);
        checkUint<uint64_t>(storage, tag, size, value);
    }
};

FuzzEngine g_engine;

void setUp() {
    static bool ready = false;
    if (ready) return;
    static log_queue_callbacks_t callbacks = {noTimer, noTimer, noWrite, noFlush};
    log_queue_init(&callbacks);
    log_system_init(elog::formats_table_eng(), 3, nullptr);
    for (HA::MessageId id : {HA::MID_IKE_CFG_ADD, HA::MID_IKE_CFG_DEL, HA::MID_IKE_CFG_CLEAR})
        HA::AddMessageListener(id, &g_listener);
    // A single node (the HA group disabled) with the engine: the transport
    // stays stopped, so a request the receiving side sends goes nowhere.
    (void)HA::init(nullptr, &g_engine, nullptr);  // always true
    ready = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setUp();
    if (size < 1 || size - 1 > HA::HA_MAX_DATAGRAM) return 0;  // the receive room is that large
    const uint8_t flags = data[0];
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue((flags & 1) != 0);
    set_system_log_level((flags >> 1) & 3);
    g_listener.refuse = (flags & 8) != 0;
    g_engine.unknownSa = (flags & 16) != 0;
    // A copy of exactly the datagram, so that a read past it is caught.
    std::vector<uint8_t> datagram(data + 1, data + size);
    g_datagram = datagram.data();
    g_length = static_cast<uint32_t>(datagram.size());
    HA::g_multicastReceiver.received(datagram.data(), g_length);
    return 0;
}
