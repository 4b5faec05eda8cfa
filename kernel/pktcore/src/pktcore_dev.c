/* The device's file operations in the form the device layer calls them. */
#include "pktcore/pktcore_dev.h"

#include "pktcore/kapi_drv_base.h"

static int dev_open(void** file) { return kapi_drv_open((kapi_file_t**)file); }
static void dev_release(void* file) { kapi_drv_release(file); }
static long dev_ioctl(void* file, unsigned int cmd, unsigned long arg) { return kapi_drv_ioctl(file, cmd, arg); }
static long dev_read(void* file, void* buf, size_t count) { return (long)kapi_drv_read(file, buf, count); }
static int dev_poll(void* file, uint32_t timeout_usec) { return kapi_drv_poll(file, timeout_usec); }

const kdev_ops_t pktcore_dev_ops = {dev_open, dev_release, dev_ioctl, dev_read, dev_poll};
