#include "basekit/net_interfaces.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "hostorder.h"

namespace {

// rtnetlink numbers and record layouts (all fields in host order).
const int kNetlinkRoute = 0;  // NETLINK_ROUTE
const uint16_t kNlmsgNoop = 1, kNlmsgDone = 3;
const uint16_t kRtmNewLink = 16, kRtmGetLink = 18, kRtmNewAddr = 20, kRtmGetAddr = 22;
const uint16_t kDumpFlags = 0x301;  // NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH
const uint16_t kIflaIfname = 3, kIflaMtu = 4, kIfaLocal = 2, kIfaBroadcast = 4;
const uint32_t kIffLoopback = 8;
const std::size_t kHeaderSize = 16, kIfinfoSize = 16, kIfaddrSize = 8, kAttrHeaderSize = 4;
const std::size_t kStackBufferSize = 4096;

using hostorder::load16;
using hostorder::load32;
using hostorder::store16;
using hostorder::store32;

std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

struct sockaddr_netlink {
    sa_family_t family;
    unsigned short pad;
    uint32_t pid;
    uint32_t groups;
};

lan_interface* findByName(lan_interface* list, const char* name, std::size_t length) {
    for (; list; list = list->next)
        if (std::strlen(list->name) == length && std::memcmp(list->name, name, length) == 0) return list;
    return nullptr;
}

lan_interface* findByIndex(lan_interface* list, uint32_t index) {
    for (; list; list = list->next)
        if (list->index == index) return list;
    return nullptr;
}

bool appendAddress(net_addresses*& array, uint32_t value) {
    uint32_t count = array ? array->count : 0;
    std::size_t size = offsetof(net_addresses, addr) + sizeof(uint32_t) * (count + 1);
    net_addresses* grown = static_cast<net_addresses*>(std::realloc(array, size));
    if (grown == nullptr) return false;
    uint32_t* slots = grown->addr;  // the block holds count + 1 entries
    slots[count] = value;
    grown->count = count + 1;
    array = grown;
    return true;
}

enum class Walk { More, Done, Failed };

class Lister {
public:
    explicit Lister(sys_network_interfaces* list) : list_(list) {}
    ~Lister() {
        if (fd_ >= 0) ::close(fd_);
        if (buffer_ != stackBuffer_) std::free(buffer_);
    }

    int run() {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, kNetlinkRoute);
        if (fd_ < 0) return -1;
        sockaddr_netlink local = {AF_NETLINK, 0, uint32_t(::getpid()), 0};
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return -1;
        for (;;) {
            Walk w = exchange();
            if (w == Walk::Done) return 0;
            sys_network_interfaces_destroy(list_);
            if (w == Walk::Failed) return -1;
            // Walk::More: the buffer grew; start the whole exchange again.
        }
    }

private:
    Walk exchange() {
        unsigned char linkRequest[17] = {0};
        fillHeader(linkRequest, sizeof linkRequest, kRtmGetLink, 1);
        linkRequest[16] = AF_PACKET;
        if (!sendAll(linkRequest, sizeof linkRequest)) return Walk::Failed;
        Walk w = receive(true);
        if (w != Walk::Done) return w;

        unsigned char addrRequest[24] = {0};
        fillHeader(addrRequest, sizeof addrRequest, kRtmGetAddr, 2);
        addrRequest[16] = AF_INET;
        if (!sendAll(addrRequest, sizeof addrRequest)) return Walk::Failed;
        knownAtAddressDump_ = list_->first;
        return receive(false);
    }

    void fillHeader(unsigned char* msg, std::size_t length, uint16_t type, uint32_t seq) {
        store32(msg, uint32_t(length));
        store16(msg + 4, type);
        store16(msg + 6, kDumpFlags);
        store32(msg + 8, seq);
        store32(msg + 12, uint32_t(::getpid()));
    }

