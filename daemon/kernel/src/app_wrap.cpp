// Linking the module's procedure modules and exporting the daemon's (see app_wrap.h).
#include "journal/log_ids.h"
#include "kernel/app_wrap.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "journal/log_queue.h"
#include "kdev/kdev.h"
#include "kernel/kapi_listener.h"

app_wrap_channel_t _app_wrap_channel;
kapi_listener_t* (*app_wrap_listener_factory)(app_wrap_channel_t*) = kapi_app_listener_create;

namespace {

// Room for the largest description a fetch may answer.
constexpr uint32_t FETCH_BLOCK = 65540;
constexpr uint32_t FETCH_CAPACITY = 0xFFF8;
constexpr uint32_t OFFER_LIMIT = 0x10000;
constexpr size_t MAX_MODULE_NAME = 255;

void reset_builtins(app_wrap_channel_t* ch) {
    ch->kern_wrap_procs[0] = {"set_daemon_wrapper", 1};
    ch->kern_wrap = {nullptr, "kern_wrap", ch->kern_wrap_procs, 1, MOD_LINK_UNASSIGNED};
    ch->app_wrap_procs[0] = {"dropped_count_wrapper", 0, APP_WRAP_HANDLER(dropped_count_wrapper)};
    ch->app_wrap = {"app_wrap", 1, ch->app_wrap_procs};
}

void free_links(app_wrap_channel_t* ch) {
    __linked_modules_destroy(&ch->links.tables, ch->links.count);
    ch->links.count = 0;
    imported_modules_destroy(&ch->fetched);
}

imported_mod_info_t* find_fetched(app_wrap_channel_t* ch, const char* name) {
    for (imported_mod_info_t* m = ch->fetched; m; m = m->next)
        if (strcmp(m->name, name) == 0) return m;
    return nullptr;
}

imported_mod_info_t* fetch(app_wrap_channel_t* ch, const char* name) {
    size_t len = strlen(name);
    if (len > MAX_MODULE_NAME) return nullptr;
    std::vector<uint8_t> block(FETCH_BLOCK, 0);
    ki_store_le32(block.data(), PROC_LINK_FETCH);
    ki_store_le32(block.data() + 4, static_cast<uint32_t>(len + 1));
    ki_store_le32(block.data() + 8, FETCH_CAPACITY);
    memcpy(block.data() + KAPI_ASK_HEAD_SIZE, name, len + 1);
    if (!kapi_app_writer_ask_kernel(ch->writer, block.data())) return nullptr;
    uint32_t n = ki_load_le32(block.data());
    if (n > FETCH_CAPACITY + 8) return nullptr;
    const uint8_t* cur = block.data() + 4;
    const uint8_t* end = cur + n;
    imported_mod_info_t* info = import_mod_info(&cur, end);
    if (info && cur != end) {
        free_imported_mod_info(info);
        return nullptr;
    }
    return info;
}

}  // namespace

bool app_wrap_open(app_wrap_channel_t* ch, app_wrap_lost_events_fn lost_events, MRV_STATUS* status) {
    ch->listener = nullptr;
    ch->lost_events = lost_events;
    if (!kapi_app_open(ch, status)) return false;
    ch->fetched = nullptr;
    ch->links = {nullptr, 0};
    ch->exported = {nullptr, 0};
    reset_builtins(ch);
    bool ok = app_wrap_import_module(ch, &ch->kern_wrap);
    if (ok && lost_events) ok = app_wrap_export_module(ch, &ch->app_wrap);
    if (ok) return true;
    free_links(ch);
    exported_modules_free(&ch->exported);
    kapi_app_close(ch->reader, ch->writer, nullptr, nullptr);
    return false;
}

bool app_wrap_import_module(app_wrap_channel_t* ch, required_module_t* module) {
    imported_mod_info_t* info = find_fetched(ch, module->name);
    if (!info) {
        info = fetch(ch, module->name);
        if (!info) return false;
        info->next = ch->fetched;
        ch->fetched = info;
    }
    return dynamic_linked_modules_link(&ch->links, info, module) != 0;
}

