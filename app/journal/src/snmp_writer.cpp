#include "journal/snmp_writer.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

// Only the library's record layouts and constants are taken from its headers;
// its functions are looked up at run time.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/types.h>
#include <net-snmp/library/asn1.h>
#include <net-snmp/library/snmp.h>

#include "ip4text.h"
#include "journal/file_log.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"

namespace {

constexpr unsigned kFunctionCount = 10;
const char* const kFunctionNames[kFunctionCount] = {
    "netsnmp_get_version",   "snmp_sess_init", "snmp_open",     "snmp_close", "snmp_pdu_create",
    "snmp_pdu_add_variable", "snmp_send",      "snmp_free_pdu", "get_myaddr", "netsnmp_malloc",
};

std::string g_community = "morvek";

// True for "5.6" and every later version.
bool version_accepted(const char* version) {
    unsigned major = 0, minor = 0;
    if (version == nullptr || sscanf(version, "%u.%u", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 6);
}

}  // namespace

struct netsnmp_functions_t {
    void* handle = nullptr;
    const char* (*get_version)() = nullptr;
    void (*sess_init)(netsnmp_session*) = nullptr;
    netsnmp_session* (*open)(netsnmp_session*) = nullptr;
    int (*close)(netsnmp_session*) = nullptr;
    netsnmp_pdu* (*pdu_create)(int) = nullptr;
    netsnmp_variable_list* (*pdu_add_variable)(netsnmp_pdu*, const oid*, size_t, u_char, const void*, size_t) = nullptr;
    int (*send)(netsnmp_session*, netsnmp_pdu*) = nullptr;
    void (*free_pdu)(netsnmp_pdu*) = nullptr;
    in_addr_t (*get_myaddr)() = nullptr;
    void* (*malloc)(size_t) = nullptr;
    netsnmp_session* session = nullptr;
    uint32_t agent_address = 0;  // network order

    void** slot(unsigned i) {
        void** slots[kFunctionCount] = {
            reinterpret_cast<void**>(&get_version), reinterpret_cast<void**>(&sess_init),
            reinterpret_cast<void**>(&open),        reinterpret_cast<void**>(&close),
            reinterpret_cast<void**>(&pdu_create),  reinterpret_cast<void**>(&pdu_add_variable),
            reinterpret_cast<void**>(&send),        reinterpret_cast<void**>(&free_pdu),
            reinterpret_cast<void**>(&get_myaddr),  reinterpret_cast<void**>(&malloc),
        };
        return slots[i];
    }
};

const char* TNetsnmpLoader::versioned_library_name = "libnetsnmp.so.40";
const char* TNetsnmpLoader::library_name = "libnetsnmp.so";

TNetsnmpLoader::TNetsnmpLoader() : functions_(new netsnmp_functions_t) {}

TNetsnmpLoader::~TNetsnmpLoader() {
    close_session();
    delete functions_;
}

bool TNetsnmpLoader::Load() {
    if (loaded_) return true;
    void* handle = dlopen(versioned_library_name, RTLD_NOW | RTLD_NODELETE);
    if (handle == nullptr) handle = dlopen(library_name, RTLD_NOW | RTLD_NODELETE);
    if (handle == nullptr) {
        TLogMessage(LOG_MSG_SYSTEM_FAILED_LOAD_LIBRARY, no_log_ident()).addStr(library_name);
        return false;
    }
    functions_->handle = handle;
    bool ok = true;
    *functions_->slot(0) = dlsym(handle, kFunctionNames[0]);
    if (functions_->get_version == nullptr || !version_accepted(functions_->get_version())) ok = false;
    for (unsigned i = 1; ok && i < kFunctionCount; ++i) {
        *functions_->slot(i) = dlsym(handle, kFunctionNames[i]);
        if (*functions_->slot(i) == nullptr) ok = false;
    }
    if (!ok) {
        dlclose(handle);
        functions_->handle = nullptr;
        return false;
    }
    loaded_ = true;
    return true;
}

void TNetsnmpLoader::Unload() {
    if (!loaded_) return;
    dlclose(functions_->handle);
    functions_->handle = nullptr;
    loaded_ = false;
}

bool TNetsnmpLoader::open_session(uint32_t local_address, uint16_t local_port, uint32_t receiver_address,
                                  uint16_t receiver_port) {
    if (!Load()) return is_session_open();
    netsnmp_session settings;
    functions_->sess_init(&settings);
    char peer[32];
    const int at = ip4text::formatTo(receiver_address, peer);
    snprintf(peer + at, sizeof peer - at, ":%u", receiver_port);
    settings.version = SNMP_VERSION_1;
    settings.peername = peer;
    settings.community = reinterpret_cast<u_char*>(&g_community[0]);
    settings.community_len = g_community.size();
    functions_->session = functions_->open(&settings);

    // The agent address: the local one, else the address the route to the
    // receiver leaves from.
    uint32_t agent = htonl(local_address);
    if (local_address == 0) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(local_port);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(receiver_port);
        remote.sin_addr.s_addr = htonl(receiver_address);
        socklen_t length = sizeof local;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
            agent = local.sin_addr.s_addr;
        if (fd >= 0) close(fd);
        if (agent == 0) agent = functions_->get_myaddr();
    }
    functions_->agent_address = agent;
    return is_session_open();
}

