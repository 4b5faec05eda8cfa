#include "pmp/pmp_tools.h"

#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include "asn_printable.h"
#include "ike/ike_query.h"
#include "iputils.h"
#include "pmp/pmp_client.h"
#include "pmp/pmp_protocol.h"
#include "prodinfo.h"
#include "settingstore/server.h"

std::string g_pmp_sysid;
basekit::ObjectLevelLockable g_pmp_sysid_lock;

namespace {

const char kSysidHeader[] = "pmp-sysid=";
const char kUndefined[] = "undefined";
const char kUnknown[] = "Unknown";
const char kCopyName[] = "hmcresponse.dat";
const mode_t kCopyMode = 0640;  // owner writes, the group may read

// zlib counts in uInt; longer buffers are handed over in pieces.
const size_t kZlibChunk = UINT_MAX;

struct MethodPrefix {
    unsigned method;
    const char* prefix;
};
const MethodPrefix kMethodPrefixes[] = {
    {PMP::Request_t::AUTH_EAP, "EAP@"},
    {PMP::Request_t::AUTH_PRESHARED_KEY, "PSK@"},
};

enum class IdForm { AsIs, Ipv4, Dn };
struct IdentityForm {
    IkeIdentityType type;
    const char* tag;
    IdForm form;
};
const IdentityForm kIdentityForms[] = {
    {IKE_ID_KEY_ID, "KEYID:", IdForm::AsIs}, {IKE_ID_IPV4, "IP4:", IdForm::Ipv4}, {IKE_ID_FQDN, "FQDN:", IdForm::AsIs},
    {IKE_ID_EMAIL, "EMAIL:", IdForm::AsIs},  {IKE_ID_DN, "DN:", IdForm::Dn},
};

// The first line of the file (line feed not kept), or false when the file
// cannot be read or holds no line of at most PMP_TOOLS_MAX_MACHINE_ID bytes.
// Non-blocking, so a FIFO named by mistake cannot hold the identity lock.
bool readFirstLine(const std::string& path, std::string& line) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    std::string text;
    char buf[512];
    bool ended = false;
    while (text.size() <= PMP_TOOLS_MAX_MACHINE_ID) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) {
            ended = true;
            break;
        }
        const char* feed = static_cast<const char*>(memchr(buf, '\n', static_cast<size_t>(n)));
        if (feed != nullptr) {
            text.append(buf, static_cast<size_t>(feed - buf));
            ended = true;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (!ended || text.size() > PMP_TOOLS_MAX_MACHINE_ID) return false;
    line.swap(text);
    return true;
}

