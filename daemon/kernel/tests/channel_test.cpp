// The device pair and event reads against the stand-in module.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "test_util.h"

#include <atomic>
#include <thread>

#include "fake_module.h"
#include "kernel/app_wrap.h"
#include "kt/support.h"
#include "kt/wait.h"

namespace {

using kt::openDescriptors;

// Opens the bare device pair without linking modules. buf goes to the read by address, as the read
// may replace it with a larger one, so the pointer held at the end is the one to free.
struct Pair : ::testing::Test {
    kt45::FakeModule module;
    app_wrap_channel_t ch{};
    kapi_event_buf_t* buf = kapi_event_buf_alloc(KAPI_FIRST_EVENT_CAPACITY);
    void SetUp() override {
        MRV_STATUS st = MRV_OK;
        ASSERT_TRUE(kapi_app_open(&ch, &st)) << st;
    }
    void TearDown() override {
        kapi_app_close(ch.reader, ch.writer, nullptr, nullptr);
        kapi_event_buf_free(buf);
    }
};

}  // namespace

TEST(DeviceOpen, FailuresGiveTheirStatusAndLeaveNothingOpen) {
    // Each row makes one step of the open fail; 21371 is the build that the other rows get past.
    struct Case {
        const char* what;
        long build;
        bool refuse_writer, refuse_reader;
        MRV_STATUS status;
    } cases[] = {
        {"another build", 21370, false, false, MRV_BUILD_MISMATCH},
        {"writer refused", 21371, true, false, MRV_CHANNEL_FAILED},
        {"reader refused", 21371, false, true, MRV_CHANNEL_FAILED},
    };
    for (const Case& c : cases) {
        kt45::FakeModule module;
        module.build = c.build;
        module.refuse_writer = c.refuse_writer;
        module.refuse_reader = c.refuse_reader;
        // Counted after the module is made, so that its own descriptors do not show as a leak.
        int before = openDescriptors();
        app_wrap_channel_t ch{};
        MRV_STATUS st = MRV_OK;
        EXPECT_FALSE(kapi_app_open(&ch, &st)) << c.what;
        EXPECT_EQ(st, c.status) << c.what;
        EXPECT_EQ(openDescriptors(), before) << c.what;
        EXPECT_EQ(module.open_files(), 0) << c.what;
    }
    // No module at all.
    app_wrap_channel_t ch{};
    MRV_STATUS st = MRV_OK;
    // The fake modules of the loop are gone by now, and a missing device has a status of its own,
    // apart from a refused open.
    EXPECT_FALSE(kapi_app_open(&ch, &st));
    EXPECT_EQ(st, MRV_DEVICE_OPEN_FAILED);
}

