// Policy activation requests, the status of the active policy and the policy
// settings, with their bridge wire forms (module 5). The consoles decode these
// field by field, so the wire order below is fixed; it is not always the
// declaration order.
#pragma once

#include <cstdint>
#include <string>

#include "cmdlink/stream.h"

// Where a request or the active policy comes from.
enum LSPtype_t : int32_t {
    LSP_TYPE_UNKNOWN = -1,  // a request whose source could not be told
    LSP_TYPE_DDP = 0,       // default driver policy
    LSP_TYPE_HMC = 1,       // a local management-server program pushes the text
    LSP_TYPE_FILE = 2,
    LSP_TYPE_PMP = 3,  // management protocol
};

// The default driver policy modes of the packet module.
enum : int32_t { LSP_DDP_DROP_ALL = 0, LSP_DDP_DROP_ALL_EXCEPT_DHCP = 1, LSP_DDP_PASS_ALL = 2 };

// Log levels of PMP_LOGLEVEL and DDP_LOGLEVEL.
enum : int32_t { _LL_DISABLED = 0, _LL_EVENTS = 1, _LL_DETAILS = 2, _LL_VERBOSE = 3 };

// PMP_AUTH, PMP_AUTH_MODE and PMP_IDTYPE.
enum : int32_t { PMPAUTH_SIG = 0, PMPAUTH_PSK = 1 };
enum : int32_t { PMPAUTH_MM = 0, PMPAUTH_AM = 1 };
enum : int32_t {
    PMPID_KEY_ID = 0,
    PMPID_IP = 1,
    PMPID_DNS = 2,
    PMPID_EMAIL = 3,
    PMPID_DN = 4,
    PMPID_KEY_ID_HEX = 5,
};

// Management-protocol parameters (mirrors of the POLICY group's PMP_* values).
struct LSPpmp_params_t {
    std::string servers;
    int32_t loglevel = _LL_VERBOSE;
    int32_t auth = PMPAUTH_SIG;
    int32_t auth_mode = PMPAUTH_MM;
    int32_t idtype = PMPID_DN;
    std::string iddata;
    std::string cert_subject;  // empty: any local certificate
    std::string psk_name;      // the key's name, never the key
    int32_t timeout = 10;

    template <class S>
    void sync(S& s) {
        s& servers& loglevel& auth& auth_mode& idtype& iddata& cert_subject& psk_name& timeout;
    }
};

// The head shared by a request and the status.
struct LSPbase_info_t {
    int32_t type = LSP_TYPE_DDP;
    std::string path;
    LSPpmp_params_t pmp;
    int32_t ddp = LSP_DDP_PASS_ALL;

    template <class S>
    void sync(S& s) {
        s& type& path& pmp& ddp;
    }
};

// One activation request. The text travels only inside the daemon.
struct LSPrequest_t : LSPbase_info_t {
    std::string text;

    template <class S>
    void sync(S& s) {
        LSPbase_info_t::sync(s);
    }
};

// The status of the active policy.
struct LSPinfo_t : LSPbase_info_t {
    int32_t time = 0;
    bool from_db = false;
    bool connected = false;
    bool cred_present = true;
    bool in_progress = false;
    std::string title;
    std::string hash;
    std::string last_error;  // "#warn: ..." is a warning
    std::string pmp_session;
    std::string pmp_cert_subject;
    int32_t pmp_cert_key_alg = 0;
    std::string pmp_cert_issuer;
    std::string pmp_cert_serial;
    int32_t cert_status = 0;
    std::string cert_status_text;

    // The session comes after the certificate on the wire.
    template <class S>
    void sync(S& s) {
        LSPbase_info_t::sync(s);
        s& time& from_db& connected& cred_present& in_progress& title& hash& last_error& pmp_cert_subject&
            pmp_cert_key_alg& pmp_cert_issuer& pmp_cert_serial& pmp_session& cert_status& cert_status_text;
    }
};

namespace LSPcmd {

// The policy settings (commands 3 and 4).
struct LSPsettings_t {
    int32_t source = 0;  // SYSTEM_LSP_SOURCE
    int32_t ddp = LSP_DDP_PASS_ALL;
    int32_t ddp_loglevel = _LL_DISABLED;
    std::string path;  // SYSTEM_LSP_FROM_FILE
    LSPpmp_params_t pmp;

    // The log level is last on the wire, third in the record.
    template <class S>
    void sync(S& s) {
        s& source& ddp& path& pmp& ddp_loglevel;
    }
};

}  // namespace LSPcmd