void TNetsnmpLoader::close_session() {
    if (functions_->session != nullptr && loaded_) functions_->close(functions_->session);
    functions_->session = nullptr;
    Unload();
}

bool TNetsnmpLoader::is_session_open() const { return functions_->session != nullptr; }

void TNetsnmpLoader::send_log_trap(long code, const char* text, unsigned length) {
    if (!loaded_ || functions_->session == nullptr) return;
    netsnmp_pdu* pdu = functions_->pdu_create(SNMP_MSG_TRAP);
    if (pdu == nullptr) return;
    static const oid kEnterprise[] = {1, 3, 6, 1, 4, 1, elog::SNMP_ENTERPRISE};
    static const oid kVariable[] = {1, 3, 6, 1, 4, 1, elog::SNMP_ENTERPRISE, 1, 8, 1, 18};
    pdu->trap_type = 6;  // enterprise specific
    pdu->specific_type = code;
    pdu->time = 0;
    memcpy(pdu->agent_addr, &functions_->agent_address, 4);
    pdu->enterprise = static_cast<oid*>(functions_->malloc(sizeof kEnterprise));
    if (pdu->enterprise != nullptr) {
        memcpy(pdu->enterprise, kEnterprise, sizeof kEnterprise);
        pdu->enterprise_length = sizeof kEnterprise / sizeof kEnterprise[0];
    }
    functions_->pdu_add_variable(pdu, kVariable, sizeof kVariable / sizeof kVariable[0], ASN_OCTET_STR, text, length);
    if (functions_->send(functions_->session, pdu) == 0) functions_->free_pdu(pdu);
}

SnmpLogWriter::SnmpLogWriter() = default;

SnmpLogWriter::~SnmpLogWriter() { Stop(); }

long SnmpLogWriter::trap_code(log_msg_id id) {
    switch (id) {
        case 80: return 123;  // IKE SA created
        case 83: return 666;  // IKE SA deleted
        case 375: return 56;  // IPsec SA bundle created
        case 378: return 57;  // IPsec SA deleted
        default: return 73;
    }
}

bool SnmpLogWriter::Restart(const LPCFG::netpeer_t& local, const std::vector<LPCFG::netpeer_t>& receivers,
                            const std::vector<log_msg_id>& ids) {
    Lock lock(*this);
    Stop();
    if (receivers.empty() || ids.empty()) return true;
    if (!loader_.open_session(local.address, local.port, receivers[0].address, receivers[0].port)) return false;
    for (log_msg_id id : ids) {
        if (id == LOG_MSG_NONE) continue;
        if (id == 0) {
            all_ = true;
            break;
        }
        ids_.insert(id);
    }
    return true;
}

void SnmpLogWriter::Stop() {
    Lock lock(*this);
    ids_.clear();
    all_ = false;
    loader_.close_session();
}

void SnmpLogWriter::WriteMessage(log_msg_bits bits, long time, const char* source, const char* text) {
    Lock lock(*this);
    const log_msg_id id = static_cast<log_msg_id>(log_bits_id(bits));
    if (!loader_.is_session_open() || (!all_ && ids_.count(id) == 0)) return;
    char stamp[32];
    if (format_time_string(static_cast<uint32_t>(time), stamp) == 0) return;
    text_.resize(0);
    strout_t<strbuf_t<1024>> out(text_);
    out.str(stamp).str("\t").str(source).str("\t\t").str(log_severity_word(bits)).str("\t").str(text);
    loader_.send_log_trap(trap_code(id), out.c_str(), out.position());
}

namespace elog {

SnmpLogWriter& snmp_writer() {
    static SnmpLogWriter writer;
    return writer;
}

bool SetSnmpParams(const LPCFG::netpeer_t& local, const std::vector<LPCFG::netpeer_t>& receivers,
                   const std::vector<log_msg_id>& ids) {
    return snmp_writer().Restart(local, receivers, ids);
}

void ClearSnmpParams() { snmp_writer().Stop(); }

void SetSnmpCommunity(const char* community) {
    SnmpLogWriter::Lock lock(snmp_writer());
    g_community = community != nullptr ? community : "";
}

}  // namespace elog
