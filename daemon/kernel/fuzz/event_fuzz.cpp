// Events as the module delivers them (link word, payload) through the
// dispatch and every handler (the packet-event log's decoders among them),
// and the dynamic-filter record reader.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "journal/elog.h"
#include "journal/log_queue.h"
#include "kernel/kapi_listener.h"
#include "kernel/kern_events.h"
#include "kernel/kern_receivers.h"

namespace {

// Volatile, so the compiler can't drop the reads that feed it. The sum itself means nothing and
// may wrap; the point is that each byte added was really loaded, which lets a memory checker see a
// bad pointer or length.
volatile uint32_t g_sink;
// Reads n bytes one at a time. With n of 0 the pointer is not dereferenced, so an empty list may
// come with a null one.
void touch(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; i++) g_sink += b[i];
}
// n counts entries, not bytes: three entries read 3 * sizeof(_spi_with_proto) bytes.
void touchList(const _spi_with_proto* l, uint32_t n) { touch(l, sizeof *l * n); }
// Trusts the block's own count, so a count larger than the ranges really stored shows up here as a
// read past them. The block pointer must not be null.
void touchBlock(const kern_sel_block_t* b) { touch(b->ranges, sizeof(kern_sel_range_t) * b->count); }

int noTimer(service_timer_t*) { return 1; }
// Nothing is written out, but the finished text is read over its stated length, so a log message
// with a wrong length is noticed too.
void noWrite(log_msg_bits, uint32_t, const char*, unsigned, const char* text, unsigned length) { touch(text, length); }
void noFlush() {}

// Takes the place of kapi_app_messages_lost as the channel's lost-events callback.
void lost(app_wrap_channel_t*, uint32_t count) { g_sink += count; }

// Builds the channel on the first call and returns the same one afterwards, so whatever the
// handlers keep in it carries over from one input to the next. No device is opened: only the
// export list and the callback are filled.
app_wrap_channel_t* channel() {
    static app_wrap_channel_t ch = [] {
        app_wrap_channel_t c{};
        c.lost_events = lost;
        c.app_wrap_procs[0] = {"dropped_count_wrapper", 0, APP_WRAP_HANDLER(dropped_count_wrapper)};
        c.app_wrap = {"app_wrap", 1, nullptr};
        return c;
    }();
    static bool ready = false;
    if (!ready) {
        // Set on the finished static object and not inside the lambda: there it would hold the
        // address of the local c, which need not be where the channel ends up.
        ch.app_wrap.procs = ch.app_wrap_procs;
        // The order fixes the module ids, since an id is the position among the exports: app_wrap
        // gets 0, sa_app_module 1, and so on up to pcap_wrap_module at 5. Reordering changes which
        // handler a saved input reaches.
        for (const exported_module_t* m : {static_cast<const exported_module_t*>(&ch.app_wrap), &sa_app_module,
                                           &fwrap_module, &disp_in_log_module, &disp_out_log_module, &pcap_wrap_module})
            exported_modules_add(&ch.exported, m, nullptr);
        // Static because the queue is handed a pointer, which must not dangle once this function
        // returns.
        static log_queue_callbacks_t callbacks = {noTimer, noTimer, noWrite, noFlush};
        log_queue_init(&callbacks);
        log_system_init(elog::formats_table_eng(), 3, nullptr);
        ready = true;
    }
    return &ch;
}

}  // namespace

// Uses the input twice: as one event, then from its first byte again as a dynamic-filter record.
// Inputs under 4 bytes can't hold a link word and go to the record reader only.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    app_wrap_channel_t* ch = channel();
    if (size >= 4) {
        // A copy of exactly the event, so that a read past it is caught.
        uint8_t* copy = new uint8_t[size];
        memcpy(copy, data, size);
        // Bytes 0 to 3, little-endian, are the link word and the rest is the payload: a 10-byte
        // input gives 6 payload bytes, a 4-byte one an empty payload.
        kapi_event_t ev = {ki_load_le32(copy), copy + 4, static_cast<uint32_t>(size - 4)};
        kapi_app_dispatch_event(ch, &ev);
        // Freed right after the dispatch, so a handler that kept a pointer into the payload is
        // caught when it is used later.
        delete[] copy;
    }
    const uint8_t* cur = data;
    kern_dfilter_info_t r;
    // The record is read only after a successful import; r has no initial value before that.
    if (import_dfilter_info(&cur, data + size, &r)) touch(&r, sizeof r);
    return 0;
}

