// The filter database over the device: the procedures of filt, filt_stat
// and fwrun with their input checks and answers, and the events and
// messages the daemon reads from fwrap.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture_fixture.h"
#include "filt_fixture.h"
#include "fw_test_procs.h"
#include "pktcore/efilter.h"
#include "pktcore/filt_bundle.h"
#include "pktcore/kapi_kernel.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/pktcore_dev.h"

using namespace pt;

namespace {

const pcap_disp_override_t kHoldAll = {holdArp, holdHead, holdHead, nullptr, nullptr};

const std::vector<const char*> kFwrapProcs = {
    "sfilt_bundle_request_wrapper", "sfilt_destroyed_wrapper",  "dfilt_bundle_request_wrapper",
    "dfilt_info_wrapper",           "dfilt_expired_wrapper",    "fwproc_load_message_wrapper",
    "fwproc_load_failed_wrapper",   "fwproc_not_found_wrapper", "efilt_destroyed_wrapper"};
constexpr uint16_t kFwrapId = 2;

struct Event {
    uint32_t proc = 0xFFFF;
    Bytes payload;
};

class Channel : public Capture {
protected:
    std::string path;
    int w = -1, r = -1;
    void SetUp() override {
        load({{"pcap_defcfg", "0"}});
        registerTestProcs();
        char p[512];
        ASSERT_TRUE(kdev_device_path("pktcore", p, sizeof p));
        path = p;
        ASSERT_EQ(kdev_register_inproc(p, &pktcore_dev_ops), 0);
        w = kdev_open(p, O_WRONLY);
        ASSERT_EQ(kdev_ioctl(w, KAPI_IOCTL_OPEN_WRITER, w), 0);
        r = kdev_open(p, O_RDONLY);
        ASSERT_EQ(kdev_ioctl(r, KAPI_IOCTL_ATTACH_READER, w), 0);
        ASSERT_EQ(offer(w, modInfo("app_wrap", {"dropped_count_wrapper"}, 0)), 0);
        ASSERT_EQ(offer(w, modInfo("fwrap", kFwrapProcs, kFwrapId)), 0);
        ASSERT_EQ(callProc(w, "kern_wrap", "set_daemon_wrapper", {}, 400), 0);
    }
    void TearDown() override {
        if (r >= 0) kdev_close(r);
        if (w >= 0) kdev_close(w);
        if (!path.empty()) kdev_unregister_inproc(path.c_str());
        Capture::TearDown();
    }
    long filt(const char* proc, const Bytes& in, uint32_t capacity = 0, Block* out = nullptr) {
        return callProc(w, "filt", proc, in, capacity, out);
    }
    // The next event, within the deadline; proc 0xFFFF when none came.
    Event next() {
        Event e;
        if (kdev_poll(r, static_cast<int>(kt::kWaitDeadline.count())) != 1) return e;
        std::vector<uint8_t> buf(4096);
        ssize_t n = kdev_read(r, buf.data(), buf.size());
        if (n < 4) return e;
        uint32_t word = ki_load_le32(buf.data());
        EXPECT_EQ(PROC_LINK_MODULE(word), kFwrapId);
        e.proc = PROC_LINK_PROC(word);
        e.payload.assign(buf.begin() + 4, buf.begin() + n);
        return e;
    }
    // Events up to the first of a procedure (others are passed over).
    Event nextOf(uint32_t proc) {
        for (int i = 0; i < 64; i++) {
            Event e = next();
            if (e.proc == proc || e.proc == 0xFFFF) return e;
        }
        return Event();
    }
    static Bytes handle(uint32_t h0, uint32_t h1 = 0) {
        Bytes b;
        put32(b, h0);
        put32(b, h1);
        return b;
    }
    static Bytes loadReq(uint8_t kind, const SfiltDesc& d) {
        Bytes b{kind};
        Bytes desc = d.bytes();
        b.insert(b.end(), desc.begin(), desc.end());
        return b;
    }
};

}  // namespace