    bool sendAll(const unsigned char* msg, std::size_t length) {
        sockaddr_netlink kernel = {AF_NETLINK, 0, 0, 0};
        ssize_t n = ::sendto(fd_, msg, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        return n == ssize_t(length);
    }

    // Receives datagrams until the dump ends; More when a datagram outgrew the buffer.
    Walk receive(bool links) {
        for (;;) {
            ssize_t n = ::recv(fd_, buffer_, bufferSize_, MSG_TRUNC);
            if (n < 0) return Walk::Failed;
            if (n == 0) return Walk::Done;
            if (std::size_t(n) > bufferSize_) {
                unsigned char* bigger = static_cast<unsigned char*>(std::malloc(std::size_t(n)));
                if (bigger == nullptr) return Walk::Failed;
                if (buffer_ != stackBuffer_) std::free(buffer_);
                buffer_ = bigger;
                bufferSize_ = std::size_t(n);
                return Walk::More;
            }
            if (std::size_t(n) < kHeaderSize) continue;
            Walk w = walkDatagram(std::size_t(n), links);
            if (w != Walk::More) return w;
        }
    }

    Walk walkDatagram(std::size_t size, bool links) {
        std::size_t at = 0;
        while (size - at >= kHeaderSize) {
            const unsigned char* msg = buffer_ + at;
            uint32_t length = load32(msg);
            if (length < kHeaderSize || length > size - at) break;
            uint16_t type = load16(msg + 4);
            if (type == kNlmsgDone) return Walk::Done;
            if (type != kNlmsgNoop) {
                bool ok;
                if (links && type == kRtmNewLink)
                    ok = takeLink(msg + kHeaderSize, length - kHeaderSize);
                else if (!links && type == kRtmNewAddr)
                    ok = takeAddress(msg + kHeaderSize, length - kHeaderSize);
                else
                    ok = false;  // an error report or anything unexpected
                if (!ok) return Walk::Failed;
            }
            at += align4(length);
            if (at > size) break;
        }
        return Walk::More;
    }

    // Calls onAttr(type, payload, payloadLength) for each attribute; false stops with failure.
    template <class OnAttr>
    bool walkAttributes(const unsigned char* p, std::size_t left, OnAttr onAttr) {
        while (left > 3) {
            uint16_t length = load16(p);
            if (length < kAttrHeaderSize || length > left) break;
            if (!onAttr(load16(p + 2), p + kAttrHeaderSize, std::size_t(length) - kAttrHeaderSize)) return false;
            std::size_t step = align4(length);
            if (step >= left) break;
            p += step;
            left -= step;
        }
        return true;
    }

    bool takeLink(const unsigned char* body, std::size_t length) {
        if (length < kIfinfoSize) return true;
        uint32_t index = load32(body + 4);
        if (load32(body + 8) & kIffLoopback) return true;
        uint32_t mtu = 1500;
        lan_interface* current = nullptr;
        bool named = false;
        return walkAttributes(body + kIfinfoSize, length - kIfinfoSize,
                              [&](uint16_t type, const unsigned char* value, std::size_t size) {
                                  if (type == kIflaIfname && !named) {
                                      named = true;
                                      const char* text = reinterpret_cast<const char*>(value);
                                      std::size_t n = strnlen(text, size);
                                      const void* colon = std::memchr(text, ':', n);
                                      if (colon) n = std::size_t(static_cast<const char*>(colon) - text);
                                      current = findByName(list_->first, text, n);
                                      if (current == nullptr) current = addRecord(text, n, mtu, index);
                                      return current != nullptr;
                                  }
                                  if (type == kIflaMtu) {
                                      if (size + kAttrHeaderSize != 8) return false;
                                      mtu = load32(value);
                                      if (current) current->mtu = mtu;
                                  }
                                  return true;
                              });
    }

    lan_interface* addRecord(const char* name, std::size_t length, uint32_t mtu, uint32_t index) {
        lan_interface* record = static_cast<lan_interface*>(std::calloc(1, offsetof(lan_interface, name) + length + 1));
        if (record == nullptr) return nullptr;
        std::memcpy(record->name, name, length);
        record->name[length] = '\0';
        record->mtu = mtu;
        record->index = index;
        record->next = list_->first;
        list_->first = record;
        return record;
    }

    bool takeAddress(const unsigned char* body, std::size_t length) {
        if (length < kIfaddrSize) return true;
        lan_interface* record = findByIndex(knownAtAddressDump_, load32(body + 4));
        if (record == nullptr) return true;
        return walkAttributes(body + kIfaddrSize, length - kIfaddrSize,
                              [&](uint16_t type, const unsigned char* value, std::size_t size) {
                                  if (size < 4) return true;
                                  uint32_t address;
                                  std::memcpy(&address, value, 4);
                                  if (type == kIfaLocal) return appendAddress(record->addresses, address);
                                  if (type == kIfaBroadcast) return appendAddress(record->broadcasts, address);
                                  return true;
                              });
    }

    sys_network_interfaces* list_;
    lan_interface* knownAtAddressDump_ = nullptr;
    int fd_ = -1;
    unsigned char stackBuffer_[kStackBufferSize];
    unsigned char* buffer_ = stackBuffer_;
    std::size_t bufferSize_ = kStackBufferSize;
};

}  // namespace

extern "C" int get_system_network_interfaces(sys_network_interfaces* list) {
    if (list == nullptr) return -1;
    Lister lister(list);
    return lister.run();
}

extern "C" void sys_network_interfaces_destroy(sys_network_interfaces* list) {
    if (list == nullptr) return;
    lan_interface* record = list->first;
    while (record) {
        lan_interface* next = record->next;
        std::free(record->addresses);
        std::free(record->broadcasts);
        std::free(record->description);
        std::free(record);
        record = next;
    }
    list->first = nullptr;
}

namespace basekit {

bool CollectNetInterfaceInfo(std::vector<NetInterfaceInfo>& out) {
    sys_network_interfaces list = {nullptr, nullptr};
    if (get_system_network_interfaces(&list) != 0) return false;
    struct Release {
        sys_network_interfaces* list;
        ~Release() { sys_network_interfaces_destroy(list); }
    } release{&list};
    std::vector<NetInterfaceInfo> collected;
    for (const lan_interface* r = list.first; r; r = r->next) {
        NetInterfaceInfo info;
        info.name = r->name;
        if (r->description) info.description = r->description;
        if (r->addresses) info.addresses.assign(r->addresses->addr, r->addresses->addr + r->addresses->count);
        if (r->broadcasts) info.broadcasts.assign(r->broadcasts->addr, r->broadcasts->addr + r->broadcasts->count);
        info.mtu = r->mtu;
        info.index = r->index;
        collected.push_back(std::move(info));
    }
    out.insert(out.end(), collected.begin(), collected.end());
    return true;
}

}  // namespace basekit
