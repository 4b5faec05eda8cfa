/* The device's file operations in the form the device layer calls them, with
 * the layouts of the records its ioctls name. */
#include "pktcore/pktcore_dev.h"

#include "pktcore/kapi_drv_base.h"

static int dev_open(void** file) { return kapi_drv_open((kapi_file_t**)file); }
static void dev_release(void* file) { kapi_drv_release(file); }
static long dev_ioctl(void* file, unsigned int cmd, unsigned long arg) { return kapi_drv_ioctl(file, cmd, arg); }
static long dev_read(void* file, void* buf, size_t count) { return (long)kapi_drv_read(file, buf, count); }
static int dev_poll(void* file, uint32_t timeout_usec) { return kapi_drv_poll(file, timeout_usec); }

static const kdev_ioctl_layout_t pktcore_ioctls[] = {
    {KAPI_IOCTL_BUILD, 0, 0, 0, {0, 0}, 0},
    {KAPI_IOCTL_TOP_SIZE, 0, 0, 0, {0, 0}, 0},
    {KAPI_IOCTL_OPEN_WRITER, 0, 0, 0, {0, 0}, 0},
    {KAPI_IOCTL_ATTACH_READER, 0, 0, 0, {0, 0}, 0},
    {KAPI_IOCTL_CALL,
     KAPI_ASK_HEAD,
     KAPI_ASK_HEAD,
     1,
     {KAPI_ASK_CAPACITY_AT, 0},
     KAPI_ASK_HEAD + KAPI_MAX_CALL_CAPACITY},
    {KAPI_IOCTL_CP_OPEN, KAPI_CP_HEAD, KAPI_CP_HEAD, 2, {0, 4}, KAPI_CP_HEAD + KAPI_CP_MAX},
    {KAPI_IOCTL_CP_CLOSE, KAPI_CP_HEAD, KAPI_CP_HEAD, 2, {0, 4}, KAPI_CP_HEAD + KAPI_CP_MAX},
};

const kdev_ops_t pktcore_dev_ops = {dev_open,
                                    dev_release,
                                    dev_ioctl,
                                    dev_read,
                                    dev_poll,
                                    pktcore_ioctls,
                                    sizeof pktcore_ioctls / sizeof pktcore_ioctls[0]};
