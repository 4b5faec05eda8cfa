// The status every start stage and every kernel-channel call returns.
#pragma once

typedef int MRV_STATUS;

enum : MRV_STATUS {
    MRV_OK = 0,
    MRV_FAILED = 9,                  // a boolean start that failed, or a general failure
    MRV_DEVICE_OPEN_FAILED = 50,     // the packet module's device cannot be opened
    MRV_DEVICE_CLOEXEC_FAILED = 52,  // its descriptor cannot be marked close-on-exec
    MRV_BUILD_MISMATCH = 60,         // the module's build number is not the daemon's
    MRV_CHANNEL_FAILED = 61,         // the writer or reader channel cannot be registered
    MRV_START_FAILED = 255,          // the event log, the crypto provider or the file check
};

// Adapters that make a stage of a start function returning bool or nothing.
template <bool (*Start)()>
[[nodiscard]] MRV_STATUS bool_to_status_() {
    return Start() ? MRV_OK : MRV_FAILED;
}
template <void (*Start)()>
[[nodiscard]] MRV_STATUS void_to_status_() {
    Start();
    return MRV_OK;
}