namespace {

// The receivers: they only read what they are given.
void LPSADB_sa_start_dpd(uint64_t ref) { g_sink += static_cast<uint32_t>(ref); }
void LPSADB_sa_stop_dpd() {}
void LPSADB_sa_esp_udp_peer_changed(uint64_t ref, uint32_t a, uint16_t p) {
    g_sink += static_cast<uint32_t>(ref) + a + p;
}
void LPSADB_ike_sa_ref_updated() {}
// Soft expiry passes one count for both lists, so each must hold n entries; the hard form below
// has a count for each.
#define SOFT(name)                                                                                                    \
    void name(uint64_t, const _spi_with_proto* in, const _spi_with_proto* out, uint32_t n, const kern_sel_block_t* s, \
              uint32_t) {                                                                                             \
        touchList(in, n);                                                                                             \
        touchList(out, n);                                                                                            \
        touchBlock(s);                                                                                                \
    }
SOFT(LPSADB_sa_soft_trf_expired)
SOFT(LPSADB_sa_soft_seq_number_overflow)
SOFT(LPSADB_sa_soft_lifetime_expired)
#define HARD(name)                                                                                                \
    void name(uint64_t, uint32_t, uint16_t, const _spi_with_proto* in, uint32_t n_in, const _spi_with_proto* out, \
              uint32_t n_out) {                                                                                   \
        touchList(in, n_in);                                                                                      \
        touchList(out, n_out);                                                                                    \
    }
HARD(LPSADB_sa_hard_trf_expired)
HARD(LPSADB_sa_hard_lifetime_expired)
HARD(LPSADB_sa_seq_overflow)
void LPSADB_sa_destroyed_wrapper(const _destroyed_sa_info* info) { touch(info, sizeof *info); }
void LPSADB_IkeNotifyType_INVALID_SPI(uint32_t, uint16_t, uint32_t, uint16_t, uint8_t p, uint32_t spi) {
    g_sink += p + spi;
}
void LPSADB_ha_del_sa_pkt(uint64_t, uint32_t, uint16_t, uint8_t p, uint32_t spi) { g_sink += p + spi; }
void LPSADB_ha_del_sa_expired() {}
void filtwcb_sfilt_bundle_request(uint32_t a, uint32_t b, const kern_sel_range_t* r) { g_sink += a + b + r->key_to; }
void filtwcb_static_filter_destroyed(uint32_t a) { g_sink += a; }
void filtwcb_eth_filter_destroyed(uint32_t a, uint32_t b) { g_sink += a + b; }
void filtwcb_dfilt_bundle_request() {}
bool filtwcb_dynamic_filter_created(const kern_dfilter_info_t* r) {
    touch(r, sizeof *r);
    return true;  // a refusal would call the module, which is not here
}
void filtwcb_dynamic_filter_expired(uint32_t a, uint32_t b) { g_sink += a + b; }
// The interfaces manager's names: position 3 is named, others are not.
int print_logical_itf_name(char* buffer, size_t size, unsigned position) {
    // Position 3 gives "lan:", any other just ":". The return value is snprintf's: the full length
    // without the NUL, even when the buffer cut the text short.
    return snprintf(buffer, size, "%s:", position == 3 ? "lan" : "");
}

}  // namespace

// The value is never the point: its initialiser runs before the first input and enters the
// functions above in the receiver table the handlers call through.
const bool g_kernReceivers = [] {
    KernReceiverOps& table = kernReceiverTable();
    KERN_RECEIVERS(KERN_SET_RECEIVER, table)
    return true;
}();
