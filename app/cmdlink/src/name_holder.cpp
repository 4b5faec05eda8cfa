// Who holds an abstract Unix socket name: the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG) list this namespace's Unix sockets with their names and
// the user ids that own them. An abstract name has no file, so nothing else
// tells its owner.
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cmdlink/server.h"
#include "hostorder.h"

namespace {

// Record layouts, all fields in host order: the netlink header (length u32,
// type u16, flags u16, sequence u32, port u32), the request (family u8,
// protocol u8, pad u16, states u32, inode u32, show u32, cookie 2 x u32),
// the answer's fixed part (family, type, state, pad, inode, cookie) and the
// attributes after it (length u16, type u16, value, aligned to 4).
const size_t kHeaderSize = 16, kRequestSize = 24, kAnswerSize = 16, kAttrHeaderSize = 4;
const uint32_t kAllStates = 0xFFFFFFFFu;
// A connection the holder accepted carries the holder's name too, but is
// owned by no one in particular: only the bound socket itself tells.
const uint8_t kStateEstablished = 1;
const uint32_t kSequence = 1;

using hostorder::load16;
using hostorder::load32;
using hostorder::store16;
using hostorder::store32;
size_t align4(size_t n) { return (n + 3) & ~size_t(3); }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

bool sendRequest(int fd) {
    unsigned char request[kHeaderSize + kRequestSize] = {0};
    store32(request, sizeof request);
    store16(request + 4, SOCK_DIAG_BY_FAMILY);
    store16(request + 6, NLM_F_REQUEST | NLM_F_DUMP);
    store32(request + 8, kSequence);
    request[kHeaderSize] = AF_UNIX;
    store32(request + kHeaderSize + 4, kAllStates);
    store32(request + kHeaderSize + 12, UDIAG_SHOW_NAME | UDIAG_SHOW_UID);
    struct sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    return sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
           static_cast<ssize_t>(sizeof request);
}

// One socket's record: true when its name is `wanted` (a leading zero byte
// and the abstract name) and it carries its owner's user id.
bool matches(const unsigned char* at, size_t length, const std::string& wanted, uint32_t& uid) {
    bool named = false, owned = false;
    uint32_t owner = 0;
    for (size_t pos = kAnswerSize; pos + kAttrHeaderSize <= length;) {
        const size_t attrLength = load16(at + pos);
        const uint16_t type = load16(at + pos + 2);
        if (attrLength < kAttrHeaderSize || pos + attrLength > length) break;
        const unsigned char* value = at + pos + kAttrHeaderSize;
        const size_t valueLength = attrLength - kAttrHeaderSize;
        if (type == UNIX_DIAG_NAME)
            named = valueLength == wanted.size() && std::memcmp(value, wanted.data(), valueLength) == 0;
        if (type == UNIX_DIAG_UID && valueLength >= 4) {
            owner = load32(value);
            owned = true;
        }
        pos += align4(attrLength);
    }
    if (named && owned) uid = owner;
    return named && owned;
}

}  // namespace

namespace bridge {
namespace server {

bool AbstractNameHolder(const std::string& name, uint32_t& uid) {
    Descriptor fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0 || !sendRequest(fd.get())) return false;
    // As create_unix_socket binds it: cut to what an address holds.
    const std::string wanted = std::string(1, '\0') + name.substr(0, sizeof(sockaddr_un::sun_path) - 1);
    // The kernel cuts a dump into datagrams of at most 32 KiB.
    static const size_t kBufferSize = 64 * 1024;
    std::string buffer(kBufferSize, '\0');
    unsigned char* data = reinterpret_cast<unsigned char*>(&buffer[0]);
    bool found = false;
    for (;;) {
        const ssize_t got = recv(fd.get(), data, kBufferSize, 0);
        if (got <= 0) return found;
        for (size_t pos = 0; pos + kHeaderSize <= static_cast<size_t>(got);) {
            const size_t length = load32(data + pos);
            const uint16_t type = load16(data + pos + 4);
            if (length < kHeaderSize || pos + length > static_cast<size_t>(got)) return found;
            if (type == NLMSG_DONE || type == NLMSG_ERROR) return found;
            if (type == SOCK_DIAG_BY_FAMILY && length >= kHeaderSize + kAnswerSize && !found &&
                data[pos + kHeaderSize + 2] != kStateEstablished)
                found = matches(data + pos + kHeaderSize, length - kHeaderSize, wanted, uid);
            pos += align4(length);
        }
    }
}

}  // namespace server
}  // namespace bridge
