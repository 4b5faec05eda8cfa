// The catalogue of the local parameters: the value-name tables and the eight
// groups of the tree. Each member line is one catalogue row: name, default,
// range or table, and whether it is positional. The order of the rows is the
// file order and the positional order that the console tools' mirror reads.
#pragma once

#include "settingstore/param.h"
#include "settingstore/param_vector.h"
#include "settingstore/value_params.h"
#include "xlat_codepages.h"

namespace LPARAMS {
// The values of the IKE group's CRL_PROCESSING.
enum CRL_PROC_t { CRL_DISABLE = 0, CRL_ENABLE = 1, CRL_ENABLE_SOFT = 2 };

namespace Server {

extern const Variant LOG_LEVEL_VARIANTS[];
extern const Variant ENCODINGS_VARIANTS[];
extern const Variant LOG_LANGUAGE_VARIANTS[];
extern const Variant MANAGEMENT_PROTOCOL_VARIANTS[];
extern const Variant HA_MODE_VARIANTS[];
extern const Variant IKE_STATUS_VARIANTS[];
extern const Variant SERVERS_POLICY_VARIANTS[];
extern const Variant NATT_POLICY_VARIANTS[];
extern const Variant ERRNTF_POLICY_VARIANTS[];
extern const Variant IKE2_FRAGM_VARIANTS[];
extern const Variant ANTI_REPLAY_WINDOW_SIZE_VARIANTS[];
extern const Variant TFC_PADDING_VARIANTS[];
extern const Variant CRL_PROC_VARIANTS[];
extern const Variant LSP_SOURCE_VARIANTS[];
extern const Variant PMP_AUTH_VARIANTS[];
extern const Variant PMP_AUTH_MODE_VARIANTS[];
extern const Variant PMP_ID_TYPE_VARIANTS[];
extern const Variant UPDATE_SETTING_VARIANTS[];
extern const Variant UPDATE_MODE_VARIANTS[];
extern const Variant IF_TYPE_VARIANTS[];

// Numbers of the tables that other code compares values with.
enum ManagementProtocol { MANAGEMENT_OFF = 0, MANAGEMENT_HTTP = 1, MANAGEMENT_JK = 2 };
enum LspSource { SOURCE_DDP = 0, SOURCE_FILE = 1, SOURCE_PMP = 2, SOURCE_HMC = 3 };
enum PmpAuth { PMPAUTH_SIG = 0, PMPAUTH_PSK = 1 };
enum PmpIdType { PMPID_KEY_ID = 0, PMPID_IP = 1, PMPID_DNS = 2, PMPID_EMAIL = 3, PMPID_DN = 4, PMPID_KEY_ID_HEX = 5 };

const unsigned int kNoLimit = 4294967295u;

class LOG_t : public ParamGroup {
public:
    LOG_t() : ParamGroup("LOG") {}
    std::unique_ptr<ParamGroup> newBlank() const override { return std::unique_ptr<ParamGroup>(new LOG_t); }

    EnumParam LOG_LEVEL{this, "LOG_LEVEL", 1, LOG_LEVEL_VARIANTS};
    EnumParam LOG_LEVEL_KERNEL{this, "LOG_LEVEL_KERNEL", 1, LOG_LEVEL_VARIANTS};
    BoolParam FILELOG_ON{this, "FILELOG_ON", true};
    UIntParam MAX_LOG_SIZE{this, "MAX_LOG_SIZE", 104857600, 0, kNoLimit};
    UIntParam BACKUP_DEPTH{this, "BACKUP_DEPTH", 10, 0, 1000};
    BoolParam SYSLOG_ON{this, "SYSLOG_ON", false};
    EnumParam ENCODING_FROM{this, "ENCODING_FROM", xlat_cp::utf8, ENCODINGS_VARIANTS};
    EnumParam ENCODING_TO{this, "ENCODING_TO", xlat_cp::utf8, ENCODINGS_VARIANTS};
    UIntParam FACILITY{this, "FACILITY", 0, 0, 7};
    EnumParam LANGUAGE{this, "LANGUAGE", 0, LOG_LANGUAGE_VARIANTS};
    BoolParam WALL_ON{this, "WALL_ON", true};
    BoolParam VERBOSE_MODE_ON{this, "VERBOSE_MODE_ON", false};
    BoolParam VERBOSE_MODE_ON_KERNEL{this, "VERBOSE_MODE_ON_KERNEL", false};
    BoolParam SYSLOG_SINGLELINE{this, "SYSLOG_SINGLELINE", false};
};

class ADMIN_t : public ParamGroup {
public:
    ADMIN_t() : ParamGroup("ADMIN") {}
    std::unique_ptr<ParamGroup> newBlank() const override { return std::unique_ptr<ParamGroup>(new ADMIN_t); }