// "XX-XX-XX-XX-XX-XX" of the first non-loopback interface entry with a
// 6-byte link-layer address, in the order the system lists them.
bool firstMacAddress(std::string& text) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (struct ifaddrs* ifa = list; ifa != nullptr && !found; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
        if ((ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
        const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(ifa->ifa_addr);
        if (ll->sll_halen != 6) continue;
        char mac[18];
        snprintf(mac, sizeof mac, "%02X-%02X-%02X-%02X-%02X-%02X", ll->sll_addr[0], ll->sll_addr[1], ll->sll_addr[2],
                 ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
        text = mac;
        found = true;
    }
    freeifaddrs(list);
    return found;
}

// The header for this message; true when its source lasts and it may be kept.
bool formSysid(std::string& header) {
    header = kSysidHeader;
    const auto& update = LPARAMS::server.UPDATE;
    const std::string file = update.MACHINE_ID_FILE.getValue();
    std::string identity;
    bool lasting;
    if (!file.empty()) {
        const std::string type = update.MACHINE_ID_TYPE.getValue();
        if (!type.empty()) header += type + ":";
        lasting = readFirstLine(file, identity) && !identity.empty();
    } else {
        header += "MAC:";
        lasting = firstMacAddress(identity);
    }
    header += lasting ? identity : kUndefined;
    return lasting;
}

// Hands zlib the next piece of the input once it has read the last one
// (an input longer than zlib counts goes in pieces).
void feed(z_stream& stream, const uint8_t*& next, size_t& left) {
    if (stream.avail_in != 0 || left == 0) return;
    const size_t piece = std::min(left, kZlibChunk);
    stream.next_in = const_cast<Bytef*>(next);
    stream.avail_in = static_cast<uInt>(piece);
    next += piece;
    left -= piece;
}

// Inflates the whole of input into out; see pmp_tools_uncompress_data.
bool inflateAll(const std::string& input, std::string& out) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return false;
    const uint8_t* next = reinterpret_cast<const uint8_t*>(input.data());
    size_t left = input.size();
    // One byte of room past the limit tells a stream that ends at the limit
    // from one that goes on.
    const size_t cap = PMP_TOOLS_MAX_UNCOMPRESSED + 1;
    // Received bodies are mostly policy texts, which inflate to several times
    // their size: start where that fits, then double.
    out.resize(input.size() <= cap / 10 ? std::max<size_t>(input.size() * 10, 256) : cap);
    size_t produced = 0;
    int rc = Z_OK;
    for (;;) {
        if (produced == out.size()) {
            if (out.size() == cap) break;
            out.resize(std::min(out.size() * 2, cap));
        }
        feed(stream, next, left);
        const size_t space = std::min(out.size() - produced, kZlibChunk);
        stream.next_out = reinterpret_cast<Bytef*>(&out[produced]);
        stream.avail_out = static_cast<uInt>(space);
        rc = inflate(&stream, Z_NO_FLUSH);
        produced += space - stream.avail_out;
        // A buffer error with room left means the input ran out: truncated.
        if (rc == Z_OK || (rc == Z_BUF_ERROR && stream.avail_out == 0)) continue;
        break;
    }
    // Bytes after the stream's end are dropped unseen, as zlib's uncompress
    // drops them: what agents and servers already exchange keeps working.
    const bool whole = rc == Z_STREAM_END && produced < cap;
    inflateEnd(&stream);
    if (!whole) return false;
    out.resize(produced);
    return true;
}

void appendIdentity(const IkeIdPtr& id, const IdentityForm& form, std::string& text, bool& readable) {
    const char* data = reinterpret_cast<const char*>(id.data);
    if (id.length != 0 && data == nullptr) {
        readable = false;
        return;
    }
    switch (form.form) {
        case IdForm::AsIs:
            if (id.length != 0) text.append(data, id.length);
            return;
        case IdForm::Ipv4: {
            if (id.length != 4) {
                readable = false;
                return;
            }
            const uint32_t address = uint32_t(id.data[0]) << 24 | uint32_t(id.data[1]) << 16 |
                                     uint32_t(id.data[2]) << 8 | uint32_t(id.data[3]);
            char dotted[IPUtils::kIpTextSize];
            text += IPUtils::ip2str(address, dotted);
            return;
        }
        case IdForm::Dn:
            readable = asn_dn_to_printable(id.data, id.length, text, PrintableDnOrderDer, OID_MAP_HANDLE_DEFAULT_FILE);
            return;
    }
}

bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool pmp_tools_compress_data(const std::string& input, std::string& output) {
    if (input.empty()) {
        output.clear();
        return true;
    }
    // compressBound covers the worst case, so one pass always fits; deflate's
    // bytes do not depend on the room it is given, so they are those that
    // retries with a growing buffer would give.
    uLongf length = compressBound(static_cast<uLong>(input.size()));
    std::string out(length, '\0');
    const int rc = compress2(reinterpret_cast<Bytef*>(&out[0]), &length, reinterpret_cast<const Bytef*>(input.data()),
                             static_cast<uLong>(input.size()), Z_DEFAULT_COMPRESSION);
    if (rc != Z_OK) return false;
    out.resize(length);
    output.swap(out);
    return true;
}

bool pmp_tools_uncompress_data(const std::string& input, std::string& output) {
    if (input.empty()) return false;
    std::string out;
    if (!inflateAll(input, out)) return false;
    output.swap(out);
    return true;
}

void pmp_tools_add_attr_sysid(IkeQuery& query) {
    basekit::ObjectLevelLockable::Lock guard(g_pmp_sysid_lock);
    if (g_pmp_sysid.empty()) {
        std::string header;
        const bool lasting = formSysid(header);
        // A source that gave nothing is tried again with the next message.
        if (!lasting) {
            query.addParam(IKE_QP_CFG_ATTRIBUTES, PMP::ATTR_JK_HEADER, reinterpret_cast<const uint8_t*>(header.data()),
                           static_cast<uint32_t>(header.size()));
            return;
        }
        g_pmp_sysid.swap(header);
    }
    // A refusal is the engine's to judge: it fails the exchange when the
    // attribute was needed and could not be carried.
    query.addParam(IKE_QP_CFG_ATTRIBUTES, PMP::ATTR_JK_HEADER, reinterpret_cast<const uint8_t*>(g_pmp_sysid.data()),
                   static_cast<uint32_t>(g_pmp_sysid.size()));
}

void pmp_tools_form_jk_client_id(const IkeIdPtr& id, unsigned method, std::string& text) {
    text.clear();
    const IdentityForm* form = nullptr;
    for (const IdentityForm& f : kIdentityForms)
        if (f.type == id.type) form = &f;
    if (form == nullptr) {
        text = kUnknown;
        return;
    }
    for (const MethodPrefix& m : kMethodPrefixes)
        if (m.method == method) text += m.prefix;
    text += form->tag;
    bool readable = true;
    appendIdentity(id, *form, text, readable);
    if (!readable) text = kUnknown;
}

bool pmp_tools_save_received_data_to_file(const std::string& data, const char* suffix) {
    std::string path = std::string(systemLogDir()) + kCopyName;
    if (suffix != nullptr) path += suffix;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kCopyMode);
    if (fd < 0) return false;
    // The umask (process-wide, so never changed here) may have taken bits,
    // and a file that was there keeps its old mode: set it on the descriptor.
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && (st.st_mode & 07777) != kCopyMode) ok = fchmod(fd, kCopyMode) == 0;
    ok = ok && !data.empty() && writeAll(fd, data);
    if (close(fd) != 0) ok = false;
    return ok;
}

