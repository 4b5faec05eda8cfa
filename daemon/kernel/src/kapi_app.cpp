// The device pair and the event reads (see kapi_app.h).
#include "kernel/kapi_app.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include "kdev/kdev.h"
#include "kernel/app_wrap.h"
#include "pktcore/kapi_ioctl.h"

const char kapi_dev[] = "/var/run/tolvane/pktcore";

namespace {

int open_device(int flags) {
    char path[4096];
    if (!kdev_device_path("pktcore", path, sizeof path)) return -1;
    return kdev_open(path, flags);
}

bool set_cloexec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace

bool kapi_app_open_writer(int* writer, MRV_STATUS* status) {
    int fd = open_device(O_WRONLY);
    if (fd < 0) {
        *status = MRV_DEVICE_OPEN_FAILED;
        return false;
    }
    if (!set_cloexec(fd))
        *status = MRV_DEVICE_CLOEXEC_FAILED;
    else if (kdev_ioctl(fd, KAPI_IOCTL_BUILD, 0) != KAPI_BUILD_NUMBER)
        *status = MRV_BUILD_MISMATCH;
    else if (kdev_ioctl(fd, KAPI_IOCTL_OPEN_WRITER, static_cast<unsigned long>(fd)) != 0)
        *status = MRV_CHANNEL_FAILED;
    else {
        *writer = fd;
        return true;
    }
    kdev_close(fd);
    return false;
}

bool kapi_app_open(app_wrap_channel_t* channel, MRV_STATUS* status) {
    int writer;
    if (!kapi_app_open_writer(&writer, status)) return false;
    int reader = open_device(O_RDONLY);
    if (reader < 0)
        *status = MRV_DEVICE_OPEN_FAILED;
    else if (!set_cloexec(reader))
        *status = MRV_DEVICE_CLOEXEC_FAILED;
    else if (kdev_ioctl(reader, KAPI_IOCTL_ATTACH_READER, static_cast<unsigned long>(writer)) != 0)
        *status = MRV_CHANNEL_FAILED;
    else {
        channel->reader = reader;
        channel->writer = writer;
        return true;
    }
    if (reader >= 0) kdev_close(reader);
    kdev_close(writer);
    return false;
}

void kapi_app_close_writer(int writer) { kdev_close(writer); }

void kapi_app_close(int reader, int writer, void (*reader_stop)(void*), void* arg) {
    kapi_app_close_writer(writer);
    if (reader_stop) reader_stop(arg);
    kdev_close(reader);
}

bool kapi_app_writer_ask_kernel(int writer, uint8_t* block) {
    return kdev_ioctl(writer, KAPI_IOCTL_CALL, reinterpret_cast<unsigned long>(block)) == 0;
}

void kapi_app_writer_ask_kernel_many(int writer, uint8_t* const* blocks, bool* ran, unsigned n, uint32_t after) {
    for (unsigned i = 0; i < n; ++i) ran[i] = false;
    if (n == 0 || n > KDEV_MAX_BATCH) return;  // beyond the batch: nothing runs
    unsigned long args[KDEV_MAX_BATCH];
    long results[KDEV_MAX_BATCH];
    for (unsigned i = 0; i < n; ++i) args[i] = reinterpret_cast<unsigned long>(blocks[i]);
    (void)kdev_ioctl_many_after(writer, KAPI_IOCTL_CALL, args, after, results, n);
    for (unsigned i = 0; i < n; ++i) ran[i] = results[i] == 0;
}

bool kapi_app_ask_kernel(int /*reader*/, int writer, uint8_t* block) {
    return kapi_app_writer_ask_kernel(writer, block);
}

bool kapi_app_get_msg_from_kernel(int reader, int /*writer*/, uint32_t* length) {
    uint8_t* data = reinterpret_cast<uint8_t*>(length + 1);
    ssize_t n = kdev_read(reader, data, *length);
    if (n >= 0) {
        *length = static_cast<uint32_t>(n);
        return true;
    }
    long next = kdev_ioctl(reader, KAPI_IOCTL_TOP_SIZE, 0);
    // Neither a read nor the size of the next event: the device is gone
    // (its host died), which the reader takes as the channel's end.
    *length = next >= 0 ? static_cast<uint32_t>(next) : KAPI_DEVICE_GONE;
    return false;
}

kapi_event_buf_t* kapi_event_buf_alloc(uint32_t capacity) {
    auto* b = static_cast<kapi_event_buf_t*>(malloc(offsetof(kapi_event_buf_t, data) + static_cast<size_t>(capacity)));
    if (!b) return nullptr;
    b->capacity = capacity;
    b->length = 0;
    return b;
}

void kapi_event_buf_free(kapi_event_buf_t* buffer) { free(buffer); }

int kapi_app_read_kernel_msg(app_wrap_channel_t* channel, kapi_event_buf_t** buffer, kapi_event_t* event) {
    for (;;) {
        kapi_event_buf_t* b = *buffer;
        b->length = b->capacity;
        if (!kapi_app_get_msg_from_kernel(channel->reader, channel->writer, &b->length)) {
            if (b->length == KAPI_DEVICE_GONE) return 1;
            if (b->length == 0) continue;  // the event went away meanwhile
            if (b->length <= b->capacity) return 0;
            kapi_event_buf_t* grown = kapi_event_buf_alloc(b->length);
            if (!grown) return 0;
            kapi_event_buf_free(b);
            *buffer = grown;
            continue;
        }
        if (b->length == 0) return 1;
        if (b->length < 4) return 0;
        event->word = ki_load_le32(b->data);
        event->payload = b->data + 4;
        event->length = b->length - 4;
        return 2;
    }
}
