// What both ends of the bridge share: module ids, response codes, connection
// modes and the socket address.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// Selects the listener of a command; the first word of every command frame.
typedef uint32_t ModuleIdType;

namespace bridge {
namespace module {
enum : ModuleIdType {
    Hello = 0,
    Ike = 2,
    IpsecSa = 3,
    Filters = 4,
    Policy = 5,
    Tokens = 6,
    CryptoPlugins = 7,
    Certificates = 8,
    UpdateStatus = 11,
    NetInterfaces = 12,
    LocalParams = 13,
    EventLog = 14,
    SnmpStatus = 15,
    SnmpIke = 16,
    SnmpFilters = 17,
    SnmpIpsecSa = 18,
    Cluster = 19,
    AlgPolicy = 20,
    AdminAuth = 21,
    IkeConfig = 22,
    AlgProxy = 23,
    RouteInjection = 24,
    Notifications = 25,
    UpdateEvents = 111,
    ProductInfo = 9999,
};
}  // namespace module

// The protocol version every hello carries.
extern const char* const kHelloVersion;  // "1.0"
// The session name of receive sessions.
extern const char* const kReceiverSessionName;  // "command receiver"
// The largest payload a reader accepts; longer frames end the connection.
constexpr uint32_t kMaxPayload = 256u * 1024 * 1024;

// What AddCommandListener (server or client side) throws for a module id that
// is taken; the registry is unchanged. what() is "Dup mod".
class DuplicateModule : public std::logic_error {
public:
    DuplicateModule() : std::logic_error("Dup mod") {}
};

// The bridge socket's abstract name: systemRunDir() (so under the product
// root when one is set) followed by "tunneld_sessions_socket".
std::string SocketName();
}  // namespace bridge

namespace CommandResponse {
enum RespCode {
    Success = 0,       // a reply payload follows
    NoListener = 1,    // no listener for the module id
    NoResponse = 3,    // produced locally: the response could not be read
    Refused = 4,       // the listener's handler returned false
    AuthRequired = 5,  // not authorised; a second code word follows
};
}

// 1: reads of responses may time out; 0: reads wait without limit.
enum ReadWriteMode_t { RW_MODE_WAIT = 0, RW_MODE_TIMEOUT = 1 };

// Which end create_unix_socket makes: 1 binds (the server), any other connects.
enum SocketSide { SOCKET_SIDE_CLIENT = 0, SOCKET_SIDE_SERVER = 1 };

// Makes a close-on-exec Unix stream socket on the abstract name and binds or
// connects it. -1 when bind or connect fails; socket()'s result when that
// fails; errno then tells why (EADDRINUSE: the name is taken).
int create_unix_socket(const std::string& name, int side);