    UIntParam SESSION_EXPTIME{this, "SESSION_EXPTIME", 10, 0, 86400};
    BoolParam LOGIN_ON_SAVE_TOKEN_PASSWORD{this, "LOGIN_ON_SAVE_TOKEN_PASSWORD", true};
    StStParam ADMIN_GROUP{this, "ADMIN_GROUP", "admin"};
};

class JK_t : public ParamGroup {
public:
    JK_t() : ParamGroup("JK") {}
    std::unique_ptr<ParamGroup> newBlank() const override { return std::unique_ptr<ParamGroup>(new JK_t); }

    EnumParam MANAGEMENT_PROTOCOL{this, "MANAGEMENT_PROTOCOL", MANAGEMENT_JK, MANAGEMENT_PROTOCOL_VARIANTS};
    StStParam HTTP_URI{this, "HTTP_URI", "http://127.0.0.1:3118/distributor/"};
    UIntParam HTTP_TIMEOUT{this, "HTTP_TIMEOUT", 60, 0, kNoLimit};
    UIntParam MAX_REQUESTS_QUEUE{this, "MAX_REQUESTS_QUEUE", 128, 10, 1024};
    EnumParam LOG_LEVEL{this, "LOG_LEVEL", 1, LOG_LEVEL_VARIANTS};
};

class HA_t : public ParamGroup {
public:
    HA_t() : ParamGroup("HA") {}
    std::unique_ptr<ParamGroup> newBlank() const override { return std::unique_ptr<ParamGroup>(new HA_t); }

    StStParam ON_ACTIVATE_LSP{this, "ON_ACTIVATE_LSP", ""};
    EnumParam HA_MODE{this, "HA_MODE", 0, HA_MODE_VARIANTS};
    StStParam KEY{this, "KEY", ""};
    AddrParam MULTICAST_GROUP{this, "MULTICAST_GROUP", "234.56.78.90"};
    UIntParam MULTICAST_PORT{this, "MULTICAST_PORT", 35476, 0, 65535};
    EnumParam MULTICAST_FILTER_LOGLEVEL{this, "MULTICAST_FILTER_LOGLEVEL", 1, LOG_LEVEL_VARIANTS};
    ParamVector<MULTICAST_ADDR_t> MULTICAST_ADDRS{this, "MULTICAST_ADDRS"};
};

class IKE_t : public ParamGroup {
public:
    IKE_t() : ParamGroup("IKE") {}
    std::unique_ptr<ParamGroup> newBlank() const override { return std::unique_ptr<ParamGroup>(new IKE_t); }