void pmp_tools_apply_lparams_(bool before) {
    if (before) return;
    basekit::ObjectLevelLockable::Lock guard(g_pmp_sysid_lock);
    g_pmp_sysid.clear();
}

void pmp_tools_init() {
    auto& group = LPARAMS::server.UPDATE;
    LPARAMS::Server::Param::Lock guard(group);
    auto& callbacks = group.applyCallbacks;
    if (std::find(callbacks.begin(), callbacks.end(), pmp_tools_apply_lparams_) == callbacks.end())
        callbacks.push_back(pmp_tools_apply_lparams_);
}

void pmp_tools_fini() {
    // Leaves the group, so a start after a stop does not call it twice.
    auto& group = LPARAMS::server.UPDATE;
    LPARAMS::Server::Param::Lock guard(group);
    auto& callbacks = group.applyCallbacks;
    callbacks.erase(std::remove(callbacks.begin(), callbacks.end(), pmp_tools_apply_lparams_), callbacks.end());
}

bool pmp_tools_cookie_is_sendable(const char* cookie, size_t length) {
    if (cookie == nullptr || length == 0) return false;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(cookie[i]);
        // cookie-octet: visible ASCII but '"', ',', ';' and '\\'.
        if (c < 0x21 || c > 0x7E || c == '"' || c == ',' || c == ';' || c == '\\') return false;
    }
    return true;
}

namespace {

bool isLoopbackAddress(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
        return (a >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    }
    return false;
}

}  // namespace

bool pmp_tools_host_is_loopback(const std::string& host) {
    static const char kLocal[] = "localhost";
    const size_t n = sizeof kLocal - 1;
    if (strcasecmp(host.c_str(), kLocal) == 0 || (host.size() > n && host[host.size() - n - 1] == '.' &&
                                                  strcasecmp(host.c_str() + host.size() - n, kLocal) == 0))
        return true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    bool loopback = true;
    for (const addrinfo* a = found; a != nullptr && loopback; a = a->ai_next)
        loopback = a->ai_addr != nullptr && isLoopbackAddress(a->ai_addr);
    freeaddrinfo(found);
    return loopback;
}
