// The device socket as a client meets it: usable the moment its path exists.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "kdev/kdev.h"
#include "kdev/kdev_host.h"

namespace {

int fakeOpen(void** file) {
    *file = nullptr;
    return 0;
}
void fakeRelease(void*) {}
long fakeIoctl(void*, unsigned int cmd, unsigned long) { return cmd == 0x6F01 ? 21371 : -1; }
long fakeRead(void*, void*, size_t) { return 0; }
int fakePoll(void*, uint32_t) { return 1; }
const kdev_ops_t kFakeOps = {fakeOpen, fakeRelease, fakeIoctl, fakeRead, fakePoll};

}  // namespace

// A client that starts the moment the path shows up (a daemon started right
// after the module host) must be able to connect, every time.
TEST(DeviceSocket, ConnectableAsSoonAsThePathExists) {
    char p[512];
    ASSERT_TRUE(kdev_device_path("kdevtest", p, sizeof p));
    const std::string path = p;
    for (int round = 0; round < 40; round++) {
        std::atomic<bool> go{false}, abandon{false};
        long answer = 0;
        int err = 0;
        std::thread client([&] {
            go = true;
            // The first attempt that finds the path must also get through.
            int fd;
            while ((fd = kdev_open(path.c_str(), O_RDWR)) < 0 && errno == ENOENT && !abandon) std::this_thread::yield();
            if (fd < 0) {
                err = errno;
                return;
            }
            answer = kdev_ioctl(fd, 0x6F01, 0);
            kdev_close(fd);
        });
        while (!go) std::this_thread::yield();
        char why[256] = "";
        kdev_server_t* s = kdev_server_start(path.c_str(), &kFakeOps, why, sizeof why);
        if (!s) abandon = true;
        client.join();  // before any assertion can return
        ASSERT_NE(s, nullptr) << why;
        struct stat st;
        int found = stat(path.c_str(), &st);
        bool temporary_left = access((path + ".bind").c_str(), F_OK) == 0;
        kdev_server_stop(s);
        ASSERT_EQ(found, 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_FALSE(temporary_left) << "no temporary name left";
        EXPECT_EQ(access(path.c_str(), F_OK), -1);
        ASSERT_EQ(err, 0) << "round " << round << ": " << strerror(err);
        ASSERT_EQ(answer, 21371) << "round " << round;
    }
}
