// The daemon's end of the packet module's device: a writer descriptor for
// procedure calls and a reader bound to it for the module's events.
#pragma once

#include <stdint.h>

#include "frame/mrv_status.h"

// The device as the module host serves it (under $TOLVANE_ROOT when set).
extern const char kapi_dev[];

// A call block: u32 link word (answer length on return), u32 input length
// (first answer word on return), u32 output capacity c, then c bytes. The
// answer may use c + 8 bytes from offset 4.
enum : uint32_t { KAPI_ASK_HEAD_SIZE = 12, KAPI_SMALL_ASK_SIZE = 412, KAPI_SMALL_ASK_CAPACITY = 400 };

// The reader's event buffer: replaced, never shrunk, when an event is larger.
struct kapi_event_buf_t {
    uint32_t capacity;  // bytes one read may deliver
    uint32_t length;    // bytes delivered, or the size the module reported
    uint8_t data[1];    // capacity bytes
};
enum : uint32_t { KAPI_FIRST_EVENT_CAPACITY = 65540 };

// One event as read: the daemon procedure's link word and its payload (in the buffer).
struct kapi_event_t {
    uint32_t word;
    const uint8_t* payload;
    uint32_t length;
};

struct app_wrap_channel_t;

// Opens the writer: close-on-exec, the module's build checked, registered as a
// writer channel. False with status 50, 52, 60 or 61; nothing stays open then.
[[nodiscard]] bool kapi_app_open_writer(int* writer, MRV_STATUS* status);
// Opens the writer and then the reader attached to it, storing both in the
// channel. False with the status of the failing step; nothing stays open.
[[nodiscard]] bool kapi_app_open(app_wrap_channel_t* channel, MRV_STATUS* status);
void kapi_app_close_writer(int writer);
// Closes the writer, runs the reader stop (it waits for the reader thread,
// whose read ends once the writer is closed), then closes the reader.
void kapi_app_close(int reader, int writer, void (*reader_stop)(void*), void* arg);

// One procedure call; true when the module ran it (the caller checks the answer length).
[[nodiscard]] bool kapi_app_writer_ask_kernel(int writer, uint8_t* block);
[[nodiscard]] bool kapi_app_ask_kernel(int reader, int writer, uint8_t* block);
// Calls sent together (at most KDEV_MAX_BATCH) and answered in order, each
// as kapi_app_writer_ask_kernel would: ran[i] for blocks[i]. A call whose bit
// is set in after (bit i for blocks[i]) runs only when every call before it ran.
void kapi_app_writer_ask_kernel_many(int writer, uint8_t* const* blocks, bool* ran, unsigned n, uint32_t after = 0);

// The length a failed read reports when the module cannot be asked for the
// size of its next event either.
constexpr uint32_t KAPI_DEVICE_GONE = 0xFFFFFFFFu;

// One read into the buffer whose length word is given (the data follows the
// length word). True with the bytes read in *length; false with the size the
// module reported for its next event, or KAPI_DEVICE_GONE when it reports nothing.
[[nodiscard]] bool kapi_app_get_msg_from_kernel(int reader, int writer, uint32_t* length);

// Reads one event, growing *buffer to an event's exact size when it does not
// fit. 2: an event in *event; 1: the channel has ended; 0: a failed read.
[[nodiscard]] int kapi_app_read_kernel_msg(app_wrap_channel_t* channel, kapi_event_buf_t** buffer, kapi_event_t* event);

// A buffer of the given capacity, or none.
kapi_event_buf_t* kapi_event_buf_alloc(uint32_t capacity);
void kapi_event_buf_free(kapi_event_buf_t* buffer);
