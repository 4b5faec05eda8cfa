// The catalogue of the local parameter groups: every group's parameters in
// wire order with their texts, defaults, ranges and value tables, and the
// groups' constraints. The texts are the cells of the "paramkit" module;
// the few texts it lacks come from LCLP.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "consolekit/lparams_client.h"
#include "consolekit/lptexts.h"

namespace LPARAMS {

namespace {

const char* const kEmpty = "";
const TextCell kNoHelp = &kEmpty;
const unsigned kNoLimit = 4294967295u;

// The daemon's own default of the relay's address (loopback, port 3118).
const char* const kDefaultHttpUri = "http://127.0.0.1:3118/distributor/";

}  // namespace

#define CELL(id) (&LCLP__##id)
#define VARIANT(value, id) \
    { value, CELL(id), #id }
#define VARIANT_NAMED(value, id, name) \
    { value, CELL(id), name }
#define END_OF_TABLE \
    { 0, nullptr, nullptr }

Variant LOG_LEVEL_VARIANTS[] = {VARIANT(0, _LL_DISABLED), VARIANT(1, _LL_EVENTS), VARIANT(2, _LL_DETAILS),
                                VARIANT(3, _LL_VERBOSE), END_OF_TABLE};
Variant ENCODINGS_VARIANTS[] = {VARIANT(7, XLAT_KOI8R), VARIANT(8, XLAT_DOS), VARIANT(1251, XLAT_1251),
                                VARIANT(6, XLAT_UTF8), END_OF_TABLE};
Variant LOG_LANGUAGE_VARIANTS[] = {VARIANT(0, LOG_LANG_ENG), VARIANT(1, LOG_LANG_RUS), END_OF_TABLE};
// Titles 1 and 2 have no dictionary text: set at load time below.
Variant MANAGEMENT_PROTOCOL_VARIANTS[] = {
    VARIANT(0, MANAGEMENT_OFF), {1, nullptr, "MANAGEMENT_HTTP"}, {2, nullptr, "MANAGEMENT_JK"}, END_OF_TABLE};
Variant IF_TYPE_VARIANTS[] = {VARIANT(0, IP_ENC_GENERIC), VARIANT(1, IP_ENC_L2_BRIDGE),
                              VARIANT(2, IP_ENC_L2_BRIDGE_WITH_IP_FILT), END_OF_TABLE};
Variant HA_MODE_VARIANTS[] = {VARIANT(0, HA_DISABLED), VARIANT(1, HA_MULTICAST), END_OF_TABLE};
Variant LSP_SOURCE_VARIANTS[] = {VARIANT(0, SOURCE_DDP), VARIANT(1, SOURCE_FILE), VARIANT(2, SOURCE_PMP),
                                 VARIANT(3, SOURCE_HMC), END_OF_TABLE};
Variant PMP_AUTH_VARIANTS[] = {VARIANT(0, PMPAUTH_SIG), VARIANT(1, PMPAUTH_PSK), END_OF_TABLE};
Variant PMP_AUTH_MODE_VARIANTS[] = {VARIANT(0, PMPAUTH_MM), VARIANT(1, PMPAUTH_AM), END_OF_TABLE};
Variant PMP_ID_TYPE_VARIANTS[] = {
    VARIANT(0, PMPID_KEY_ID), VARIANT(5, PMPID_KEY_ID_HEX), VARIANT(1, PMPID_IP), VARIANT(2, PMPID_DNS),
    VARIANT(3, PMPID_EMAIL),  VARIANT(4, PMPID_DN),         END_OF_TABLE};
Variant UPDATE_SETTING_VARIANTS[] = {VARIANT_NAMED(13, UPDATE_SETTING_13, "UpSrv::DISABLED"),
                                     VARIANT_NAMED(14, UPDATE_SETTING_14, "UpSrv::LSP"),
                                     VARIANT_NAMED(15, UPDATE_SETTING_15, "UpSrv::LOCAL"), END_OF_TABLE};
Variant UPDATE_MODE_VARIANTS[] = {
    VARIANT_NAMED(0, UPDATE_MODE_0, "UpSrv::NO_MODE"),     VARIANT_NAMED(1, UPDATE_MODE_1, "UpSrv::IMMEDIATELY"),
    VARIANT_NAMED(2, UPDATE_MODE_2, "UpSrv::ON_SCHEDULE"), VARIANT_NAMED(3, UPDATE_MODE_3, "UpSrv::DOWNLOAD_ONLY"),
    VARIANT_NAMED(4, UPDATE_MODE_4, "UpSrv::NOTIFY_ONLY"), END_OF_TABLE};
Variant IKE_STATUS_VARIANTS[] = {VARIANT(0, IKE_STATUS_DISABLED), VARIANT(2, IKE_STATUS_ENABLED),
                                 VARIANT(1, IKE_STATUS_RESPONDER), END_OF_TABLE};
Variant SERVERS_POLICY_VARIANTS[] = {VARIANT(0, SERVERS_POLICY_FIRST), VARIANT(1, SERVERS_POLICY_SEQ),
                                     VARIANT(2, SERVERS_POLICY_PAR2),  VARIANT(4, SERVERS_POLICY_PAR4),
                                     VARIANT(8, SERVERS_POLICY_PAR8),  END_OF_TABLE};
Variant NATT_POLICY_VARIANTS[] = {VARIANT(0, NATT_POLICY_DISABLED),     VARIANT(1, NATT_POLICY_STD),
                                  VARIANT(2, NATT_POLICY_ALL),          VARIANT(3, NATT_POLICY_OLD),
                                  VARIANT(4, NATT_POLICY_AUTO),         VARIANT(129, NATT_POLICY_STD_FORCE),
                                  VARIANT(130, NATT_POLICY_ALL_FORCE),  VARIANT(131, NATT_POLICY_OLD_FORCE),
                                  VARIANT(132, NATT_POLICY_AUTO_FORCE), END_OF_TABLE};
Variant ERRNTF_POLICY_VARIANTS[] = {VARIANT(0, ERRNTF_POLICY_NEVER),
                                    VARIANT(1, ERRNTF_POLICY_1),
                                    VARIANT(10, ERRNTF_POLICY_10),
                                    VARIANT(100, ERRNTF_POLICY_100),
                                    VARIANT(1000, ERRNTF_POLICY_1000),
                                    VARIANT(-1, ERRNTF_POLICY_ALWAYS),
                                    END_OF_TABLE};
Variant IKE2_FRAGM_VARIANTS[] = {VARIANT(0, IKE2_FRAGM_DISABLED), VARIANT(1, IKE2_FRAGM_AUTO),
                                 VARIANT(2, IKE2_FRAGM_ALWAYS), END_OF_TABLE};
Variant ANTI_REPLAY_WINDOW_SIZE_VARIANTS[] = {VARIANT_NAMED(0, ANTI_REPLAY_WINDOW_SIZE_0, "0"),
                                              VARIANT_NAMED(32, ANTI_REPLAY_WINDOW_SIZE_32, "1*32"),
                                              VARIANT_NAMED(64, ANTI_REPLAY_WINDOW_SIZE_64, "2*32"),
                                              VARIANT_NAMED(128, ANTI_REPLAY_WINDOW_SIZE_128, "4*32"),
                                              VARIANT_NAMED(256, ANTI_REPLAY_WINDOW_SIZE_256, "8*32"),
                                              VARIANT_NAMED(512, ANTI_REPLAY_WINDOW_SIZE_512, "16*32"),
                                              END_OF_TABLE};
// Both titles have no dictionary text: set at load time below.
Variant TFC_PADDING_VARIANTS[] = {{0, nullptr, "TFC_PADDING_OFF"}, {1, nullptr, "TFC_PADDING_ON"}, END_OF_TABLE};
Variant CRL_PROC_VARIANTS[] = {VARIANT(0, CRL_DISABLE), VARIANT(1, CRL_ENABLE), VARIANT(2, CRL_ENABLE_SOFT),
                               END_OF_TABLE};

namespace {

// The titles without dictionary texts, before any group is built.
struct FixedTitles {
    FixedTitles() {
        MANAGEMENT_PROTOCOL_VARIANTS[1].title = LCLP("HTTP");
        MANAGEMENT_PROTOCOL_VARIANTS[2].title = LCLP("JK");
        TFC_PADDING_VARIANTS[0].title = LCLP("Off");
        TFC_PADDING_VARIANTS[1].title = LCLP("On");
    }
} g_fixedTitles;

// printf into a 2048-byte buffer, cut when longer.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    char buffer[2048];
    va_list args;
    va_start(args, pattern);
    const int n = vsnprintf(buffer, sizeof buffer, pattern, args);
    va_end(args);
    return n < 0 ? std::string() : std::string(buffer);
}

}  // namespace

namespace Client {

#define TITLE(group, key) CELL(group##_##key), kNoHelp, #key
#define TITLE_HELP(group, key) CELL(group##_##key), CELL(group##_##key##_help), #key

LOG::LOG()
    : ParamGroup("LOG"),
      LOG_LEVEL(this, TITLE(LOG, LOG_LEVEL), 1, LOG_LEVEL_VARIANTS),
      LOG_LEVEL_KERNEL(this, TITLE(LOG, LOG_LEVEL_KERNEL), 1, LOG_LEVEL_VARIANTS),
      FILELOG_ON(this, TITLE(LOG, FILELOG_ON), true),
      MAX_LOG_SIZE(this, TITLE(LOG, MAX_LOG_SIZE), 104857600, 0, kNoLimit, 1),
      BACKUP_DEPTH(this, TITLE(LOG, BACKUP_DEPTH), 10, 0, 1000),
      SYSLOG_ON(this, TITLE(LOG, SYSLOG_ON), false),
      ENCODING_FROM(this, TITLE(LOG, ENCODING_FROM), 6, ENCODINGS_VARIANTS),
      ENCODING_TO(this, TITLE(LOG, ENCODING_TO), 6, ENCODINGS_VARIANTS),
      FACILITY(this, TITLE(LOG, FACILITY), 0, 0, 7),
      LANGUAGE(this, TITLE(LOG, LANGUAGE), 0, LOG_LANGUAGE_VARIANTS),
      WALL_ON(this, TITLE(LOG, WALL_ON), true),
      VERBOSE_MODE_ON(this, TITLE(LOG, VERBOSE_MODE_ON), false),
      VERBOSE_MODE_ON_KERNEL(this, TITLE(LOG, VERBOSE_MODE_ON_KERNEL), false),
      SYSLOG_SINGLELINE(this, TITLE(LOG, SYSLOG_SINGLELINE), false) {}

namespace {
// Title and description of ADMIN_GROUP: one text that no dictionary holds.
TextCell adminGroupText() {
    static const TextCell cell = LCLP("Administrators group name");
    return cell;
}
}  // namespace

ADMIN::ADMIN()
    : ParamGroup("ADMIN"),
      SESSION_EXPTIME(this, TITLE(ADMIN, SESSION_EXPTIME), 10, 0, 86400),
      LOGIN_ON_SAVE_TOKEN_PASSWORD(this, TITLE(ADMIN, LOGIN_ON_SAVE_TOKEN_PASSWORD), true),
      ADMIN_GROUP(this, adminGroupText(), adminGroupText(), "ADMIN_GROUP", "admin") {}

JK::JK()
    : ParamGroup("JK"),
      MANAGEMENT_PROTOCOL(this, TITLE_HELP(JK, MANAGEMENT_PROTOCOL), 2, MANAGEMENT_PROTOCOL_VARIANTS),
      HTTP_URI(this, TITLE_HELP(JK, HTTP_URI), kDefaultHttpUri),
      HTTP_TIMEOUT(this, TITLE_HELP(JK, HTTP_TIMEOUT), 60, 0, kNoLimit),
      MAX_REQUESTS_QUEUE(this, TITLE(JK, MAX_REQUESTS_QUEUE), 128, 10, 1024),
      LOG_LEVEL(this, TITLE(JK, LOG_LEVEL), 1, LOG_LEVEL_VARIANTS) {}

INTERFACE::INTERFACE()
    : ParamGroup("INTERFACE"),
      REAL_NAME(this, TITLE(INTERFACE, REAL_NAME)),
      PSEUDO_NAME(this, TITLE(INTERFACE, PSEUDO_NAME)),
      TYPE(this, TITLE_HELP(INTERFACE, TYPE), 0, IF_TYPE_VARIANTS) {}

HA::HA()
    : ParamGroup("HA"),
      ON_ACTIVATE_LSP(this, TITLE_HELP(HA, ON_ACTIVATE_LSP)),
      HA_MODE(this, TITLE(HA, HA_MODE), 0, HA_MODE_VARIANTS),
      KEY(this, TITLE(HA, KEY)),
      MULTICAST_GROUP(this, TITLE(HA, MULTICAST_GROUP), "234.56.78.90"),
      MULTICAST_PORT(this, TITLE(HA, MULTICAST_PORT), 35476, 0, 65535),
      MULTICAST_FILTER_LOGLEVEL(this, TITLE(HA, MULTICAST_FILTER_LOGLEVEL), 1, LOG_LEVEL_VARIANTS),
      MULTICAST_ADDRS(this, TITLE_HELP(HA, MULTICAST_ADDRS)) {
    addError(new Error522(this));
}

HA::Error522::Error522(HA* group)
    : Error<HA>(group, format("You set agent to multicast mode (parameter '%s' has value '%s'). In this mode you must "
                              "select at least one interface to use for cluster synchronization",
                              group->HA_MODE.title(), HA_MODE_VARIANTS->getName(1, ""))) {}

bool HA::Error522::condition() const { return group().HA_MODE.value == 1 && group().MULTICAST_ADDRS.entries.empty(); }

POLICY::POLICY()
    : ParamGroup("POLICY"),
      SYSTEM_LSP_SOURCE(this, TITLE(POLICY, SYSTEM_LSP_SOURCE), 0, LSP_SOURCE_VARIANTS),
      SYSTEM_LSP_FROM_FILE(this, TITLE(POLICY, SYSTEM_LSP_FROM_FILE)),
      PMP_SERVERS(this, TITLE(POLICY, PMP_SERVERS)),
      PMP_LOGLEVEL(this, TITLE(POLICY, PMP_LOGLEVEL), 1, LOG_LEVEL_VARIANTS),
      PMP_AUTH(this, TITLE(POLICY, PMP_AUTH), 0, PMP_AUTH_VARIANTS),
      PMP_AUTH_MODE(this, TITLE(POLICY, PMP_AUTH_MODE), 0, PMP_AUTH_MODE_VARIANTS),
      PMP_IDTYPE(this, TITLE(POLICY, PMP_IDTYPE), 0, PMP_ID_TYPE_VARIANTS),
      PMP_IDDATA(this, TITLE(POLICY, PMP_IDDATA)),
      LOCAL_CERT_SUBJECT(this, TITLE(POLICY, LOCAL_CERT_SUBJECT)),
      PSK_NAME(this, TITLE(POLICY, PSK_NAME)),
      PMP_TIMEOUT(this, TITLE(POLICY, PMP_TIMEOUT), 10, 5, kNoLimit),
      DDP_LOGLEVEL(this, TITLE(POLICY, DDP_LOGLEVEL), 0, LOG_LEVEL_VARIANTS) {}

UPDATE::UPDATE()
    : ParamGroup("UPDATE"),
      CHECK_UPDATE_INTERVAL(this, TITLE(UPDATE, CHECK_UPDATE_INTERVAL), 1800, 0, kNoLimit),
      PATH(this, TITLE(UPDATE, PATH)),
      AVAILABLE_UPDATE_VERSION(this, TITLE(UPDATE, AVAILABLE_UPDATE_VERSION)),
      DOWNLOADED_UPDATE_VERSION(this, TITLE(UPDATE, DOWNLOADED_UPDATE_VERSION)),
      UPDATE_VERSION(this, TITLE(UPDATE, UPDATE_VERSION)),
      SCHEDULE(this, TITLE(UPDATE, SCHEDULE)),
      SETTING(this, TITLE(UPDATE, SETTING), 13, UPDATE_SETTING_VARIANTS),
      URL(this, TITLE(UPDATE, URL)),
      MODE(this, TITLE(UPDATE, MODE), 4, UPDATE_MODE_VARIANTS),
      AVAILABLE_UPDATE_NAME(this, TITLE(UPDATE, AVAILABLE_UPDATE_NAME)),
      DOWNLOAD_PATH(this, TITLE_HELP(UPDATE, DOWNLOAD_PATH)),
      UPDATE_URI(this, TITLE_HELP(UPDATE, UPDATE_URI)),
      VERIFY_DOWNLOADS(this, TITLE_HELP(UPDATE, VERIFY_DOWNLOADS), true) {}

IKE::IKE()
    : ParamGroup("IKE"),
      IKE1_STATUS(this, TITLE_HELP(IKE, IKE1_STATUS), 2, IKE_STATUS_VARIANTS),
      IKE2_STATUS(this, TITLE_HELP(IKE, IKE2_STATUS), 2, IKE_STATUS_VARIANTS),
      IKE_PORT(this, TITLE_HELP(IKE, IKE_PORT), 500, 1, 65535),
      NATT_PORT(this, TITLE_HELP(IKE, NATT_PORT), 4500, 1, 65535),
      EXCHANGE_TIMEOUT(this, TITLE_HELP(IKE, EXCHANGE_TIMEOUT), 60, 5, 600),
      SHORT_EXCHANGE_TIMEOUT(this, TITLE_HELP(IKE, SHORT_EXCHANGE_TIMEOUT), 5, 3, 60),
      MAX_HALFOPEN(this, TITLE_HELP(IKE, MAX_HALFOPEN), 2048, 0, 8192),
      WNDSIZE_INITIATOR(this, TITLE_HELP(IKE, WNDSIZE_INITIATOR), 64, 1, 256),
      WNDSIZE_RESPONDER(this, TITLE_HELP(IKE, WNDSIZE_RESPONDER), 64, 1, 256),
      SERVERS_POLICY(this, TITLE_HELP(IKE, SERVERS_POLICY), 1, SERVERS_POLICY_VARIANTS),
      NATT_POLICY(this, TITLE_HELP(IKE, NATT_POLICY), 1, NATT_POLICY_VARIANTS),
      ERRNTF_POLICY(this, TITLE_HELP(IKE, ERRNTF_POLICY), 100, ERRNTF_POLICY_VARIANTS),
      IKE1_FRAGM_ENABLED(this, TITLE_HELP(IKE, IKE1_FRAGM_ENABLED), true),
      IKE2_FRAGMENTATION(this, TITLE_HELP(IKE, IKE2_FRAGMENTATION), 1, IKE2_FRAGM_VARIANTS),
      IKE_LIFETIME_JITTER(this, TITLE_HELP(IKE, IKE_LIFETIME_JITTER), true),
      IPSEC_LIFETIME_JITTER(this, TITLE_HELP(IKE, IPSEC_LIFETIME_JITTER), true),
      QCD_SECRET(this, TITLE_HELP(IKE, QCD_SECRET)),
      NATKA_INTERVAL(this, TITLE_HELP(IKE, NATKA_INTERVAL), 20, 1, 60),
      IPSEC_PROV_TRAFFIC(this, TITLE_HELP(IKE, IPSEC_PROV_TRAFFIC), 2048, 0, 16384),
      IPSEC_DELAYED_DELETE_IN_SA(this, TITLE_HELP(IKE, IPSEC_DELAYED_DELETE_IN_SA), 5, 0, 60),
      IPSEC_ANTI_REPLAY_WINDOW(this, TITLE_HELP(IKE, IPSEC_ANTI_REPLAY_WINDOW), 64, ANTI_REPLAY_WINDOW_SIZE_VARIANTS),
      IPSEC_TFC_PADDING(this, TITLE_HELP(IKE, IPSEC_TFC_PADDING), 0, TFC_PADDING_VARIANTS),
      SAVE_SA_ON_RELOAD_LSP(this, TITLE_HELP(IKE, SAVE_SA_ON_RELOAD_LSP), false),
      PERSISTENT_SA(this, TITLE_HELP(IKE, PERSISTENT_SA), false),
      IKECFG_MOST_UNUSED(this, TITLE_HELP(IKE, IKECFG_MOST_UNUSED), true),
      IKECFG_AUTO_ROUTE(this, TITLE_HELP(IKE, IKECFG_AUTO_ROUTE), false),
      RRI(this, TITLE_HELP(IKE, RRI), false),
      RRI_TABLE_ID(this, TITLE_HELP(IKE, RRI_TABLE_ID), 111, 1, 255),
      CRL_PROCESSING(this, TITLE_HELP(IKE, CRL_PROCESSING), 0, CRL_PROC_VARIANTS) {
    addWarning(new Warning265(this));
    addWarning(new Warning329(this));
    addWarning(new Warning332(this));
}

IKE::Warning265::Warning265(IKE* group)
    : Warning<IKE>(group, format("At least one of the parameters '%s' or '%s' must be set to '%s' (%d)",
                                 group->IKE1_STATUS.title(), group->IKE2_STATUS.title(),
                                 IKE_STATUS_VARIANTS->getName(2, ""), 2)) {}

bool IKE::Warning265::condition() const { return group().IKE1_STATUS.value != 2 && group().IKE2_STATUS.value != 2; }

IKE::Warning329::Warning329(IKE* group)
    : Warning<IKE>(group, format("Using the main routing table(%u) can lead to conflicts, in particular the removal "
                                 "of the system routes may occur",
                                 254u)) {}

bool IKE::Warning329::condition() const { return group().RRI_TABLE_ID.value == 254; }

IKE::Warning332::Warning332(IKE* group)
    : Warning<IKE>(group, format("Using the local routing table(%u) can lead to conflicts, in particular the removal "
                                 "of the system routes may occur",
                                 255u)) {}

bool IKE::Warning332::condition() const { return group().RRI_TABLE_ID.value == 255; }

}  // namespace Client
}  // namespace LPARAMS