TEST(DeviceOpen, DescriptorsAreCloseOnExec) {
    kt45::FakeModule module;
    app_wrap_channel_t ch{};
    MRV_STATUS st = MRV_OK;
    ASSERT_TRUE(kapi_app_open(&ch, &st));
    // Without the flag a program started by the daemon would inherit the device and keep it open.
    EXPECT_TRUE(fcntl(ch.reader, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(ch.writer, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(module.open_files(), 2);
    kapi_app_close(ch.reader, ch.writer, nullptr, nullptr);
    EXPECT_EQ(module.open_files(), 0);
}

TEST_F(Pair, AnEventLargerThanTheBufferArrivesWholeAndTheBufferNeverShrinks) {
    std::vector<uint8_t> big(200000);
    // The bytes repeat after 256 steps and neighbours differ, so shifted or lost data does not
    // compare equal.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
    module.post(big);
    module.post(0x00010002u, {1, 2, 3, 4, 5, 6});
    kapi_event_t ev{};
    // The read returns 2 for an event, 0 for a failed read and 1 when the channel has ended.
    ASSERT_EQ(kapi_app_read_kernel_msg(&ch, &buf, &ev), 2);
    EXPECT_EQ(buf->capacity, 200000u);
    EXPECT_EQ(ev.word, ki_load_le32(big.data()));
    // The 4-byte link word is taken off the 200000 bytes.
    ASSERT_EQ(ev.length, 199996u);
    EXPECT_EQ(0, memcmp(ev.payload, big.data() + 4, ev.length));
    ASSERT_EQ(kapi_app_read_kernel_msg(&ch, &buf, &ev), 2);
    EXPECT_EQ(ev.word, 0x00010002u);
    EXPECT_EQ(ev.length, 6u);
    EXPECT_EQ(buf->capacity, 200000u);
}

TEST_F(Pair, AnEventShorterThanItsLinkWordIsAFailedRead) {
    module.post(std::vector<uint8_t>{1, 2, 3});
    module.post(0x5u, {});
    kapi_event_t ev{};
    EXPECT_EQ(kapi_app_read_kernel_msg(&ch, &buf, &ev), 0);
    // The failed read used up the short event, so this one gets the next. A link word with nothing
    // behind it is a valid event of length 0.
    ASSERT_EQ(kapi_app_read_kernel_msg(&ch, &buf, &ev), 2);
    EXPECT_EQ(ev.word, 5u);
    EXPECT_EQ(ev.length, 0u);
}

TEST_F(Pair, AnAnswerOfNoBytesIsASuccessfulCall) {
    uint8_t block[KAPI_SMALL_ASK_SIZE] = {};
    ki_store_le32(block, 0x00070003u);
    ki_store_le32(block + 8, KAPI_SMALL_ASK_CAPACITY);
    EXPECT_TRUE(kapi_app_ask_kernel(ch.reader, ch.writer, block));
    // The call overwrites the link word at the start of the block. The 0 there is no failure;
    // success is told by the return value alone.
    EXPECT_EQ(ki_load_le32(block), 0u);
    ki_store_le32(block + 4, 401);  // more input than capacity: refused
    EXPECT_FALSE(kapi_app_writer_ask_kernel(ch.writer, block));
}

TEST(DeviceClose, ClosingTheWriterEndsTheBlockedReadAndTheReaderClosesLast) {
    kt45::FakeModule module;
    app_wrap_channel_t ch{};
    MRV_STATUS st = MRV_OK;
    ASSERT_TRUE(kapi_app_open(&ch, &st));
    kapi_event_buf_t* buf = kapi_event_buf_alloc(KAPI_FIRST_EVENT_CAPACITY);
    // -1 is none of the read's results, so the later 1 shows that the read did return.
    std::atomic<int> result{-1};
    std::thread reader([&] {
        kapi_event_t ev;
        result = kapi_app_read_kernel_msg(&ch, &buf, &ev);
    });
    // Closing before the read blocks would leave the wake-up untested.
    ASSERT_TRUE(kt::eventually([&] { return module.readerWaiting(); }));
    // The stop callback is a plain function with a void pointer, so what it needs and what it
    // finds out travel in this struct.
    struct Stop {
        std::thread* reader;
        int fd;
        kt45::FakeModule* module;
        bool reader_open = false;
        int files_left = -1;
    } stop{&reader, ch.reader, &module};
    kapi_app_close(
        ch.reader, ch.writer,
        [](void* arg) {
            auto* s = static_cast<Stop*>(arg);
            // The join returns only if closing the writer has ended the read; otherwise the test
            // would hang here.
            s->reader->join();
            // F_GETFD gives -1 on a closed descriptor, which makes it a test for being open.
            s->reader_open = fcntl(s->fd, F_GETFD) != -1;
            s->files_left = s->module->open_files();
        },
        &stop);
    EXPECT_EQ(result, 1) << "the channel ended";
    EXPECT_TRUE(stop.reader_open) << "the reader is closed after its thread ended";
    EXPECT_EQ(stop.files_left, 1) << "only the reader was open while the thread was stopped";
    EXPECT_EQ(module.open_files(), 0);
    // The thread used buf until it was joined, so it is freed last.
    kapi_event_buf_free(buf);
}
