// The console side of the daemon's security-policy service (module 5): the
// policy status and the texts the tools print for it, the system policy
// settings, the activations and the text of the active policy. For its
// summary it also asks the cluster service (module 19) for the node's mode.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

class CommandStreamIn;
class CommandStreamOut;

// Kinds of policy in the policy records.
enum LSPtype_t : int32_t {
    LSP_TYPE_DDP = 0,  // default driver policy
    LSP_TYPE_HMC = 1,  // management server
    LSP_TYPE_FILE = 2,
    LSP_TYPE_PMP = 3,  // management protocol
};

// The head that a required policy and the active one share, in wire order.
struct LSPbase_info_t {
    int32_t type = LSP_TYPE_DDP;
    std::string path;
    std::string pmp_servers;
    int32_t pmp_loglevel = 3;
    int32_t pmp_auth = 0;       // 0 certificate, 1 preshared key
    int32_t pmp_auth_mode = 0;  // 0 main mode, 1 aggressive mode
    int32_t pmp_idtype = 4;     // 0 key id, 1 IP, 2 DNS, 3 e-mail, 4 DN, 5 key id in hex
    std::string pmp_iddata;
    std::string cert_subject;  // empty: any local certificate
    std::string psk_name;
    int32_t pmp_timeout = 10;
    int32_t ddp = 2;  // 0 drop all, 1 drop all except DHCP, 2 pass all
};

// The policy the local parameters ask for.
struct LSPrequest_t : LSPbase_info_t {};

// The active policy.
struct LSPinfo_t : LSPbase_info_t {
    time_t time = 0;  // 32 bits on the wire, unsigned
    bool from_db = false;
    bool connected = false;
    bool cred_present = true;
    bool in_progress = false;
    std::string title;
    std::string hash;
    std::string last_error;  // may begin with "#warn: "
    std::string pmp_cert_subject;
    uint32_t pmp_cert_key_alg = 0;  // pki_alg_t
    std::string pmp_cert_issuer;
    std::string pmp_cert_serial;
    std::string pmp_session;  // not used by the consoles
    uint32_t cert_status = 0;
    std::string cert_status_text;  // the date of statuses 2 to 4
};

namespace LSPcmd {

// The system policy settings (module 5 commands 3 and 4), in wire order.
struct LSPsettings_t {
    int32_t source = 0;  // 0 SOURCE_DDP, 1 SOURCE_FILE, 2 SOURCE_PMP, 3 SOURCE_HMC
    int32_t ddp = 2;
    std::string path;
    std::string pmp_servers;
    int32_t pmp_loglevel = 3;
    int32_t pmp_auth = 0;
    int32_t pmp_auth_mode = 0;
    int32_t pmp_idtype = 4;
    std::string pmp_iddata;
    std::string cert_subject;
    std::string psk_name;
    int32_t pmp_timeout = 10;
    int32_t ddp_loglevel = 0;
};

enum { SOURCE_DDP = 0, SOURCE_FILE = 1, SOURCE_PMP = 2, SOURCE_HMC = 3 };

}  // namespace LSPcmd

// The decoders of the replies; each reads into its record only when the
// whole layout was there, else throws CommandStreamError leaving the record
// as it was.
void readPolicyStatus(CommandStreamIn& in, LSPrequest_t& request, LSPinfo_t& info);
void readPolicySettings(CommandStreamIn& in, LSPcmd::LSPsettings_t& settings);
void writePolicySettings(CommandStreamOut& out, const LSPcmd::LSPsettings_t& settings);
// Module 19 command 3: the node's cluster mode.
uint32_t readNodeMode(CommandStreamIn& in);

class LSPController {
public:
    enum InfoType {
        INFO_NO_SERVICE = 0,  // the policy service could not be reached
        INFO_IN_PROGRESS = 1,
        INFO_ACTIVE = 2,  // a policy is active and nothing is wrong
        INFO_ERROR = 3,   // not the required policy, or a diagnosis
    };

    // Reads the status (5/2; in summary mode also 19/3) into both records.
    // With a text: it becomes the summary or the status line; with a kind:
    // the kind of status. True when the status arrived.
    bool cmdGetPolicyInfo(LSPinfo_t& info, LSPrequest_t& request, std::string* text = nullptr, InfoType* kind = nullptr,
                          bool summary = false);
    bool cmdGetSettings(LSPcmd::LSPsettings_t& settings);
    // saved: the daemon wrote its local parameters.
    bool cmdSetSettings(const LSPcmd::LSPsettings_t& settings, bool& saved);
    // Activates the current policy again; text is left as it is.
    bool cmdActivateCurrent(std::string& text, const std::string& initiator);
    bool cmdActivateDDP(const std::string& initiator);
    // Activates the system policy, sending the policy file's bytes along when
    // the settings name a file; message gets the daemon's text. A file that
    // cannot be read is refused before anything is sent: false, with the
    // reason (readPolicyFile's) in message.
    bool cmdActivateSystem(std::string& message, const std::string& initiator);
    // The text of the active policy.
    bool cmdViewCurrent(std::string& text);
    // The daemon answers with no text.
    bool cmdViewSystem(std::string& text);

    static const char* getDisconnectString();

    // "DB" and "TOKEN" (case ignored), which name the stored policy and the
    // active token's instead of a file.
    static bool namesStoredPolicy(const std::string& path);
    // The text of the policy file at path, read whole: true with it (empty for
    // the stored policies' names, which the daemon reads itself); false when
    // it cannot be opened or read, with reason "PATH: the system's error".
    static bool readPolicyFile(const std::string& path, std::string& text, std::string& reason);

    // The texts of a status already read (what cmdGetPolicyInfo composes
    // after the reply). nodeLine: the cluster line of the summary.
    static InfoType composeStatusLine(const LSPinfo_t& info, const LSPrequest_t& request, std::string& text);
    static InfoType composeSummary(LSPinfo_t& info, const LSPrequest_t& request, const std::string& nodeLine,
                                   std::string& text);
    // The cluster line for a node mode.
    static std::string nodeModeLine(uint32_t mode);
    // A time as the status texts and the event log show it: ctime's 24
    // characters without the line end, "Bad time" when it has none.
    static std::string timeText(time_t time);
};
