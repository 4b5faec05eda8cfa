// Procedure modules on the daemon's side of the device: the one channel
// record, importing (linking) the module's procedure modules by name,
// exporting the daemon's own and calling a linked procedure.
#pragma once

#include <stdint.h>

#include "frame/mrv_status.h"
#include "kernel/kapi_app.h"
#include "pktcore/mod_serial.h"

struct kapi_listener_t;

// A daemon procedure the module's events reach: the payload after the link
// word. True when the payload was accepted (the dispatcher ignores it).
typedef bool (*app_wrap_handler_fn)(app_wrap_channel_t* channel, const uint8_t* payload, uint32_t length);
#define APP_WRAP_HANDLER(fn) (reinterpret_cast<mrv_proc_fn>(static_cast<app_wrap_handler_fn>(fn)))

typedef void (*app_wrap_lost_events_fn)(app_wrap_channel_t* channel, uint32_t count);

struct app_wrap_channel_t {
    int reader;
    int writer;
    kapi_listener_t* listener;     // the reader thread, or none
    imported_mod_info_t* fetched;  // kernel descriptions fetched, newest first
    linked_modules_t links;        // one link table per linked required module
    exported_modules_t exported;   // position = module id given at export
    app_wrap_lost_events_fn lost_events;
    required_proc_info_t kern_wrap_procs[1];
    required_module_t kern_wrap;
    exported_proc_info_t app_wrap_procs[1];
    exported_module_t app_wrap;
};

extern app_wrap_channel_t _app_wrap_channel;

// Opens the device pair, links kern_wrap and, with a lost-events callback,
// exports app_wrap (module id 0). False on failure: the device status when
// the pair could not be opened, otherwise *status untouched.
[[nodiscard]] bool app_wrap_open(app_wrap_channel_t* channel, app_wrap_lost_events_fn lost_events, MRV_STATUS* status);
// Links a kernel module: its description is fetched once per channel (names
// of 256 bytes or more are refused unsent). False leaves the index unlinked.
[[nodiscard]] bool app_wrap_import_module(app_wrap_channel_t* channel, required_module_t* module);
// Offers a daemon module; its module id is its position among the exports
// (kept even when the module refuses it).
[[nodiscard]] bool app_wrap_export_module(app_wrap_channel_t* channel, const exported_module_t* module);
// Writes the link word of the linked module's procedure column into the
// block and makes the call over the writer.
[[nodiscard]] bool app_wrap_ask_kernel(app_wrap_channel_t* channel, const required_module_t* module, uint32_t column,
                                       uint8_t* block);
// One call of a batch across modules; with after it runs only when every
// call before it in the batch ran.
struct app_wrap_ask_t {
    const required_module_t* module;
    uint32_t column;
    uint8_t* block;
    bool after;
};
// Calls of linked modules' procedures sent together (at most KDEV_MAX_BATCH)
// and answered in order: ran[i] for asks[i]. A call whose module is not
// linked does not run, and counts as one that did not run for those after it.
void app_wrap_ask_kernel_batch(app_wrap_channel_t* channel, const app_wrap_ask_t* asks, bool* ran, unsigned n);
// Announces this channel as the daemon's: the module posts its events here from now on.
[[nodiscard]] bool app_wrap_daemon_initialized(app_wrap_channel_t* channel);
// Starts the reader thread; false when it could not be made.
[[nodiscard]] bool app_wrap_spawn_listener(app_wrap_channel_t* channel);
// What starts it (kapi_app_listener_create); tests make it fail.
extern kapi_listener_t* (*app_wrap_listener_factory)(app_wrap_channel_t* channel);
// Frees the links and descriptions, closes the pair (stopping the reader
// thread between writer and reader) and frees the export list.
void app_wrap_close(app_wrap_channel_t* channel);

// Procedure 0 of app_wrap: a u32 count of events the module dropped.
bool dropped_count_wrapper(app_wrap_channel_t* channel, const uint8_t* payload, uint32_t length);

// The event-log text of a lost-events report (message 307); the daemon's callback.
void kapi_app_messages_lost(app_wrap_channel_t* channel, uint32_t count);
