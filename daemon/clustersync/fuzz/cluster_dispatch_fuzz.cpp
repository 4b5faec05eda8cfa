// Received inner datagrams from arbitrary bytes through the library's
// receiver: the kind, the listener head and header size, the field list as a
// listener parses it and as the log describes it. The input is a flags byte
// (bit 0: VERBOSE_MODE_ON, bits 1-2: the event log's level, bit 3: the
// listener refuses what parses) and then the datagram. Listeners hold ids 1
// to 3 and read their fields as the daemon's do: by tag, value by value;
// whatever they are handed must lie inside the datagram.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "clustersync/hamulticast.h"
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

void setUp() {
    static bool ready = false;
    if (ready) return;
    static log_queue_callbacks_t callbacks = {noTimer, noTimer, noWrite, noFlush};
    log_queue_init(&callbacks);
    log_system_init(elog::formats_table_eng(), 3, nullptr);
    for (HA::MessageId id : {HA::MID_IKE_CFG_ADD, HA::MID_IKE_CFG_DEL, HA::MID_IKE_CFG_CLEAR})
        HA::AddMessageListener(id, &g_listener);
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
    // A copy of exactly the datagram, so that a read past it is caught.
    std::vector<uint8_t> datagram(data + 1, data + size);
    HA::g_multicastReceiver.received(datagram.data(), static_cast<uint32_t>(datagram.size()));
    return 0;
}