    EnumParam IKE1_STATUS{this, "IKE1_STATUS", 2, IKE_STATUS_VARIANTS};
    EnumParam IKE2_STATUS{this, "IKE2_STATUS", 2, IKE_STATUS_VARIANTS};
    PortParam IKE_PORT{this, "IKE_PORT", 500};
    PortParam NATT_PORT{this, "NATT_PORT", 4500};
    UIntParam EXCHANGE_TIMEOUT{this, "EXCHANGE_TIMEOUT", 60, 5, 600};
    UIntParam SHORT_EXCHANGE_TIMEOUT{this, "SHORT_EXCHANGE_TIMEOUT", 5, 3, 60};
    UIntParam MAX_HALFOPEN{this, "MAX_HALFOPEN", 2048, 0, 8192};
    UIntParam WNDSIZE_INITIATOR{this, "WNDSIZE_INITIATOR", 64, 1, 256};
    UIntParam WNDSIZE_RESPONDER{this, "WNDSIZE_RESPONDER", 64, 1, 256};
    EnumParam SERVERS_POLICY{this, "SERVERS_POLICY", 1, SERVERS_POLICY_VARIANTS};
    EnumParam NATT_POLICY{this, "NATT_POLICY", 1, NATT_POLICY_VARIANTS};
    EnumParam ERRNTF_POLICY{this, "ERRNTF_POLICY", 100, ERRNTF_POLICY_VARIANTS};
    BoolParam IKE1_FRAGM_ENABLED{this, "IKE1_FRAGM_ENABLED", true};
    EnumParam IKE2_FRAGMENTATION{this, "IKE2_FRAGMENTATION", 1, IKE2_FRAGM_VARIANTS};
    BoolParam IKE_LIFETIME_JITTER{this, "IKE_LIFETIME_JITTER", true};
    BoolParam IPSEC_LIFETIME_JITTER{this, "IPSEC_LIFETIME_JITTER", true};
    QcdSParam QCD_SECRET{this, "QCD_SECRET", ""};
    BoolParam DPD_ENABLED{this, "DPD_ENABLED", true, Wire::FileOnly};
    UIntParam DPD_IDLE_TIME{this, "DPD_IDLE_TIME", 30, 0, 600, Wire::FileOnly};
    UIntParam NATKA_INTERVAL{this, "NATKA_INTERVAL", 20, 1, 60};
    UIntParam IPSEC_PROV_TRAFFIC{this, "IPSEC_PROV_TRAFFIC", 2048, 0, 16384};
    UIntParam IPSEC_DELAYED_DELETE_IN_SA{this, "IPSEC_DELAYED_DELETE_IN_SA", 5, 0, 60};
    EnumParam IPSEC_ANTI_REPLAY_WINDOW{this, "IPSEC_ANTI_REPLAY_WINDOW", 64, ANTI_REPLAY_WINDOW_SIZE_VARIANTS};
    EnumParam IPSEC_TFC_PADDING{this, "IPSEC_TFC_PADDING", 0, TFC_PADDING_VARIANTS};
    BoolParam SAVE_SA_ON_RELOAD_LSP{this, "SAVE_SA_ON_RELOAD_LSP", false};
    BoolParam PERSISTENT_SA{this, "PERSISTENT_SA", false};
    BoolParam IKECFG_MOST_UNUSED{this, "IKECFG_MOST_UNUSED", true};
    BoolParam IKECFG_AUTO_ROUTE{this, "IKECFG_AUTO_ROUTE", false};
    BoolParam RRI{this, "RRI", false};
    UIntParam RRI_TABLE_ID{this, "RRI_TABLE_ID", 111, 1, 255};
    CovertBoolParam ANYCONNECT{this, "ANYCONNECT", false, Wire::FileOnly};
    EnumParam CRL_PROCESSING{this, "CRL_PROCESSING", 0, CRL_PROC_VARIANTS};
    BoolParam CERT_IMPORT_WITH_UNKNOWN_CRITICAL{this, "CERT_IMPORT_WITH_UNKNOWN_CRITICAL", false, Wire::FileOnly};
    BoolParam CERT_IGNORE_KEY_USAGE_BITS{this, "CERT_IGNORE_KEY_USAGE_BITS", false, Wire::FileOnly};
    BoolParam CERT_IGNORE_EXT_KEY_USAGE{this, "CERT_IGNORE_EXT_KEY_USAGE", true, Wire::FileOnly};
    BoolParam CERT_CHAIN_VERIFY_TRUSTED{this, "CERT_CHAIN_VERIFY_TRUSTED", false, Wire::FileOnly};
    UIntParam IPSEC_TRSEL_MAX_SIZE{this, "IPSEC_TRSEL_MAX_SIZE", 50, 1, 255, Wire::FileOnly};
    UIntParam IPSEC_MAX_ICV_CHECK_FAILS{this, "IPSEC_MAX_ICV_CHECK_FAILS", 512, 0, 1000000000, Wire::FileOnly};
};

class POLICY_t : public ParamGroup {
public:
    POLICY_t() : ParamGroup("POLICY") {}
    std::unique_ptr<ParamGroup> newBlank() const override { return std::unique_ptr<ParamGroup>(new POLICY_t); }