bool app_wrap_export_module(app_wrap_channel_t* ch, const exported_module_t* module) {
    uint32_t id;
    if (!exported_modules_add(&ch->exported, module, &id)) return false;
    size_t size = mod_info_size(module);
    if (size > OFFER_LIMIT) return false;
    std::vector<uint8_t> block(KAPI_ASK_HEAD_SIZE + OFFER_LIMIT, 0);
    uint8_t* cur = block.data() + KAPI_ASK_HEAD_SIZE;
    serializer_ctx_t ser = {_simple_serializer_export, cur + OFFER_LIMIT};
    if (!export_mod_info(&cur, &ser, module, static_cast<uint16_t>(id))) return false;
    ki_store_le32(block.data(), PROC_LINK_OFFER);
    ki_store_le32(block.data() + 4, static_cast<uint32_t>(cur - block.data() - KAPI_ASK_HEAD_SIZE));
    ki_store_le32(block.data() + 8, OFFER_LIMIT);
    return kapi_app_writer_ask_kernel(ch->writer, block.data());
}

namespace {

// The link word of a linked module's procedure column; false while the link
// is down (module not linked, or its table freed by a close), so that a call
// is refused rather than read through a stale index.
bool link_word(const app_wrap_channel_t* ch, const required_module_t* module, uint32_t column, uint32_t* word) {
    if (module->index >= ch->links.count || !ch->links.tables || !ch->links.tables[module->index] ||
        column >= ch->links.tables[module->index]->count)
        return false;
    *word = ch->links.tables[module->index]->words[column];
    return true;
}

}  // namespace

bool app_wrap_ask_kernel(app_wrap_channel_t* ch, const required_module_t* module, uint32_t column, uint8_t* block) {
    uint32_t word;
    if (!link_word(ch, module, column, &word)) return false;
    ki_store_le32(block, word);
    return kapi_app_writer_ask_kernel(ch->writer, block);
}

void app_wrap_ask_kernel_batch(app_wrap_channel_t* ch, const app_wrap_ask_t* asks, bool* ran, unsigned n) {
    for (unsigned i = 0; i < n; ++i) ran[i] = false;
    if (n == 0 || n > KDEV_MAX_BATCH) return;
    uint8_t* sent[KDEV_MAX_BATCH];
    bool sentRan[KDEV_MAX_BATCH];
    unsigned at[KDEV_MAX_BATCH], count = 0;
    uint32_t after = 0;
    bool unlinked = false;  // a call before could not be sent
    for (unsigned i = 0; i < n; ++i) {
        uint32_t word;
        if ((asks[i].after && unlinked) || !link_word(ch, asks[i].module, asks[i].column, &word)) {
            unlinked = true;
            continue;
        }
        ki_store_le32(asks[i].block, word);
        if (asks[i].after) after |= 1u << count;
        sent[count] = asks[i].block;
        at[count++] = i;
    }
    if (count == 0) return;
    kapi_app_writer_ask_kernel_many(ch->writer, sent, sentRan, count, after);
    for (unsigned k = 0; k < count; ++k) ran[at[k]] = sentRan[k];
}

bool app_wrap_daemon_initialized(app_wrap_channel_t* ch) {
    uint8_t block[KAPI_SMALL_ASK_SIZE] = {};
    ki_store_le32(block + 8, KAPI_SMALL_ASK_CAPACITY);
    return app_wrap_ask_kernel(ch, &ch->kern_wrap, 0, block);
}

bool app_wrap_spawn_listener(app_wrap_channel_t* ch) {
    ch->listener = app_wrap_listener_factory(ch);
    return ch->listener != nullptr;
}

void app_wrap_close(app_wrap_channel_t* ch) {
    free_links(ch);
    kapi_listener_t* listener = ch->listener;
    ch->listener = nullptr;
    if (listener)
        kapi_app_close(
            ch->reader, ch->writer, [](void* l) { kapi_app_listener_destroy(static_cast<kapi_listener_t*>(l)); },
            listener);
    else
        kapi_app_close(ch->reader, ch->writer, nullptr, nullptr);
    exported_modules_free(&ch->exported);
}

bool dropped_count_wrapper(app_wrap_channel_t* ch, const uint8_t* payload, uint32_t length) {
    if (length != 4) return false;
    if (ch->lost_events) ch->lost_events(ch, ki_load_le32(payload));
    return true;
}

void kapi_app_messages_lost(app_wrap_channel_t*, uint32_t count) {
    add_log_message(nullptr, LOG_MSG_DRV_ATTENTION_DRIVER_LOG_MESSAGES, count);
}
