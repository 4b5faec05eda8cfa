// Events through the device channel: post in the module, read by the daemon,
// in-process and over the device socket; and one procedure call round trip.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kdev/kdev_host.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/pktcore.h"
#include "pktcore/pktcore_dev.h"

namespace {

struct Setup {
    std::string root, path;
    kdev_server_t* server = nullptr;
    int writer = -1, reader = -1;

    explicit Setup(bool socket) {
        char dir[] = "/tmp/pktcore-bench-XXXXXX";
        root = mkdtemp(dir);
        setenv("TOLVANE_ROOT", root.c_str(), 1);
        ki_set_log_sink([](int, const char*, void*) {}, nullptr);
        init_module();
        char p[512];
        kdev_device_path("pktcore", p, sizeof p);
        path = p;
        char err[256];
        if (socket)
            server = kdev_server_start(p, &pktcore_dev_ops, err, sizeof err);
        else
            kdev_register_inproc(p, &pktcore_dev_ops);
        writer = kdev_open(p, O_WRONLY);
        kdev_ioctl(writer, KAPI_IOCTL_OPEN_WRITER, static_cast<unsigned long>(writer));
        reader = kdev_open(p, O_RDONLY);
        kdev_ioctl(reader, KAPI_IOCTL_ATTACH_READER, static_cast<unsigned long>(writer));
        // Offer app_wrap as module 0 and announce the daemon.
        static void (*const handler)(void) = +[] {};
        static const exported_proc_info_t procs[] = {{"dropped_count_wrapper", 0, handler}};
        static const exported_module_t app_wrap = {"app_wrap", 1, procs};
        std::vector<uint8_t> blk(12 + 400, 0);
        serializer_ctx_t ser = {_simple_serializer_export, blk.data() + blk.size()};
        uint8_t* cur = blk.data() + 12;
        export_mod_info(&cur, &ser, &app_wrap, 0);
        ki_store_le32(blk.data(), PROC_LINK_OFFER);
        ki_store_le32(blk.data() + 4, static_cast<uint32_t>(cur - blk.data() - 12));
        ki_store_le32(blk.data() + 8, 400);
        kdev_ioctl(writer, KAPI_IOCTL_CALL, reinterpret_cast<unsigned long>(blk.data()));
        std::vector<uint8_t> set(12 + 400, 0);
        ki_store_le32(set.data(), 0);  // kern_wrap, set_daemon_wrapper
        ki_store_le32(set.data() + 8, 400);
        kdev_ioctl(writer, KAPI_IOCTL_CALL, reinterpret_cast<unsigned long>(set.data()));
    }
    ~Setup() {
        kdev_close(writer);
        kdev_close(reader);
        if (server)
            kdev_server_stop(server);
        else
            kdev_unregister_inproc(path.c_str());
        cleanup_module();
        std::filesystem::remove_all(root);
    }
};

void postAndRead(benchmark::State& state, bool socket) {
    Setup s(socket);
    const uint32_t payload = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> buf(payload + 64);
    for (auto _ : state) {
        kapi_msg_t* m = kapi_msg_alloc(payload, 1);
        memset(kapi_msg_payload(m), 1, payload);
        _kern_wrap_post_to_daemon(&app_wrap_required, 0, m, 0);
        benchmark::DoNotOptimize(kdev_read(s.reader, buf.data(), buf.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * payload);
}

void BM_EventInProcess(benchmark::State& state) { postAndRead(state, false); }
void BM_EventOverSocket(benchmark::State& state) { postAndRead(state, true); }
BENCHMARK(BM_EventInProcess)->Arg(64)->Arg(1500);
BENCHMARK(BM_EventOverSocket)->Arg(64)->Arg(1500);

void BM_VersionCallOverSocket(benchmark::State& state) {
    Setup s(true);
    std::vector<uint8_t> blk(12 + 400);
    for (auto _ : state) {
        memset(blk.data(), 0, 12);
        ki_store_le32(blk.data(), 1);  // kmain, kmain_drv_ver_wrapper
        ki_store_le32(blk.data() + 8, 400);
        benchmark::DoNotOptimize(kdev_ioctl(s.writer, KAPI_IOCTL_CALL, reinterpret_cast<unsigned long>(blk.data())));
    }
}
BENCHMARK(BM_VersionCallOverSocket);

}  // namespace

BENCHMARK_MAIN();