    EnumParam SYSTEM_LSP_SOURCE{this, "SYSTEM_LSP_SOURCE", SOURCE_DDP, LSP_SOURCE_VARIANTS};
    StStParam SYSTEM_LSP_FROM_FILE{this, "SYSTEM_LSP_FROM_FILE", ""};
    StStParam PMP_SERVERS{this, "PMP_SERVERS", ""};
    EnumParam PMP_LOGLEVEL{this, "PMP_LOGLEVEL", 1, LOG_LEVEL_VARIANTS};
    EnumParam PMP_AUTH{this, "PMP_AUTH", PMPAUTH_SIG, PMP_AUTH_VARIANTS};
    EnumParam PMP_AUTH_MODE{this, "PMP_AUTH_MODE", 0, PMP_AUTH_MODE_VARIANTS};
    EnumParam PMP_IDTYPE{this, "PMP_IDTYPE", PMPID_KEY_ID, PMP_ID_TYPE_VARIANTS};
    StStParam PMP_IDDATA{this, "PMP_IDDATA", ""};
    StStParam LOCAL_CERT_SUBJECT{this, "LOCAL_CERT_SUBJECT", ""};
    StStParam PSK_NAME{this, "PSK_NAME", ""};
    UIntParam PMP_TIMEOUT{this, "PMP_TIMEOUT", 10, 5, kNoLimit};
    EnumParam DDP_LOGLEVEL{this, "DDP_LOGLEVEL", 0, LOG_LEVEL_VARIANTS};
};

class UPDATE_t : public ParamGroup {
public:
    UPDATE_t() : ParamGroup("UPDATE") {}
    std::unique_ptr<ParamGroup> newBlank() const override { return std::unique_ptr<ParamGroup>(new UPDATE_t); }

    UIntParam CHECK_UPDATE_INTERVAL{this, "CHECK_UPDATE_INTERVAL", 1800, 0, kNoLimit};
    StStParam PATH{this, "PATH", ""};
    StStParam AVAILABLE_UPDATE_VERSION{this, "AVAILABLE_UPDATE_VERSION", ""};
    StStParam DOWNLOADED_UPDATE_VERSION{this, "DOWNLOADED_UPDATE_VERSION", ""};
    StStParam UPDATE_VERSION{this, "UPDATE_VERSION", ""};
    StStParam SCHEDULE{this, "SCHEDULE", ""};
    EnumParam SETTING{this, "SETTING", 13, UPDATE_SETTING_VARIANTS};
    StStParam URL{this, "URL", ""};
    EnumParam MODE{this, "MODE", 4, UPDATE_MODE_VARIANTS};
    StStParam AVAILABLE_UPDATE_NAME{this, "AVAILABLE_UPDATE_NAME", ""};
    StStParam DOWNLOAD_PATH{this, "DOWNLOAD_PATH", ""};
    StStParam UPDATE_URI{this, "UPDATE_URI", ""};
    BoolParam VERIFY_DOWNLOADS{this, "VERIFY_DOWNLOADS", true};
    StStParam MACHINE_ID_FILE{this, "MACHINE_ID_FILE", "", Wire::FileOnly};
    StStParam MACHINE_ID_TYPE{this, "MACHINE_ID_TYPE", "", Wire::FileOnly};
};

// One element of the INTERFACES list.
class INTERFACE_t : public ParamGroup {
public:
    INTERFACE_t() : ParamGroup("INTERFACE") {}
    std::unique_ptr<ParamGroup> newBlank() const override { return std::unique_ptr<ParamGroup>(new INTERFACE_t); }

    StStParam REAL_NAME{this, "REAL_NAME", ""};
    StStParam PSEUDO_NAME{this, "PSEUDO_NAME", ""};
    EnumParam TYPE{this, "TYPE", 0, IF_TYPE_VARIANTS};
};

}  // namespace Server
}  // namespace LPARAMS