TEST_F(Channel, InputChecksOfEveryProcedure) {
    ASSERT_EQ(filt("filt_push_static_filter_wrapper", loadReq(0, SfiltDesc(5))), 0);
    struct Case {
        const char* module;
        const char* proc;
        Bytes in;
        uint32_t capacity;
        long expect;
    } cases[] = {
        {"filt", "filt_activate_tmp_filters_wrapper", {0}, 0, -1},
        {"filt", "filt_kill_tmp_filters_wrapper", {0}, 0, -1},
        {"filt", "efilt_kill_all_filters_wrapper", {0}, 0, -1},
        {"filt", "filt_push_static_filter_wrapper", {}, 0, -1},
        {"filt", "sfilt_kill_by_handle_wrapper", Bytes(9, 0), 0, -1},
        {"filt", "sfilt_kill_by_handle_wrapper", handle(77), 0, 0},  // names no filter: nothing changes
        {"filt", "dfilt_kill_by_handle_request_wrapper", Bytes(7, 0), 0, -1},
        {"filt", "dfilt_kill_by_handle_wrapper", Bytes(9, 0), 0, -1},
        {"filt", "efilt_kill_by_handle_wrapper", Bytes(9, 0), 0, -1},
        {"filt", "sfilt_push_bundle_wrapper", Bytes(7, 0), 0, -1},
        {"filt", "sfilt_push_bundle_wrapper", handle(77), 0, -1},     // no such filter
        {"filt", "sfilt_push_tmp_bundle_wrapper", handle(5), 0, -1},  // not in the temporary set
        {"filt", "dfilt_push_bundle_wrapper", handle(5), 0, -1},
        {"filt", "filt_push_eth_filter_wrapper", Bytes(39, 1), 0, -1},
        {"filt", "filt_push_eth_filter_wrapper", Bytes(1065, 1), 1065, -1},
        {"filt_stat", "sfilt_stat_get_wrapper", handle(5), 80, -1},
        {"filt_stat", "sfilt_stat_get_wrapper", Bytes(9, 0), 72, -1},
        {"filt_stat", "sfilt_stat_get_wrapper", handle(6), 72, -1},
        {"filt_stat", "dfilt_stat_get_wrapper", handle(5), 72, -1},
        {"filt_stat", "filth_stats_get_wrapper", {}, 120, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(callProc(w, c.module, c.proc, c.in, c.capacity), c.expect) << c.proc << " " << c.in.size();
    Block stat;
    ASSERT_EQ(callProc(w, "filt_stat", "sfilt_stat_get_wrapper", handle(5), 72, &stat), 0);
    EXPECT_EQ(stat.answer(), Bytes(80, 0)) << "a fresh filter's counters";
    Block cache;
    ASSERT_EQ(callProc(w, "filt_stat", "filth_stats_get_wrapper", {}, 112, &cache), 0);
    EXPECT_EQ(cache.answer().size(), 120u);
    EXPECT_EQ(ki_load_le32(cache.answer().data()), 8192u);
    EXPECT_TRUE(findStatic(5)) << "the filter is still there";
}

TEST_F(Channel, ALoadWhoseAnswerDoesNotFitAnswersItsLengthAndLoadsNothing) {
    // Two ranges and an auxiliary list of 216 bytes: an answer of 300 bytes.
    SfiltDesc d(9);
    d.flags = FILT_F_PROCS;
    d.procs = {"t_aux<" + std::string(209, 'o') + ">"};
    Block small;
    ASSERT_EQ(filt("filt_push_static_filter_wrapper", loadReq(0, d), 100, &small), 0);
    EXPECT_EQ(small.answerLength(), 4u);
    EXPECT_EQ(ki_load_le32(small.answer().data()), 300u);
    EXPECT_FALSE(findStatic(9));
    EXPECT_EQ(filt_static_records(), 0u);
    Block big;
    ASSERT_EQ(filt("filt_push_static_filter_wrapper", loadReq(0, d), 300, &big), 0);
    Bytes a = big.answer();
    ASSERT_EQ(a.size(), 300u);
    EXPECT_EQ(ki_load_le32(&a[0]), 300u);
    EXPECT_EQ(ki_load_le32(&a[4]), 2u);
    EXPECT_EQ(std::string(a.begin() + 84, a.begin() + 84 + 4), "t_v<");
    EXPECT_EQ(a[298], 0);
    EXPECT_EQ(a[299], 0) << "the list's final NUL";
    EXPECT_TRUE(findStatic(9));
    EXPECT_EQ(filt("filt_push_static_filter_wrapper", loadReq(0, d), 300), -1) << "the handle is taken";
    EXPECT_EQ(filt_static_records(), 1u) << "the refused copy left nothing, and told the daemon nothing";
    EXPECT_EQ(kdev_poll(r, 0), 0);
}

TEST_F(Channel, RemovedStaticFiltersAndEthernetFiltersReportTheirHandles) {
    SfiltDesc d(0x11223344);
    d.handle[1] = 0x55;
    ASSERT_EQ(filt("filt_push_static_filter_wrapper", loadReq(0, d)), 0);
    ASSERT_EQ(filt("sfilt_kill_by_handle_wrapper", handle(0x11223344, 0x55)), 0);
    Event e = next();
    EXPECT_EQ(e.proc, static_cast<uint32_t>(FWRAP_SFILT_DESTROYED));
    EXPECT_EQ(e.payload, handle(0x11223344, 0x55));
    EXPECT_EQ(filt_static_records(), 0u) << "freed once the daemon read its end";
    Bytes eth(40, 0);
    ki_store_le32(&eth[0], 0xE1);
    ki_store_le16(&eth[16], 3);
    ASSERT_EQ(filt("filt_push_eth_filter_wrapper", eth, 40), 0);
    ASSERT_EQ(filt("efilt_kill_all_filters_wrapper", {}), 0);
    e = next();
    EXPECT_EQ(e.proc, static_cast<uint32_t>(FWRAP_EFILT_DESTROYED));
    EXPECT_EQ(e.payload, handle(0xE1));
    EXPECT_EQ(eth_filter_records(), 0u);
}

TEST_F(Channel, ADynamicFilterIsAnnouncedExpiredAndDroppedByTheDaemon) {
    ASSERT_EQ(filt("filt_push_static_filter_wrapper", loadReq(0, SfiltDesc(1))), 0);
    Held_ p = findStatic(1);
    filt_t* d = pushExact(p.f, conn(3));
    ASSERT_NE(d, nullptr);
    Event info = next();
    ASSERT_EQ(info.proc, static_cast<uint32_t>(FWRAP_DFILT_INFO));
    ASSERT_EQ(info.payload.size(), DFILT_DESC_SIZE);
    EXPECT_EQ(ki_load_le32(&info.payload[10]), d->handle[0]);
    EXPECT_EQ(KI_ATOMIC_GET(&d->refs), 2) << "the event's reference went once it was read";
    Block stat;
    ASSERT_EQ(callProc(w, "filt_stat", "dfilt_stat_get_wrapper", handle(d->handle[0]), 72, &stat), 0);
    EXPECT_GE(ki_load_le32(&stat.answer()[76]), 59u) << "remaining seconds";
    EXPECT_LE(ki_load_le32(&stat.answer()[76]), 60u);
    ASSERT_EQ(filt("dfilt_kill_by_handle_request_wrapper", handle(d->handle[0])), 0);
    Event gone = next();
    ASSERT_EQ(gone.proc, static_cast<uint32_t>(FWRAP_DFILT_EXPIRED));
    EXPECT_EQ(gone.payload, handle(d->handle[0]));
    EXPECT_EQ(filt_dynamic_records(), 1u) << "in the handle tree until the daemon drops it";
    ASSERT_EQ(filt("dfilt_kill_by_handle_wrapper", handle(d->handle[0])), 0);
    EXPECT_EQ(filt_dynamic_records(), 0u);
}

TEST_F(Channel, AnActivationReportsEveryDynamicFilterExpired) {
    SfiltDesc a(1);
    SfiltDesc x(2);
    x.flags = FILT_F_AUX;
    ASSERT_EQ(filt("filt_push_static_filter_wrapper", loadReq(0, a)), 0);
    ASSERT_EQ(filt("filt_push_static_filter_wrapper", loadReq(2, x)), 0);
    std::vector<uint32_t> ids;
    {
        Held_ pa = findStatic(1), px = findStatic(2);
        ids.push_back(pushExact(pa.f, conn(1))->handle[0]);
        ids.push_back(pushExact(px.f, conn(2))->handle[0]);
    }
    for (int i = 0; i < 2; i++) ASSERT_EQ(next().proc, static_cast<uint32_t>(FWRAP_DFILT_INFO));
    ASSERT_EQ(filt("filt_activate_tmp_filters_wrapper", {}), 0);
    std::vector<uint32_t> expired;
    for (int i = 0; i < 2; i++) {
        Event e = next();
        EXPECT_EQ(e.proc, static_cast<uint32_t>(FWRAP_DFILT_EXPIRED));
        expired.push_back(ki_load_le32(e.payload.data()));
    }
    std::sort(expired.begin(), expired.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(expired, ids);
}

TEST_F(Channel, AWaitingPacketAsksTheDaemonForABundle) {
    SfiltDesc d(0xAB, FILT_ACTION_APPLY);
    ASSERT_EQ(filt("filt_push_static_filter_wrapper", loadReq(0, d)), 0);
    Held_ f = findStatic(0xAB);
    pcap_disp_set_override(&kHoldAll);
    out(ipPacket(100, kTcp), &eth1, 1);
    ASSERT_TRUE(held.waitFor(1));
    const _kpair_sel s = conn(5);
    uint32_t code;
    EXPECT_EQ(filt_out_bundle_needed(f.f, &s, &code, 0, 0, 1, held.heads[0]), nullptr);
    ASSERT_EQ(code, static_cast<uint32_t>(BUNDLE_WAITING));
    Event e = next();
    ASSERT_EQ(e.proc, static_cast<uint32_t>(FWRAP_SFILT_BUNDLE_REQUEST));
    ASSERT_EQ(e.payload.size(), BUNDLE_REQUEST_SIZE);
    EXPECT_EQ(Bytes(e.payload.begin(), e.payload.begin() + 8), handle(0xAB));
    EXPECT_EQ(ki_load_le32(&e.payload[8]), s.remote_addr);
    EXPECT_EQ(ki_load_le32(&e.payload[12]), s.remote_pp);
    EXPECT_EQ(ki_load_le32(&e.payload[16]), s.local_addr);
    EXPECT_EQ(ki_load_le32(&e.payload[20]), s.local_pp);
    Bytes drop;
    put32(drop, 0);  // no SAs
    put32(drop, 2);
    put32(drop, 1);
    putRange(drop, anyRange());
    putRange(drop, anyRange());
    put32(drop, BUNDLE_VERDICT_DROP);
    Bytes in = handle(0xAB);
    in.insert(in.end(), drop.begin(), drop.end());
    ASSERT_EQ(filt("sfilt_push_bundle_wrapper", in), 0);
    auto o = outcomes(1);
    EXPECT_EQ(o[0].first, KI_OUT_DROPPED);
}

TEST_F(Channel, BindingFailuresAndLoadMessagesReachTheDaemon) {
    SfiltDesc d(1);
    d.flags = FILT_F_PROCS;
    d.name = "web";
    d.procs = {"nothing<>"};
    EXPECT_EQ(filt("filt_push_static_filter_wrapper", loadReq(0, d)), -1);
    Event e = next();
    EXPECT_EQ(e.proc, static_cast<uint32_t>(FWRAP_NOT_FOUND));
    EXPECT_EQ(e.payload, bytesOf(std::string("web\0nothing", 11), true));
    d.procs = {"t_bad<opt>"};
    EXPECT_EQ(filt("filt_push_static_filter_wrapper", loadReq(0, d)), -1);
    e = next();
    EXPECT_EQ(e.proc, static_cast<uint32_t>(FWRAP_LOAD_FAILED));
    EXPECT_EQ(e.payload, bytesOf(std::string("web\0t_bad\0opt", 13), true));
    std::string text(2500, 'm');
    log_fw_proc_load_message("webX", 3, "t_v", "%s", text.c_str());
    e = next();
    EXPECT_EQ(e.proc, static_cast<uint32_t>(FWRAP_LOAD_MESSAGE));
    EXPECT_EQ(e.payload, bytesOf(std::string("web\0t_v\0", 8) + std::string(1999, 'm'), true))
        << "the filter name by its length, the text cut to 1999 characters";
}

TEST_F(Channel, ListingTheProcedureModules) {
    auto list = [&](uint32_t module, uint32_t proc, uint32_t capacity, std::string* text) {
        Bytes in;
        put32(in, module);
        put32(in, proc);
        Block b;
        long rc = callProc(w, "fwrun", "list_fw_procs_wrapper", in, capacity, &b);
        if (rc == 0) {
            Bytes a = b.answer();
            EXPECT_EQ(a.back(), 0);
            *text = std::string(a.begin(), a.end() - 1);
        }
        return rc;
    };
    std::string t;
    ASSERT_EQ(list(0, 0, 100, &t), 0);
    EXPECT_EQ(t, "test") << "the newest module first";
    ASSERT_EQ(list(1, 0, 100, &t), 0);
    EXPECT_EQ(t, "main");
    ASSERT_EQ(list(2, 0, 100, &t), 0);
    EXPECT_EQ(t, "legacy");
    EXPECT_EQ(list(3, 0, 100, &t), -1) << "past the last module";
    EXPECT_EQ(list(1, 15, 100, &t), -1) << "past main's procedures";
    ASSERT_EQ(list(0, 1, 100, &t), 0);
    EXPECT_EQ(t, std::string("t_v\n") + kProcV.help);
    ASSERT_EQ(list(0, 9, 8, &t), 0);
    EXPECT_EQ(t, "tenletters\na he") << "the help cut to the area of 16 bytes";
    // An output capacity of 0 (an area of 8 bytes) cannot come through the device with an
    // input of 8 bytes; the module's call dispatch gives it to the procedure all the same.
    uint32_t word;
    ASSERT_TRUE(linkWord(w, "fwrun", "list_fw_procs_wrapper", &word));
    uint8_t blk[12 + 8];
    ki_store_le32(blk, word);
    ki_store_le32(blk + 4, 8);
    ki_store_le32(blk + 8, 0);
    ki_store_le32(blk + 12, 0);
    ki_store_le32(blk + 16, 9);
    ASSERT_EQ(kapi_kernel_on_ask(nullptr, blk), 1);
    EXPECT_EQ(ki_load_le32(blk), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(blk + 4), 8), std::string("tenlett\0", 8))
        << "seven characters and the NUL";
    Bytes seven(7, 0);
    EXPECT_EQ(callProc(w, "fwrun", "list_fw_procs_wrapper", seven, 0), -1);
}
