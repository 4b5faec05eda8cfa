#include "test_host.h"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "kt/wait.h"

namespace jt {

std::vector<service_timer_t*>& timer_host::armed() {
    static std::vector<service_timer_t*> list;
    return list;
}

int timer_host::add_timer(service_timer_t* timer) {
    if (timer->link != -1) return 0;
    timer->link = 0;
    armed().push_back(timer);
    return 1;
}

int timer_host::add_delayed_timer(service_timer_t* timer, int seconds) {
    timer->due = static_cast<uint32_t>(time(nullptr) + seconds);
    return add_timer(timer);
}

int timer_host::del_timer_sync(service_timer_t* timer) {
    auto& list = armed();
    auto it = std::find(list.begin(), list.end(), timer);
    timer->link = -1;
    if (it == list.end()) return 0;
    list.erase(it);
    return 1;
}

unsigned timer_host::run_timers() {
    unsigned count = 0;
    while (!armed().empty()) {
        service_timer_t* timer = armed().front();
        armed().erase(armed().begin());
        timer->link = -1;
        timer->callback(timer);
        ++count;
    }
    return count;
}

_elog_timer_callbacks timer_host::callbacks() { return {add_timer, add_delayed_timer, del_timer_sync}; }

std::vector<written_t>& written() {
    static std::vector<written_t> list;
    return list;
}

unsigned& flushes() {
    static unsigned count = 0;
    return count;
}

namespace {
void record(log_msg_bits bits, uint32_t time, const char* source, unsigned source_length, const char* text,
            unsigned text_length) {
    written().push_back({bits, time, std::string(source, source_length), std::string(text, text_length)});
}
void flush() { ++flushes(); }
}  // namespace

log_queue_callbacks_t recording_callbacks() {
    return {timer_host::add_timer, timer_host::del_timer_sync, record, flush};
}

bool dev_log_receiver::open(std::string* error) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
        *error = strerror(errno);
        return false;
    }
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = strerror(errno);
        return false;
    }
    return true;
}

dev_log_receiver::~dev_log_receiver() {
    if (fd_ >= 0) close(fd_);
}

bool dev_log_receiver::receive(int* priority, std::string* message) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kt::kWaitDeadline.count())) != 1) return false;
    char buffer[9000];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    const std::string line(buffer, static_cast<size_t>(n));
    *priority = atoi(line.c_str() + 1);
    const size_t ident = line.find(" tunneld: ");
    if (ident == std::string::npos) return false;
    *message = line.substr(ident + 10);
    return true;
}

}  // namespace jt
